// Until the UBX engine examines frames, every frame goes on to the outputs and no
// AssistNow transfer runs. Weak, so the engine's own definitions take their place.
#include "ubx/ubx.h"

__attribute__((weak)) int ubx_handle_frame(gps_service *, const unsigned char *) { return 1; }

__attribute__((weak)) void ubx_assist_start(gps_service *) {}

#include "gps/gps.h"

// The odometer timers come with the dead-reckoning work.
__attribute__((weak)) void gpio_odometer_start(sentrad_context *) {}
