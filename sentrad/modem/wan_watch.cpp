// Carrier watch of a modem in WAN mode: routing-netlink link dumps every 10 s, the
// connection marker of slot 0, the modem's packet-data context, the WAN script.
#include "modem/wan_watch.h"

#include "io/io.h"
#include "modem/at_client.h"
#include "modem/bringup.h"
#include "modem/modem.h"
#include "modem/modem_types.h"
#include "runtime/child.h"
#include "runtime/context.h"
#include "runtime/loop.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

modem_record &record(void *data) { return *static_cast<modem_record *>(data); }

int index_by_ioctl(const char *name, int socket)
{
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
    if (ioctl(socket, SIOCGIFINDEX, &request) != 0)
        return -1;
    return request.ifr_ifindex;
}
wan_watch_index_lookup index_lookup = index_by_ioctl;

std::string marker_path(void) { return modem_bringup_paths().lock_dir + "/ppp0"; }
std::string script_command(const char *verb) { return modem_bringup_paths().wan_script + " " + verb; }

// The power-cycle step with status 0, from the loop at the next tick. One pending at a
// time: a carrier loss and an inactive context in the same answer cycle the modem once.
constexpr sys_timer_callback power_cycle_timer = modem_power_cycle_timer<modem_cycle_by::watch>;
void schedule_power_cycle(modem_record &m)
{
    if (!sys_timer_find(power_cycle_timer, &m))
        sys_timer_create(0, 0, power_cycle_timer, &m);
}

void readable(int fd, void *data);

bool watch_registered(modem_record &m)
{
    if (sys_fd_registered(m.watch_fd))
        return true;
    if (sys_add_fd(m.watch_fd, readable, &m) == 0)
        return true;
    syslog(LOG_ERR, "WAN CARRIER check: cannot watch NETLINK socket\n");
    return false;
}

void send_request(void *data)
{
    modem_record &m = record(data);
    if (m.watch_fd < 1)
        return;
    // A watch started by the start-up configuration read opened its socket before the loop
    // was set up, which forgets every registration: take it up again before asking.
    if (!watch_registered(m))
        return;
    struct {
        nlmsghdr header;
        rtgenmsg message;
        unsigned char padding[3];
    } request{};
    static_assert(sizeof request == 20, "link dump request is 20 bytes");
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg)); // 17
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++m.sequence;
    request.header.nlmsg_pid = 0;
    request.message.rtgen_family = AF_PACKET;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(m.watch_fd, &request, sizeof request, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request))
        syslog(LOG_DEBUG, "WAN CARRIER check: request not sent: %m\n");
}

// The first "!SCACT" line: "!SCACT: <context>,<state>"; anything but context 1 active
// has the modem power-cycled.
void context_answer(void *data, bool, const std::string &answer)
{
    modem_record &m = *static_cast<modem_watch_tag *>(data)->modem;
    std::size_t start = 0;
    while (start < answer.size()) {
        std::size_t end = answer.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = answer.size();
        const std::string line = answer.substr(start, end - start);
        start = end + 1;
        if (line.compare(0, 6, "!SCACT") != 0)
            continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            return; // not a state report: nothing to go by
        std::size_t state = colon + 1;
        while (state < line.size() && (line[state] == ' ' || line[state] == '\t'))
            ++state;
        if (line.compare(state, 3, "1,1") != 0)
            schedule_power_cycle(m);
        return;
    }
}

void update_marker(bool lost)
{
    const std::string marker = marker_path();
    if (lost) {
        unlink(marker.c_str());
        return;
    }
    const int fd = open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0)
        close(fd);
}

void readable(int fd, void *data)
{
    modem_record &m = record(data);
    // The interface under the name the bring-up gave it: "wwan<unit>" after a rename to the
    // unit of the SIM, else still "wwan<slot>" (the unit falls back to the slot).
    char name[IFNAMSIZ];
    std::snprintf(name, sizeof name, "wwan%d", m.ppp_unit >= 0 ? m.ppp_unit : m.slot);
    const int index = index_lookup(name, fd);
    bool lost = false;
    alignas(nlmsghdr) unsigned char chunk[WAN_WATCH_CHUNK];
    for (int reads = 0; reads < WAN_WATCH_MAX_CHUNKS; ++reads) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0)
            break;
        if (index == -1 || lost)
            continue;
        if (wan_watch_scan(chunk, static_cast<std::size_t>(n), index)) {
            syslog(LOG_INFO, "%s: carrier lost\n", name);
            schedule_power_cycle(m);
            lost = true;
        }
    }
    if (m.slot == 0)
        update_marker(lost);
    // One context query at a time: a modem that does not answer is not asked again and again.
    if (!at_client_busy(&m.watch_tag))
        at_client_request(m.slot, "at!scact?\r", AT_CLIENT_DEADLINE, context_answer, &m.watch_tag);
}

