/*
 * Supplies decision time from gettimeofday through a replaceable function pointer; a null source
 * restores the system clock.
 */
#include "kvf_clock.h"

#include <sys/time.h>

namespace {

kvf_time system_time()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return {tv.tv_sec, tv.tv_usec};
}

kvf_time (*time_source)() = system_time;

} // namespace

kvf_time kvf_now() { return time_source(); }

void kvf_set_time_source(kvf_time (*source)()) { time_source = source ? source : system_time; }
