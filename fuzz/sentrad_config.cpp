// sentrad's configuration reader on any file: the real read (drop, defaults, every
// section in order, the ring sizes, the hand-over to the subsystems), with the subsystems
// it hands over to recording instead of starting anything, and name lookups that never
// leave the process. The check: a re-read of the same file gives the same settings (the
// read drops everything the previous one defined), every value kept stays within its
// bound, and each read hands the GPS service over exactly once.
#include "fuzz_check.h"

#include "config/config.h"
#include "kvf_filter.h"
#include "runtime/context.h"

#include <arpa/inet.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace {

int reinits = 0;

// Dotted addresses only: no lookup ever leaves the process.
int resolve(const char *host, in_addr *address)
{
    if (inet_aton(host, address))
        return 0;
    errno = ENOENT;
    return -1;
}

void action_text(std::ostringstream &out, const gpio_action &a)
{
    out << a.n << '/' << static_cast<int>(a.builtin) << '/' << a.command << '/' << a.word << ';';
}

void list_text(std::ostringstream &out, const char *name, const gpio_action_list &list)
{
    out << name << ':';
    for (const gpio_action &a : list)
        action_text(out, a);
    out << '\n';
}

void targets_text(std::ostringstream &out, const std::list<gps_target> &targets)
{
    for (const gps_target &t : targets) {
        // MARK says the last read named it: every target left must have been.
        out << "target " << (t.flags & ~GPS_TARGET_MARK) << ' ' << t.path << ' ' << t.remote.sin_addr.s_addr << ':'
            << t.remote.sin_port << ' ' << t.local.sin_port << ' ' << t.limit << ' ' << t.count << ' ' << t.speed << ' '
            << t.command.value_or("-") << ' ' << t.identifier.value_or("-") << '\n';
    }
}

// Everything a read of the file defines, as text.
std::string settings(const sentrad_context &ctx)
{
    std::ostringstream out;
    out << ctx.watchdog.start << ' ' << ctx.watchdog.gpio_on << ' ' << ctx.watchdog.interval << ' ' << ctx.time_gps
        << ' ' << ctx.time_source << ' ' << ctx.time_interval << '\n';
    list_text(out, "reset", ctx.reset_button.actions);
    list_text(out, "mode", ctx.mode_button.actions);
    list_text(out, "sms", ctx.sms_commands);
    list_text(out, "gptxt", ctx.gps.gptxt_items);
    list_text(out, "nflog", ctx.nflog.scripts);
    if (ctx.catch_all)
        action_text(out, *ctx.catch_all);
    for (const gpio_input &input : ctx.inputs) {
        out << "input " << input.number << ' ' << input.gpio << ' ' << input.threshold[0] << ' ' << input.threshold[1];
        for (int level = 0; level < 2; ++level)
            if (input.has_action[level])
                action_text(out, input.action[level]);
        out << '\n';
    }
    for (const std::string &n : ctx.sms.answer_to)
        out << "answer " << n << '\n';
    for (const std::string &n : ctx.sms.authorised)
        out << "authorised " << n << '\n';
    for (const modem_record &m : ctx.modems)
        out << "modem " << m.name << ' ' << m.ppp_start << ' ' << m.wan_start << ' ' << m.timeout << '\n';
    const gps_service &gps = ctx.gps;
    out << "gps " << gps.start << ' ' << gps.device << ' ' << gps.baudrate << ' ' << gps.bufsize << ' '
        << gps.queue_limit << ' ' << gps.run_gpsd << ' ' << gps.gpsd_port << ' ' << gps.tcp_retry << ' '
        << gps.tcp_init_str.value_or("-") << ' ' << gps.assist_now.value_or("-") << ' ' << gps.odometer << ' '
        << gps.ekf.bufsize << ' ' << gps.ekf.ticks.size() << '\n';
    targets_text(out, gps.targets);
    targets_text(out, gps.servers);
    out << kvf_getrules("", -1);
    return out.str();
}

void check_bounds(const sentrad_context &ctx)
{
    FUZZ_CHECK(ctx.gps.ekf.ticks.size() >= 1 && ctx.gps.ekf.ticks.size() <= 86400);
    FUZZ_CHECK(ctx.gps.ekf.ticks.size() == ctx.gps.ekf.pulses.size());
    for (const std::string &n : ctx.sms.answer_to)
        FUZZ_CHECK(n.size() <= 34);
    for (const std::string &n : ctx.sms.authorised)
        FUZZ_CHECK(n.size() <= 34);
    for (const gps_target &t : ctx.gps.targets)
        FUZZ_CHECK(t.kind() != 0 && (t.flags & GPS_TARGET_MARK));
    for (const gps_target &t : ctx.gps.servers)
        FUZZ_CHECK(t.kind() != 0 && (t.flags & GPS_TARGET_MARK));
}

} // namespace

// What the reader hands over to: recorded, nothing starts.
void gpio_gps_reinit(gps_service *) { ++reinits; }
void gpio_gps_target_close(gps_target *target)
{
    FUZZ_CHECK(target->fd <= 0); // nothing was ever opened here
}
void gpio_gps_restart(gps_service *) { FUZZ_CHECK(!"the daemon is not running"); }
void gpio_adminsock_create(sentrad_context *) { FUZZ_CHECK(!"the daemon is not running"); }
void gpio_odometer_start(sentrad_context *) {}
void gpio_modem_bringup(void *) { FUZZ_CHECK(!"only a full read restarts modems; this one is not"); }
void gpio_modem_restart(modem_record *) { FUZZ_CHECK(!"only a full read restarts modems; this one is not"); }
void gpio_wan_startup(void *) { FUZZ_CHECK(!"only a full read restarts modems; this one is not"); }
void gpio_wan_watch_update(modem_record *) {}
int gpio_output_toggle(int) { FUZZ_CHECK(!"outputs are not driven here"); return 0; }
int gpio_output_connection_lock(int) { FUZZ_CHECK(!"outputs are not driven here"); return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const int fd = memfd_create("fuzz-sentrad-config", MFD_CLOEXEC);
    static const bool ready = [] {
        gpio_config_resolve_host = resolve;
        return sys_init_timers_manual() == 0;
    }();
    FUZZ_CHECK(fd >= 0 && ready);
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    sentrad_context ctx;
    reinits = 0;
    gpio_read_config(&ctx, 0, path.c_str());
    FUZZ_CHECK(reinits == 1);
    check_bounds(ctx);
    const std::string first = settings(ctx);
    gpio_read_config(&ctx, 0, path.c_str());
    FUZZ_CHECK(reinits == 2);
    check_bounds(ctx);
    FUZZ_CHECK(settings(ctx) == first);
    kvf_clear();
    return 0;
}
