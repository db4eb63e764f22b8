/*
 * Implements both roles of the feed class. The listener accepts connections and owns one reader
 * object per connection. A reader buffers incoming bytes, cuts them into "$G…\r" sentences, and
 * take() stores the RMC or GGA fields it needs, setting one flag bit per sentence type. Once both
 * bits are set, publish() joins the fields into an nmea message, notifies observers and starts
 * over. The listener also caps the number of feeds, rate-limits its refusal log lines and pauses
 * for a second on hard accept errors.
 */
#include "gprmc.h"

#include "clock.h"
#include "log.h"
#include "nmea.h"

#include <strtools.h>
#include <usl_daemon.h>

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {
struct field {
    const char *name;
    std::size_t element; // 0 is the sentence name
};
const field rmc_fields[] = {{"time", 1},      {"status", 2}, {"latitude", 3}, {"hemi_ns", 4},
                            {"longitude", 5}, {"hemi_ew", 6}, {"speed", 7},   {"direction", 8}};
const field gga_fields[] = {{"quality", 6}, {"nsat", 7}, {"hdop", 8}, {"altitude", 9}};
}

gprmc::gprmc(const std::string &address, int port) : sockets(address, port) {}

gprmc::gprmc(int fd)
{
    fd_ = fd;
    watch();
}

// Deleting a pending resume timer here stops on_resume from later running with a pointer to a
// destroyed object.
gprmc::~gprmc()
{
    if (resume_timer_)
        usl_daemon::instance().delete_timer(resume_timer_);
}

std::size_t gprmc::live_readers() const
{
    // A reader whose descriptor has gone negative stays in readers_ until the next accept prunes
    // it, so readers() can be larger than this count.
    return static_cast<std::size_t>(
        std::count_if(readers_.begin(), readers_.end(), [](const auto &r) { return r->fd() >= 0; }));
}

void gprmc::on_accept()
{
    // Readers whose feed has gone are of no further use.
    readers_.erase(std::remove_if(readers_.begin(), readers_.end(), [](const auto &r) { return r->fd() < 0; }),
                   readers_.end());
    const int fd = accept();
    if (fd < 0) {
        // Transient errors just return and the listener stays watched. Any other errno, for
        // example running out of descriptors, pauses it.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED && errno != EPROTO)
            accept_failed();
        return;
    }
    if (accept_failing_) {
        accept_failing_ = false;
        qlog(LOG_INFO, "QUARN accepting feed connections again");
    }
    if (fd == 0) {
        ::close(fd);
        return;
    }
    // The limit is checked after dead readers are pruned, so a closed feed frees its slot at the
    // next connection.
    if (readers_.size() >= max_feeds) {
        refuse(fd);
        return;
    }
    readers_.push_back(std::make_unique<gprmc>(fd));
    // The observer goes only to readers accepted from now on, so set_reader_observer must be
    // called before feeds connect.
    if (reader_observer_)
        readers_.back()->attach(reader_observer_);
}

void gprmc::accept_failed()
{
    // The connection stays waiting and the listener readable: watching it now would only
    // spin. Out of descriptors (or memory), give the rest of the system a second.
    if (!accept_failing_)
        qlog(LOG_ERR, "QUARN accepting a feed connection failed: %m; trying again every second");
    accept_failing_ = true;
    usl_daemon::instance().remove_fd(fd_);
    // Only one timer is created, however many failures happen before it fires.
    if (!resume_timer_)
        resume_timer_ = usl_daemon::instance().create_timer(1, 0, &gprmc::on_resume, this);
}

void gprmc::on_resume(void *self)
{
    gprmc &g = *static_cast<gprmc *>(self);
    // Cleared first, so that paused() turns false and a later failure can create a fresh timer.
    g.resume_timer_ = 0;
    // A negative fd_ means the listener has closed, so it is not watched again.
    if (g.fd_ >= 0)
        // The handler's context is the sockets part of this object, as listen() registered it.
        usl_daemon::instance().add_fd(g.fd_, &sockets::accept_handler, nullptr, static_cast<sockets *>(&g));
}

