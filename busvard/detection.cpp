/*
 * Finds which adapter type is on a serial device by running every candidate adapter at once, each
 * on the slave side of its own pseudoterminal. Bytes read from the device go to every master side,
 * and what a candidate writes comes back from its master and goes out to the device. A relay per
 * candidate turns the candidate's first non-empty message into its name. The first name, or
 * "unknown" after ten seconds, ends the nested event loop.
 */
#include "detection.h"

#include "plain.h"
#include "squarell.h"
#include "usl_daemon.h"
#include "vimcom.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>

namespace canbus {

detection::detection()
    : detection({{"squarell", [] { return std::unique_ptr<serial>(new squarell); }},
                 {"vimcom", [] { return std::unique_ptr<serial>(new vimcom); }}})
{
}

detection::detection(std::map<std::string, factory> candidates) : candidates_(std::move(candidates)) {}

detection::~detection()
{
    for (int m : masters_)
        ::close(m);
}

void detection::obs::update(message &m)
{
    // Any non-empty message counts as the candidate understanding the device, and the plain
    // message's data becomes detection's result.
    if (m.data().empty())
        return;
    plain winner(name_);
    notify(winner);
}

void detection::update(message &m)
{
    if (decided_)
        return; // a second candidate in the same loop round comes too late
    decided_ = true;
    found_ = m.data();
    raise(SIGHUP); // ends the nested event loop
}

void detection::data_received()
{
    for (int m : masters_) {
        // The buffer is emptied even after a short write, so no candidate gets the same bytes
        // twice.
        const ssize_t n = ::write(m, buffer_.data(), buffer_.size());
        (void)n; // a candidate that cannot keep up loses bytes, not the probe
    }
    buffer_.clear();
}

void detection::on_master(int fd, void *, void *context2)
{
    char chunk[63];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
        static_cast<detection *>(context2)->send(std::string(chunk, static_cast<std::size_t>(n)));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        usl_daemon::instance().remove_fd(fd); // candidate side gone: do not spin on it
    }
}

// The context here is the candidate, not the detection.
void detection::on_identify(void *context) { static_cast<serial *>(context)->request_identification(); }

void detection::on_timeout(void *) { raise(SIGHUP); }

void detection::release()
{
    // Detaching first keeps destroyed candidates and relays out of the observer lists.
    for (auto &[candidate, relay] : probes_) {
        relay->detach(this);
        candidate->detach(relay.get());
    }
    probes_.clear(); // closes the candidates' ports
}

std::string detection::detect(const std::string &device, int baud_rate)
{
    usl_daemon &loop = usl_daemon::instance();
    syslog(LOG_INFO, "canbus: detecting device on %s", device.c_str());
    found_ = "unknown";
    decided_ = false;

    // Nothing of the probe may stay in the loop, whichever way it ends.
    auto clean_up = [&] {
        close_port();
        loop.clear_fd();
        loop.clear_timer();
        for (int m : masters_)
            ::close(m);
        masters_.clear();
    };

    try {
        for (const auto &[name, make] : candidates_) {
            const int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
            // Without a working pty, the probe is undone and the result is "unknown".
            if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
                if (m >= 0)
                    ::close(m);
                release();
                clean_up();
                return "unknown";
            }
            masters_.push_back(m);
            fcntl(m, F_SETFD, FD_CLOEXEC);

            std::unique_ptr<serial> candidate = make ? make() : nullptr;
            // A missing factory, or one returning null, ends the whole process with status 1.
            if (!candidate) {
                std::cout << "Factory fail: " << name << "\n" << std::flush;
                std::exit(1);
            }
            char slave[128];
            if (ptsname_r(m, slave, sizeof slave) != 0) {
                release();
                clean_up();
                return "unknown";
            }
            // The candidate opens the slave side as its device, at the real device's baud rate.
            candidate->set_device(slave);
            candidate->set_baud_rate(baud_rate);
            candidate->open_port();
            candidate->watch();

            auto relay = std::make_unique<obs>(name);
            relay->subscribe(*candidate);
            subscribe(*relay);
            serial *probe = candidate.get();
            probes_.emplace_back(std::move(candidate), std::move(relay));

            loop.add_fd(m, on_master, nullptr, this);
            // Six seconds in, each candidate is asked to identify itself, and whatever it writes
            // reaches the device through on_master.
            loop.create_timer(6, 0, on_identify, probe);
        }
        set_device(device);
        set_baud_rate(baud_rate);
        open_port();
        watch();
    } catch (...) {
        release();
        clean_up();
        throw;
    }
    // Ten seconds without a decision end the loop and leave found_ as "unknown".
    loop.create_timer(10, 0, on_timeout, this);

    // run_loop_, when set, replaces the real event loop.
    if (run_loop_)
        run_loop_();
    else
        loop.eventloop();

    release();
    syslog(LOG_INFO, "canbus: detection finished, found %s", found_.c_str());
    clean_up();
    return found_;
}

} // namespace canbus
