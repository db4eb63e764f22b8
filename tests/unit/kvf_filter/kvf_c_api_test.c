/* The filter library as the daemon sees it: libkvf_filter.so through its C header, every
 * export called once or more. Log lines are caught here (this program's syslog takes the
 * place of the C library's for the shared library too), so nothing reaches the host log.
 * Exit status 0 when every check holds. */
#include "kvf_filter.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static int failures;
static int log_lines;
static char last_log[256];

void syslog(int priority, const char *format, ...)
{
    va_list ap;
    (void)priority;
    va_start(ap, format);
    vsnprintf(last_log, sizeof last_log, format, ap);
    va_end(ap);
    ++log_lines;
}

static void check(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

int main(void)
{
    /* A distance rule counts; UBX names are left out: they would read the host's table. */
    check(kvf_config("GPS1;$GPRMC=-1;$GPGSV=10,100;?=0") == 1, "kvf_config counts distance rules");
    check(kvf_config("GPS1:1;$GPRMC=0") == 0, "kvf_config of profile 1");
    check(kvf_config("") == 0 && kvf_config(";;;") == 0 && kvf_config(NULL) == 0, "kvf_config of nothing");

    check(kvf_filter("$GPRMC,1", 8, "GPS1") == 1, "kvf_filter passes RMC");
    check(kvf_filter("$GPGGA,1", 8, "GPS1") == 0, "kvf_filter drops GGA");
    check(kvf_filter("$GPGGA,1", 8, NULL) == 1, "kvf_filter without chain");
    check(kvf_filter("\xb5\x62\x01\x00", 4, "GPS1") == 0, "kvf_filter of a binary frame with a NUL");

    kvf_modify("GPS1", "$GPGGA", 1, 0); /* no such rule: nothing changes */
    check(strcmp(last_log, "modfiy: no rule matched") == 0, "kvf_modify logs a miss");
    kvf_modify("GPS1", "$GPGSV", -1, 0);
    check(strcmp(last_log, "modify: rule changed") == 0, "kvf_modify logs a change");
    check(kvf_filter("$GPGSV,1", 8, "GPS1") == 1, "modified rule passes");

    check(strcmp(kvf_getrules("GPS1", 0), "Chain: GPS1, Profile: 0, Rules: 3\n$GPRMC=-1,0\n$GPGSV=-1,0\n?=0,0\n") == 0,
          "kvf_getrules text");

    kvf_profile("GPS1", 1);
    check(kvf_getprofile("GPS1") == 1, "kvf_getprofile after kvf_profile");
    check(kvf_filter("$GPRMC,1", 8, "GPS1") == 0, "profile 1 drops RMC");
    check(strcmp(kvf_getprofiles(), "Current filter profiles:\nGPS1: 1\n") == 0, "kvf_getprofiles text");

    kvf_odoset(1000, 5000);
    kvf_reset("GPS1", "current");
    kvf_reset("GPS1", NULL);
    check(kvf_debug(3) == 0, "kvf_debug returns 0");

    log_lines = 0;
    kvf_dump();
    check(log_lines == 1 + 2 + 4, "kvf_dump writes a header, two lists and four rules");

    kvf_clear();
    check(strcmp(kvf_getrules("", -1), "") == 0, "kvf_clear removes the rules");
    check(strcmp(kvf_getprofiles(), "Current filter profiles:\nGPS1: 1\n") == 0, "kvf_clear keeps profiles");

    if (failures == 0)
        printf("kvf_filter C interface: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
