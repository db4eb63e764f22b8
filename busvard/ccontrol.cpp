#include "ccontrol.h"

#include "config.h"
#include "strtools.h"
#include "usl_daemon.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace canbus {

namespace {

std::string upper(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

void replace_first(std::string &text, const std::string &what, const std::string &with)
{
    const auto pos = text.find(what);
    if (pos != std::string::npos)
        text.replace(pos, what.size(), with);
}

} // namespace

ccontrol::ccontrol(const std::string &name, const std::string &tmpl, const std::string &path,
                   message_intervals messages)
    : name_(name), template_(tmpl), path_(path), messages_(std::move(messages))
{
    timer_ = usl_daemon::instance().create_timer(1, 1, on_timer, this);
}

ccontrol::~ccontrol()
{
    usl_daemon::instance().delete_timer(timer_);
}

long ccontrol::system_uptime()
{
    long seconds = 0;
    if (FILE *f = std::fopen("/proc/uptime", "r")) {
        double up = 0;
        if (std::fscanf(f, "%lf", &up) == 1)
            seconds = static_cast<long>(up);
        std::fclose(f);
    }
    return seconds;
}

void ccontrol::open()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        throw std::runtime_error("Cannot create socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    // A local connect is done at once, or refused at once, or (EAGAIN) finds sentrad's
    // queue of new connections full: sentrad is there but busy, and nothing would tell
    // when it has room again. Waiting for it would hold the bridge: try at the next tick.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EAGAIN) {
            retry_ = true;
            return;
        }
        throw std::runtime_error(std::string("Cannot connect to ") + path_);
    }
    fd_ = fd;
    retry_ = false;
    writer_.reset();
}

void ccontrol::update(message &m)
{
    const auto [attribute, value] = m.format();
    if (attribute.empty() && value.empty())
        return;
    if (interval_of(messages_, upper(attribute)) < 0)
        return;
    auto it = values_.find(attribute);
    if (it == values_.end())
        values_.emplace(attribute, std::make_pair(0L, value));
    else
        it->second.second = value;
}

void ccontrol::on_timer(void *context) { static_cast<ccontrol *>(context)->tick(); }

void ccontrol::tick()
{
    const long now = uptime_();
    for (auto &[attribute, entry] : values_) {
        const int interval = interval_of(messages_, upper(attribute));
        if (interval < 0 || now - entry.first < interval)
            continue;
        if (!send(attribute, entry.second)) {
            if (fd_ < 1)
                break; // sentrad is not there: one connection attempt per tick is enough
            continue;  // not written now: due again at the next tick
        }
        entry.first = now;
    }
}

std::string ccontrol::command(const std::string &attribute, const std::string &value) const
{
    std::string text = template_;
    replace_first(text, "%attr", nocontrols(attribute));
    replace_first(text, "%value", nocontrols(value));
    return "gptxt " + name_ + "," + text;
}

bool ccontrol::send(const std::string &attribute, const std::string &value)
{
    if (fd_ < 1 && retry_) {
        // sentrad went away or was busy, and may be back: try once per command, quietly.
        try {
            open();
        } catch (const std::runtime_error &) {
            return false;
        }
    }
    if (fd_ < 1)
        return false;
    // Each command ends with a line end, which the administration socket takes as the end
    // of a command line: commands written one after the other may reach sentrad in one
    // read and still stay separate commands, so they go out without any pause between.
    // A stalled sentrad must not stall the bridge: a command that finds the socket full is
    // not written now, and a command the socket took only in part is finished first.
    switch (writer_.write(fd_, command(attribute, value) + "\n")) {
    case frame_writer::written:
        return true;
    case frame_writer::refused:
        return false;
    case frame_writer::failed:
        break;
    }
    socket::close();
    retry_ = true;
    return false;
}

} // namespace canbus
