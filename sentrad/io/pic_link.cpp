// The PIC's serial line. Only the opening exists so far; the framing of the watchdog
// and output requests comes with the PIC work, until then the requests are not sent.
#include "io/pic_link.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace {
int pic_fd = -1;
}

int serial_libopen(const char *device)
{
    if (pic_fd >= 0)
        return 0;
    pic_fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (pic_fd < 0) {
        syslog(LOG_ERR, "Failed to open PIC link %s: %m\n", device);
        return -1;
    }
    return 0;
}

int serial_set_wdog(int) { return pic_fd < 0 ? -1 : 0; }
int serial_feed(int) { return pic_fd < 0 ? -1 : 0; }
int serial_set_output(int) { return pic_fd < 0 ? -1 : 0; }
