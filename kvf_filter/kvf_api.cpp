// The twelve exported functions: thin C wrappers around the one filter list. No exception
// and no error leaves the library; a null text counts as absent.
#include "kvf_filter.h"

#include "kvf_clock.h"
#include "kvf_flist.h"
#include "kvf_odo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <syslog.h>

// The single filter list every exported function works on; kvf_clear empties it.
kvf_flist kvf_list;
// Shared by kvf_getrules and kvf_getprofiles: each call overwrites the text an earlier call
// returned, so a caller must copy it before calling either again.
char kvf_buffer[1024];

namespace {

// Copies a listing into `kvf_buffer`, cut to what it holds.
const char *to_buffer(const std::string &text)
{
    // One byte is kept for the closing NUL, so a 2000-byte listing comes back as its first 1023
    // bytes.
    const std::size_t n = std::min(text.size(), sizeof kvf_buffer - 1);
    std::memcpy(kvf_buffer, text.data(), n);
    kvf_buffer[n] = '\0';
    return kvf_buffer;
}

// Used when building a listing throws, so the caller still gets a valid empty string.
const char *empty_buffer()
{
    kvf_buffer[0] = '\0';
    return kvf_buffer;
}

} // namespace

extern "C" {

int kvf_config(const char *line)
{
    if (!line)
        return 0;
    try {
        return kvf_list.add_filter(line);
    } catch (...) {
        return 0;
    }
}

int kvf_filter(const char *data, int length, const char *chain)
{
    // Without a chain the result is 1, the same as when filtering throws.
    if (!chain)
        return 1;
    try {
        // A null data pointer or a length of zero or less is filtered as empty text.
        const std::size_t n = data && length > 0 ? static_cast<std::size_t>(length) : 0;
        return kvf_list.filter(std::string_view(data ? data : "", n), chain);
    } catch (...) {
        return 1;
    }
}

void kvf_modify(const char *chain, const char *name, int interval, int distance)
{
    if (!chain || !name)
        return;
    try {
        kvf_list.modify(chain, name, interval, distance, 0);
    } catch (...) {
    }
}

void kvf_dump(void)
{
    try {
        const kvf_time now = kvf_now();
        // Only the seconds within the hour are printed: 7265 seconds shows as 65.
        syslog(LOG_DEBUG, "KVF Filter dump: time = %d.%06d\n", static_cast<int>(now.sec % 3600),
               static_cast<int>(now.usec));
        kvf_list.dump(0);
    } catch (...) {
    }
}

int kvf_debug(int level)
{
    kvf_list.debug(level);
    return 0;
}

const char *kvf_getrules(const char *chain, int profile)
{
    try {
        // A null chain is passed on as an empty name rather than refused.
        return to_buffer(kvf_list.getrules(chain ? chain : "", profile));
    } catch (...) {
        return empty_buffer();
    }
}

void kvf_profile(const char *chain, int profile)
{
    if (!chain)
        return;
    try {
        kvf_list.set_profile(chain, profile);
    } catch (...) {
    }
}

int kvf_getprofile(const char *chain)
{
    if (!chain)
        return 0;
    try {
        return kvf_list.get_profile(chain);
    } catch (...) {
        return 0;
    }
}

const char *kvf_getprofiles(void)
{
    try {
        return to_buffer(kvf_list.get_profiles());
    } catch (...) {
        return empty_buffer();
    }
}

void kvf_reset(const char *chain, const char *which)
{
    if (!chain)
        return;
    try {
        kvf_list.reset(chain, which);
    } catch (...) {
    }
}

void kvf_odoset(uint32_t distance, uint32_t total) { kvf_odo::set(distance, total); }

void kvf_clear(void) { kvf_list.clear(); }

} // extern "C"
