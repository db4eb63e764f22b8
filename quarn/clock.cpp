/*
 * Returns the installed test clock when one is set and gettimeofday otherwise; the override lives
 * in a function-local static.
 */
#include "clock.h"

namespace {
std::function<timeval()> &override_clock()
{
    static std::function<timeval()> c;
    return c;
}
}

void quarn_set_clock(std::function<timeval()> clock) { override_clock() = std::move(clock); }

timeval quarn_now()
{
    if (override_clock())
        return override_clock()();
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return tv;
}
