// Link LEDs of the four Ethernet switch ports: with DHCP rebinding on, each LED's GPIO
// line is watched as an interrupt source and a change runs the switch script with the
// port's index, which renews that port's lease.
#include "io/io.h"

#include "runtime/child.h"
#include "runtime/context.h"
#include "runtime/loop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <type_traits>

namespace {

constexpr int irq_both_edges = 6; // interrupt mode: any change of the line

void stop_watch(switch_port &port)
{
    sys_remove_fd(port.fd);
    close(port.fd);
    port.fd = -1;
}

static_assert(std::is_standard_layout_v<switch_port>, "the owner record must be the port's first member");

void run_script(switch_port &port);

void script_done(int, child_owner *owner, int)
{
    auto *port = reinterpret_cast<switch_port *>(owner);
    if (port->rerun) {
        port->rerun = false;
        run_script(*port);
    }
}

// A link that flaps must not fork a shell per edge: while this port's script still runs,
// the change is remembered and handled by one more run when it ends (the script looks at
// the port's state then, so the last change is never lost).
void run_script(switch_port &port)
{
    if (port.owner.running && port.owner.pid > 0 && kill(port.owner.pid, 0) == 0) {
        port.rerun = true;
        return;
    }
    char command[48];
    std::snprintf(command, sizeof command, "/etc/scripts.d/switch.sh in %d", port.port);
    port.owner.exit_callback = script_done;
    exec_single(&port.owner, command, 1);
}

void led_changed(int fd, void *data)
{
    auto *port = static_cast<switch_port *>(data);
    int level = 0;
    if (ioctl(fd, GPIO_REQ_READ, &level) < 0) {
        // The read is what clears the change: a line that cannot be read would stay
        // readable and start the script on every pass of the loop.
        syslog(LOG_WARNING, "Could not read ethled %d: %m\n", port->gpio);
        stop_watch(*port);
        return;
    }
    port->level = level;
    run_script(*port);
}

void watch(switch_port &port)
{
    if (!port.dhcp_rebind)
        return;
    char path[32];
    std::snprintf(path, sizeof path, "/dev/gpio/%d", port.gpio);
    port.fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (port.fd < 0) {
        syslog(LOG_WARNING, "Could not open ethled %d: %m\n", port.gpio);
        port.fd = -1;
        return;
    }
    int mode = irq_both_edges;
    if (ioctl(port.fd, GPIO_REQ_IRQ_MODE, &mode) < 0) {
        syslog(LOG_WARNING, "Could not set ethled %d as IRQ: %m", port.gpio);
        close(port.fd);
        port.fd = -1;
        return;
    }
    if (sys_add_fd(port.fd, led_changed, &port) != 0) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_setup_ethleds");
        close(port.fd);
        port.fd = -1;
    }
}

} // namespace

void gpio_setup_ethleds(sentrad_context *ctx)
{
    for (auto &port : ctx->ports) {
        port.context = ctx;
        watch(port);
    }
}
