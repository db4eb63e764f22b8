// Clock and RTC from RMC sentences, and the fix health check.
#include "gps/timesync.h"

#include "gps/classes.h"
#include "gps/gps_types.h"

#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int large_offset = 30;      // seconds beyond which an offset is a jump
constexpr int jump_after = 4;         // large offsets counted before one is applied
constexpr int rtc_tolerance = 2;      // seconds
constexpr int health_round = 10;      // RMC sentences per health round
constexpr int health_failures = 5;    // failing rounds in a row before a cold start
constexpr std::size_t carry_max = 100; // an unfinished sentence kept for the next read

int consecutive_large = 0; // process-wide, as there is one clock
std::string carry;

int system_set_time(const timeval *time) { return settimeofday(time, nullptr); }
int system_adjust(const timeval *delta) { return adjtime(delta, nullptr); }

int system_rtc_read(tm *time)
{
    const int fd = open("/dev/rtc", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    rtc_time rtc{};
    const int result = ioctl(fd, RTC_RD_TIME, &rtc);
    close(fd);
    if (result < 0)
        return -1;
    *time = tm{};
    time->tm_sec = rtc.tm_sec;
    time->tm_min = rtc.tm_min;
    time->tm_hour = rtc.tm_hour;
    time->tm_mday = rtc.tm_mday;
    time->tm_mon = rtc.tm_mon;
    time->tm_year = rtc.tm_year;
    return 0;
}

int system_rtc_set(const tm *time)
{
    const int fd = open("/dev/rtc", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    rtc_time rtc{};
    rtc.tm_sec = time->tm_sec;
    rtc.tm_min = time->tm_min;
    rtc.tm_hour = time->tm_hour;
    rtc.tm_mday = time->tm_mday;
    rtc.tm_mon = time->tm_mon;
    rtc.tm_year = time->tm_year;
    rtc.tm_wday = time->tm_wday;
    rtc.tm_yday = time->tm_yday;
    const int result = ioctl(fd, RTC_SET_TIME, &rtc);
    close(fd);
    return result;
}

const timesync_clock system_clock = {system_set_time, system_adjust, system_rtc_read, system_rtc_set};
const timesync_clock *clock_ops = &system_clock;

std::vector<std::string_view> split_fields(std::string_view sentence)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = sentence.find(',', start);
        fields.push_back(sentence.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                  : comma - start));
        if (comma == std::string_view::npos)
            return fields;
        start = comma + 1;
    }
}

// "$G?RMC": any talker of the G family.
bool is_rmc(std::string_view field)
{
    return field.size() == 6 && gps_message_matches(field.data(), 6, "$G?RMC", 6);
}

// Leading decimal digits of a field (a fraction ends them); -1 when there are none.
long decimal(std::string_view field)
{
    long value = 0;
    std::size_t i = 0;
    for (; i < field.size() && i < 9 && field[i] >= '0' && field[i] <= '9'; ++i)
        value = value * 10 + (field[i] - '0');
    return i == 0 ? -1 : value;
}

void health_count(gps_service *service, bool has_position)
{
    gps_health &health = service->health;
    ++health.rmc;
    if (has_position)
        ++health.with_position;
    if (health.rmc < health_round)
        return;
    const int positions = health.with_position;
    health.rmc = health.with_position = 0;
    // A receiver that reports a position only now and then has lost its way; none at all
    // is a car in a garage, all of them a good fix.
    if (positions >= 2 && positions <= 6)
        ++health.failures;
    else
        health.failures = 0;
    if (health.failures < health_failures)
        return;
    health.failures = 0;
    if (gpio_gps_dispatch)
        gpio_gps_dispatch(service, 1, "gpsrestart", "cold");
    else
        syslog(LOG_ERR, "gps health check: no command dispatch for the cold start\n");
    syslog(LOG_INFO, "gps health check: error detected for %d times, execute gps cold start", health_failures);
}

void set_rtc(time_t gps_time)
{
    tm rtc{};
    if (clock_ops->rtc_read(&rtc) != 0)
        return;
    const time_t rtc_seconds = timegm(&rtc);
    if (std::llabs(static_cast<long long>(rtc_seconds) - gps_time) <= rtc_tolerance)
        return;
    tm fields{};
    gmtime_r(&gps_time, &fields);
    clock_ops->rtc_set(&fields);
}

} // namespace

int (*gpio_gps_dispatch)(gps_service *, int, const char *, const char *) = nullptr;

void gpio_gps_timesync_sentence(gps_service *service, std::string_view sentence, const timeval &now)
{
    const std::vector<std::string_view> field = split_fields(sentence);
    if (!is_rmc(field[0]))
        return;
    const auto get = [&field](std::size_t i) { return i < field.size() ? field[i] : std::string_view(); };
    const long hhmmss = decimal(get(1));
    const long ddmmyy = decimal(get(9));
    const bool valid = get(2) == "A";
    health_count(service, !get(3).empty());

    if (!valid || hhmmss <= 0 || ddmmyy <= 0)
        return;
    const int yy = static_cast<int>(ddmmyy % 100);
    if (yy < 8)
        return; // a year before 2008: the receiver has not found the date yet
    tm fields{};
    fields.tm_sec = static_cast<int>(hhmmss % 100);
    fields.tm_min = static_cast<int>(hhmmss / 100 % 100);
    fields.tm_hour = static_cast<int>(hhmmss / 10000);
    fields.tm_mday = static_cast<int>(ddmmyy / 10000);
    fields.tm_mon = static_cast<int>(ddmmyy / 100 % 100) - 1;
    fields.tm_year = 2000 + yy - 1900;
    const time_t gps_time = timegm(&fields); // the receiver's fields are UTC
    if (gps_time == static_cast<time_t>(-1))
        return;

    const long long offset_us =
        (static_cast<long long>(gps_time) - now.tv_sec) * 1000000LL - static_cast<long long>(now.tv_usec);
    const long long seconds = offset_us / 1000000LL; // toward zero
    if (seconds > large_offset || seconds < -large_offset) {
        if (++consecutive_large > jump_after) {
            syslog(LOG_INFO, "Jumping clock by %ds\n", static_cast<int>(seconds));
            const timeval to{gps_time, 0};
            clock_ops->set_time(&to);
        }
    } else {
        const timeval delta{static_cast<time_t>(seconds), static_cast<suseconds_t>(offset_us % 1000000LL)};
        clock_ops->adjust(&delta);
        consecutive_large = 0;
    }
    set_rtc(gps_time);
}

void gpio_gps_timesync_read(int fd, void *data)
{
    auto *service = static_cast<gps_service *>(data);
    timeval now{};
    gettimeofday(&now, nullptr);
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN)
            syslog(LOG_ERR, "Reading pipe for time sync failed: %m\n");
        return;
    }
    if (n == 0)
        return;
    // The drain writes whole sentences, several in one drain: take each of them, so the
    // health check counts every RMC sentence.
    carry.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = carry.find('\n', start)) != std::string::npos; start = end + 1)
        gpio_gps_timesync_sentence(service, std::string_view(carry).substr(start, end - start), now);
    carry.erase(0, start);
    if (carry.size() > carry_max)
        carry.clear(); // no sentence is that long: bytes of no use
}

void gpio_gps_timesync_set_clock(const timesync_clock *clock)
{
    clock_ops = clock ? clock : &system_clock;
}

void gpio_gps_timesync_reset()
{
    consecutive_large = 0;
    carry.clear();
}
