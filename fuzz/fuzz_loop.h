// The loop of the fuzz targets that drive sentrad's loop by hand.
#pragma once

#include "fuzz_check.h"
#include "runtime/loop.h"

// One tick of the loop: what is due runs, until the loop has nothing left to do.
inline void fuzz_settle()
{
    sys_tick();
    for (int i = 0; i < 1000; ++i)
        if (sys_loop_step(0) == SYS_STEP_TIMEOUT)
            return;
    FUZZ_CHECK(!"the loop never went idle");
}
