// Polling of the ignition, the buttons and the numbered inputs, their actions, the
// press-duration choice of the buttons and the delayed shutdown ("suicide") that follows
// the ignition going off.
//
// Times come from CLOCK_MONOTONIC and from loop ticks, never from the wall clock: the
// GPS time sync sets that clock while a button is held or a shutdown counts down.
#include "io/io.h"

#include "runtime/child.h"
#include "runtime/context.h"
#include "runtime/loop.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <climits>
#include <cstdint>

pid_t gpio_init_pid = 1;
const char *gpio_shutdown_script = "/etc/scripts.d/shutdown.sh";

namespace {

constexpr int max_press_seconds = 60;
constexpr int64_t max_press_us = 60999999;
// A countdown never wraps the loop's tick counter (that would make it due at once).
constexpr unsigned max_shutdown_seconds = INT_MAX / 4;

bool read_level(const gpio_input &input, unsigned char &level)
{
    int value = 0;
    if (ioctl(input.fd, GPIO_REQ_READ, &value) < 0) {
        syslog(LOG_WARNING, "Reading gpio %d failed: %m", input.gpio);
        if (ioctl(input.fd, GPIO_REQ_READ, &value) < 0) {
            syslog(LOG_ERR, "gpio %d failed twice: %m", input.gpio);
            return false;
        }
    }
    level = static_cast<unsigned char>(value ? 1 : 0);
    return true;
}

void poll(void *data)
{
    auto *input = static_cast<gpio_input *>(data);
    if (input->fd < 1)
        return;
    unsigned char level = 0;
    if (read_level(*input, level))
        gpio_input_level(input, level);
}

void run_action(gpio_input &input, int which)
{
    if (!input.has_action[which])
        return;
    const gpio_action &action = input.action[which];
    switch (action.builtin) {
    case gpio_builtin::none:
        exec_single(&input.owner, action.command.c_str(), 1);
        break;
    case gpio_builtin::off:
        gpio_suicide(&input);
        break;
    case gpio_builtin::cancel:
        gpio_suicide_cancel(&input);
        break;
    case gpio_builtin::out_on:
        gpio_pic_output(1);
        break;
    case gpio_builtin::out_off:
        gpio_pic_output(0);
        break;
    case gpio_builtin::press_duration:
        gpio_press_duration(&input);
        break;
    default: // the SMS and GPS stream built-ins have no meaning on a line change
        break;
    }
}

void now(timespec &t) { clock_gettime(CLOCK_MONOTONIC, &t); }

// After the shutdown script has ended, or at once without one.
void power_off()
{
    syslog(LOG_DEBUG, "Sending SIGUSR2 to init process\n");
    kill(gpio_init_pid, SIGUSR2);
}

void power_off_after_script(int, child_owner *owner, int)
{
    owner->exit_callback = nullptr; // later actions of the record end without powering off
    power_off();
}

void shutdown_step(void *data)
{
    auto *input = static_cast<gpio_input *>(data);
    if (input->shutdown_timer) {
        sys_timer_delete(input->shutdown_timer);
        input->shutdown_timer = nullptr;
    }
    struct stat st{};
    const char *script = gpio_shutdown_script;
    if (stat(script, &st) == 0) {
        if (st.st_mode & S_IXUSR) {
            syslog(LOG_INFO, "Calling suicide script.\n");
            input->owner.exit_callback = power_off_after_script;
            if (exec_single(&input->owner, script, 1) == 0)
                return;
            // Refused (an action of this record still runs) or no fork: the power-off must
            // not wait for the exit of some other child, nor fire on it later.
            input->owner.exit_callback = nullptr;
        } else {
            syslog(LOG_WARNING, "Suicide script '%s' is not executable.\n", script);
        }
    }
    syslog(LOG_DEBUG, "No suicide script found.\n");
    power_off();
}

} // namespace

void gpio_button_poll(void *input) { poll(input); }
void gpio_ignition_poll(void *input) { poll(input); }
void gpio_input_poll(void *input) { poll(input); }

void gpio_input_level(gpio_input *input, unsigned char level)
{
    if (level == input->level) {
        input->counter[0] = input->counter[1] = 0;
        return;
    }
    // With threshold t the new level must be read t+1 times in a row.
    int &counter = input->counter[level];
    if (counter < input->threshold[level]) {
        ++counter;
        return;
    }
    counter = 0;
    input->level = level;
    if (level == 1) {
        now(input->release);
        run_action(*input, 1);
        input->press = input->release = timespec{};
    } else {
        now(input->press);
        run_action(*input, 0);
    }
}

void gpio_press_duration(gpio_input *button)
{
    if (button->press.tv_sec == 0 && button->press.tv_nsec == 0) {
        syslog(LOG_ERR, "gpio %d positive edge missed. Ignoring negative edge", button->gpio);
        return;
    }
    const int64_t us = (static_cast<int64_t>(button->release.tv_sec - button->press.tv_sec) * 1000000000
                        + (button->release.tv_nsec - button->press.tv_nsec)) / 1000;
    const int seconds = static_cast<int>(us / 1000000);
    if (us < 0 || us > max_press_us) {
        syslog(LOG_WARNING, "reset gpio: Ignoring out of range press [0..%ds]: %ds\n", max_press_seconds, seconds);
        return;
    }
    // Largest N first: the longest configured press that the button was held beyond.
    const gpio_action *chosen = nullptr;
    for (const auto &action : button->actions) {
        if (!action.is_function() && !action.command.empty() && static_cast<int64_t>(action.n) * 1000000 < us) {
            chosen = &action;
            break;
        }
    }
    syslog(LOG_NOTICE, "reset button pressed (%d s): %s\n", seconds, chosen ? chosen->command.c_str() : "No action");
    if (chosen)
        exec_single(&button->owner, chosen->command.c_str(), 1);
}

void gpio_suicide(gpio_input *input)
{
    unsigned seconds = 0;
    if (input->has_action[1] && input->action[1].builtin == gpio_builtin::off)
        seconds = input->action[1].n;
    else if (input->has_action[0] && input->action[0].builtin == gpio_builtin::off)
        seconds = input->action[0].n;
    syslog(LOG_INFO, "Committing suicide in %d seconds\n", static_cast<int>(seconds));
    // A countdown already running starts over: its handle would otherwise be lost and no
    // CANCEL could stop it any more.
    if (input->shutdown_timer)
        sys_timer_delete(input->shutdown_timer);
    if (seconds > max_shutdown_seconds)
        seconds = max_shutdown_seconds;
    input->shutdown_timer = sys_timer_create(seconds * 4, 0, shutdown_step, input);
    if (!input->shutdown_timer)
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_suicide");
}

void gpio_suicide_cancel(gpio_input *input)
{
    syslog(LOG_INFO, "Suicide postponed\n");
    if (input->shutdown_timer) {
        sys_timer_delete(input->shutdown_timer);
        input->shutdown_timer = nullptr;
    }
}