void gprmc::refuse(int fd)
{
    ::close(fd);
    const long now = quarn_now().tv_sec;
    // Within refusal_log_seconds of the last logged refusal, a refusal is only counted. Logged at
    // 100, refused at 105, logged again at 110 with "1 more". A clock that steps back logs at
    // once.
    if (refusal_logged_ != 0 && now >= refusal_logged_ && now - refusal_logged_ < refusal_log_seconds) {
        ++refusals_unlogged_;
        return;
    }
    if (refusals_unlogged_ > 0)
        qlog(LOG_WARNING, "QUARN refusing a feed connection: %zu feeds connected already (%lu more refused before)",
             readers_.size(), refusals_unlogged_);
    else
        qlog(LOG_WARNING, "QUARN refusing a feed connection: %zu feeds connected already", readers_.size());
    refusal_logged_ = now;
    refusals_unlogged_ = 0;
}

void gprmc::feed(const std::string &bytes)
{
    rbuf_ += bytes;
    on_data();
}

void gprmc::on_data()
{
    std::size_t p = 0;
    for (;;) {
        // A '$' not followed by 'G' is skipped. A lone '$' at the very end is passed over now but
        // stays in the buffer for the next read.
        const std::size_t dollar = rbuf_.find('$', p);
        if (dollar == std::string::npos)
            break;
        if (dollar + 1 >= rbuf_.size() || rbuf_[dollar + 1] != 'G') {
            p = dollar + 1;
            continue;
        }
        // Bytes before the sentence start, including the '\n' of the previous line, are dropped
        // here.
        rbuf_.erase(0, dollar);
        const std::size_t cr = rbuf_.find('\r');
        if (cr == std::string::npos)
            break; // the rest of the sentence is still on its way
        const std::string line = rbuf_.substr(0, cr + 1);
        rbuf_.erase(0, cr + 1);
        p = 0;
        take(line);
    }
    // With 4096 bytes and no '\r', the tail from the last '$' is kept only if it is at most 1024
    // bytes long; otherwise everything goes.
    if (rbuf_.size() > buffer_limit) {
        // No sentence ends in here: keep at most the start of the last one.
        const std::size_t last = rbuf_.rfind('$');
        if (last != std::string::npos && rbuf_.size() - last <= buffer_limit / 4)
            rbuf_.erase(0, last);
        else
            rbuf_.clear();
    }
    // Publishing waits until both an RMC and a GGA sentence have been stored since the last
    // publish.
    if ((flags_ & 3) == 3)
        publish();
}

void gprmc::take(const std::string &line)
{
    std::vector<std::string> e;
    tokenize(line, e, ",");
    auto store = [&](const field *begin, const field *end, int bit) {
        // needed is the highest element index plus one: RMC needs 9 elements, GGA needs 10. A
        // later sentence of the same type overwrites the earlier values.
        std::size_t needed = 0;
        for (const field *f = begin; f != end; ++f)
            needed = std::max(needed, f->element + 1);
        if (e.size() < needed)
            return; // a sentence with fields missing is no fix
        for (const field *f = begin; f != end; ++f)
            fields_[f->name] = e[f->element].empty() ? "0" : e[f->element];
        flags_ |= bit;
    };
    // Only the first six characters are compared against these patterns; other sentence types are
    // ignored.
    if (strncasecmpwld("$G?RMC", line, 6, 0) == 0)
        store(std::begin(rmc_fields), std::end(rmc_fields), 1);
    else if (strncasecmpwld("$G?GGA", line, 6, 0) == 0)
        store(std::begin(gga_fields), std::end(gga_fields), 2);
}

void gprmc::publish()
{
    std::string text;
    // Values come from comma-split tokens and so hold no commas, which lets nmea::parse split the
    // text back apart. The map orders names alphabetically.
    for (const auto &[name, value] : fields_) {
        if (!text.empty())
            text += ",";
        text += name + "=" + value;
    }
    nmea m;
    m.set_data(text);
    notify(m);
    fields_.clear();
    flags_ = 0;
}
