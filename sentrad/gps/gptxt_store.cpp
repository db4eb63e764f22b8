// The GPTXT file: the latest $GPTXT sentence of every kind, written out periodically for
// local readers (scripts, the web pages) that cannot follow the stream themselves.
#include "gps/gptxt_store.h"

#include "gps/gps_types.h"
#include "gps/targets.h"
#include "runtime/loop.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace {

// Write-out intervals are counted in timer ticks, four per second, so a write-out of 10 seconds
// becomes an interval of 40 ticks.
constexpr unsigned ticks_per_second = 4;
// The limit can be changed through gpio_gptxt_set_store_max, which turns 0 back into
// GPTXT_STORE_MAX.
std::size_t entries_max = GPTXT_STORE_MAX;

// Key of a sentence: the text between the first and the second comma after "GPTXT".
bool sentence_key(std::string_view sentence, std::string &key)
{
    // The search for the comma starts right after "GPTXT". For example, "$GPTXT,IO,1,0" gives the
    // key "IO". A sentence with fewer than two commas after the mark has no key and is not stored.
    const std::size_t mark = sentence.find("GPTXT");
    if (mark == std::string_view::npos)
        return false;
    const std::size_t first = sentence.find(',', mark + 5);
    if (first == std::string_view::npos)
        return false;
    const std::size_t second = sentence.find(',', first + 1);
    if (second == std::string_view::npos)
        return false;
    key.assign(sentence.substr(first + 1, second - first - 1));
    return true;
}

void write_all(int fd, const std::string &text)
{
    const char *p = text.data();
    std::size_t left = text.size();
    // Partial writes continue from where they stopped and EINTR retries. Any other error, or a
    // write of zero bytes, ends the write silently and leaves the file short.
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

void gpio_gps_gptxt_add(gps_service *service, const char *data, int length)
{
    gptxt_settings *settings = service->gptxt.get();
    if (!settings || length <= 0)
        return;
    try {
        const std::string_view sentence(data, static_cast<std::size_t>(length));
        std::string key;
        if (!sentence_key(sentence, key))
            return;
        const int now = gpio_gps_now();
        auto &entries = settings->entries;
        // Kinds are found by a linear search. An existing kind is updated where it stands, so the
        // list stays ordered by when each kind first arrived, newest at the front.
        auto found = entries.begin();
        while (found != entries.end() && found->key != key)
            ++found;
        if (found != entries.end()) {
            found->sentence.assign(sentence);
            found->stored = now;
        } else {
            // Keys come from outside (the "gptxt" command): many different ones must not
            // grow the store without end. The oldest kind gives way.
            if (entries.size() >= entries_max) {
                syslog(LOG_WARNING, "GPTXT store full (%zu kinds), dropping <%s>\n", entries.size(),
                       entries.back().key.c_str());
                // The back holds the kind that was added longest ago, even if its sentence was
                // refreshed a moment ago.
                entries.pop_back();
            }
            entries.push_front(gptxt_entry{std::move(key), std::string(sentence), now});
        }
        // gpio_gptxt_writeout compares this time with last_write to decide whether anything
        // changed.
        settings->last_add = now;
    } catch (const std::bad_alloc &) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_gps_gptxt_add");
    }
}

void gpio_gptxt_writeout(void *data)
{
    auto *service = static_cast<gps_service *>(data);
    gptxt_settings *settings = service->gptxt.get();
    // A write happens only when something was added since the last one. Both times are whole
    // seconds, so an add in the same second still counts.
    if (!settings || !settings->path || settings->last_add < settings->last_write)
        return;
    // O_TRUNC rewrites the whole file each time, and mode 0444 applies only when the file is
    // created.
    const int fd = open(settings->path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    if (fd < 0) {
        syslog(LOG_ERR, "Failed to open GPTXT-File <%s>: %m\n", settings->path->c_str());
        return;
    }
    const int now = gpio_gps_now();
    for (auto entry = settings->entries.begin(); entry != settings->entries.end();) {
        // For example, with clean 60, an entry stored at 100 is written until 159 and erased at
        // 160. The absolute value also ages entries out when the clock jumps backwards.
        if (std::abs(entry->stored - now) < settings->clean) {
            write_all(fd, entry->sentence);
            ++entry;
        } else {
            entry = settings->entries.erase(entry);
        }
    }
    close(fd);
    settings->last_write = now;
}

void gpio_gptxt_writeout_arm(gps_service *service)
{
    gptxt_settings *settings = service->gptxt.get();
    if (!settings || settings->writeout <= 0)
        return;
    const unsigned interval = static_cast<unsigned>(settings->writeout) * ticks_per_second;
    // The first argument is the delay before the first run: four ticks, one second.
    if (!sys_timer_create(ticks_per_second, interval, gpio_gptxt_writeout, service))
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_gptxt_writeout_arm");
}

void gpio_gptxt_writeout_reread(gps_service *service)
{
    gptxt_settings *settings = service->gptxt.get();
    if (!settings)
        return;
    sys_timer *timer = sys_timer_find(gpio_gptxt_writeout, service);
    if (settings->writeout > 0) {
        if (timer) {
            // The interval of a running timer only counts from its next start: start it
            // again, so that the new interval holds from now on.
            sys_timer_set_interval(timer, static_cast<unsigned>(settings->writeout) * ticks_per_second);
            sys_timer_restart(timer);
        } else {
            gpio_gptxt_writeout_arm(service);
        }
        return;
    }
    sys_timer_delete(timer);
    settings->entries.clear();
    // Setting last_add to now keeps the write-out below from skipping, so the file is truncated to
    // empty.
    settings->last_add = gpio_gps_now();
    gpio_gptxt_writeout(service);
}

void gpio_gptxt_writeout_stop(gps_service *service)
{
    // The timer is looked up by its callback and service, the same pair that
    // gpio_gptxt_writeout_reread searches for.
    sys_timer_cancel(gpio_gptxt_writeout, service);
}

void gpio_gptxt_set_store_max(std::size_t entries)
{
    entries_max = entries ? entries : GPTXT_STORE_MAX;
}