// Closes the watch without a word (also used at termination). A power cycle it asked for
// and that has not run yet goes too: whoever stops the watch cycles or restarts the modem.
void release(modem_record &m)
{
    modem_drop_timers(send_request, &m);
    modem_drop_timers(power_cycle_timer, &m);
    at_client_cancel(&m.watch_tag);
    if (m.watch_fd >= 1) {
        if (sys_fd_registered(m.watch_fd))
            sys_remove_fd(m.watch_fd);
        close(m.watch_fd);
    }
    m.watch_fd = -1;
}

// The master lock "<lock_dir>/modem" of a process that is gone, or the daemon's own.
void clear_stale_master_lock(void)
{
    const std::string lock = modem_bringup_paths().lock_dir + "/modem";
    const std::string text = modem_lock_text(lock);
    if (text.empty())
        return;
    errno = 0;
    const long pid = std::strtol(text.c_str(), nullptr, 10);
    // 0 and negative numbers name process groups, not a holder: such a lock is kept.
    if (pid <= 0 && errno == 0)
        return;
    if (errno == ERANGE || pid > INT_MAX || pid == getpid() || kill(static_cast<pid_t>(pid), 0) != 0)
        unlink(lock.c_str());
}

} // namespace

bool wan_watch_scan(const void *chunk, std::size_t size, int index)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(chunk);
    std::size_t offset = 0;
    while (size - offset >= NLMSG_HDRLEN) {
        nlmsghdr header;
        std::memcpy(&header, bytes + offset, sizeof header);
        const std::size_t left = size - offset;
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > left)
            break;
        if (header.nlmsg_type == NLMSG_DONE)
            break;
        if (header.nlmsg_type == RTM_NEWLINK && header.nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg))) {
            ifinfomsg link;
            std::memcpy(&link, bytes + offset + NLMSG_HDRLEN, sizeof link);
            if (link.ifi_index == index && (link.ifi_flags & IFF_UP) && !(link.ifi_flags & IFF_RUNNING))
                return true;
        }
        const std::size_t step = NLMSG_ALIGN(static_cast<std::size_t>(header.nlmsg_len));
        if (step >= left)
            break;
        offset += step;
    }
    return false;
}

void wan_watch_set_index_lookup(wan_watch_index_lookup lookup) { index_lookup = lookup ? lookup : index_by_ioctl; }

void gpio_wan_watch_stop(modem_record *modem)
{
    if (modem->watch_fd < 1)
        return;
    syslog(LOG_DEBUG, "%s: clean up from previous run\n", "gpio_wan_cleanup");
    release(*modem);
}

void gpio_wan_watch_update(modem_record *modem)
{
    modem_record &m = *modem;
    gpio_wan_watch_stop(&m);
    if (m.ppp_start || !m.wan_start) {
        syslog(LOG_INFO, "WAN CARRIER check disabled\n");
        return;
    }
    m.watch_tag.modem = &m;
    clear_stale_master_lock();
    m.watch_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (m.watch_fd < 0) {
        syslog(LOG_ERR, "WAN CARRIER check: creating NETLINK socket failed: %m\n");
        m.watch_fd = -1;
        return;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK; // port chosen by the kernel, no groups: answers only
    if (bind(m.watch_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        syslog(LOG_ERR, "WAN CARRIER check: binding NETLINK socket failed: %m\n");
        close(m.watch_fd);
        m.watch_fd = -1;
        return;
    }
    if (!watch_registered(m)) {
        close(m.watch_fd);
        m.watch_fd = -1;
        return;
    }
    sys_timer_create(WAN_WATCH_FIRST_DELAY, WAN_WATCH_INTERVAL, send_request, &m);
    exec_detached(script_command("start").c_str(), 1);
}

void gpio_wan_watch_start_exit(int, child_owner *owner, int)
{
    gpio_wan_watch_update(reinterpret_cast<modem_record *>(owner));
}

void gpio_wan_startup(void *modem)
{
    modem_drop_timers(gpio_wan_startup, modem);
    gpio_modem_bringup(modem);
}

void gpio_wan_startup_exit(int status, child_owner *owner, int unused)
{
    gpio_modem_bringup_exit(status, owner, unused);
}

void gpio_wan_terminate(sentrad_context *ctx)
{
    modem_record &modem1 = ctx->modems[0];
    release(modem1);
    if (modem1.ppp_start || !modem1.wan_start)
        return;
    unlink(marker_path().c_str());
    gpio_output_refresh(&ctx->status);
    exec_detached(script_command("stop").c_str(), 1);
}
