// The system clock and the hardware clock from the receiver's RMC sentences, and the fix
// health check that counts them.
//
// The queue's drain writes every RMC sentence into the time-sync pipe; its reader takes
// the time of each one with a valid fix (years before 2008 are a receiver that has not
// found the date yet). An offset within 30 s is slewed with adjtime; a larger one is
// applied with settimeofday only when it is seen for the 5th time in a row, so a single
// bad sentence never moves the clock. The RTC is set when it is more than 2 s off.
// Every 10 RMC sentences the health check looks at how many carried a position: a fix
// that keeps coming and going (2 to 6 of 10) five rounds in a row restarts the receiver
// cold through the admin command "gpsrestart".
#pragma once

#include <sys/time.h>

#include <ctime>
#include <string_view>

struct gps_service;

// Event-loop callback of the time-sync pipe's read end (data: the service).
void gpio_gps_timesync_read(int fd, void *service);

// One sentence as the reader gets it, with the clock read just before.
void gpio_gps_timesync_sentence(gps_service *service, std::string_view sentence, const timeval &now);

// The clocks the sync sets. The daemon uses the system's; tests record the requests.
struct timesync_clock {
    int (*set_time)(const timeval *time);  // settimeofday
    int (*adjust)(const timeval *delta);   // adjtime
    int (*rtc_read)(tm *time);             // hardware clock (UTC fields); 0, or -1 when absent
    int (*rtc_set)(const tm *time);
};
void gpio_gps_timesync_set_clock(const timesync_clock *clock); // null: the system's
// The admin command dispatch (gpio_adminsock_find_cmd) for the health check's
// "gpsrestart cold" (reply descriptor 1). The command table lives in the daemon core,
// which installs it at start-up (gpio_gps_inband_setup); unset, the check only logs.
extern int (*gpio_gps_dispatch)(gps_service *service, int reply_fd, const char *name, const char *argument);

// Forgets the count of large offsets and a partly read sentence (tests).
void gpio_gps_timesync_reset();
