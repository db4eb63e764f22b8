// The time of day as quarn sees it (retry delays, route-change limit, report time).
// Tests replace it to step through seconds without waiting.
#pragma once

#include <functional>
#include <sys/time.h>

timeval quarn_now();
void quarn_set_clock(std::function<timeval()> clock); // empty function: gettimeofday again
