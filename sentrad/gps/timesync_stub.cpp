// Stand-ins for the in-band text and the time sync until they exist: the GPTXT store
// keeps nothing and the time-sync reader empties its pipe without setting any clock
// (it must read, or the readable pipe would keep the loop busy). Weak, so the real
// definitions take their place; this file goes when they arrive.
#include "gps/deliver.h"
#include "gps/gps.h"

#include <unistd.h>

__attribute__((weak)) void gpio_gps_gptxt_add(gps_service *, const char *, int) {}
__attribute__((weak)) void gpio_gptxt_writeout_arm(gps_service *) {}
__attribute__((weak)) void gpio_gptxt_tick(void *) {}

__attribute__((weak)) void gpio_gps_timesync_read(int fd, void *)
{
    char discard[100];
    (void)!read(fd, discard, sizeof discard);
}
