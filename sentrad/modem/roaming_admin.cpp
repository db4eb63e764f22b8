// "roamingon", "roamingoff", "roamingstatus" [N] on the administration socket: the
// roaming flag of the modems, applied by the next bring-up. N 1 names the first modem, 2
// the second, anything else (or none) both. The first is modem1 unless modem1 sits in
// slot 1, then the two are taken the other way round.
#include "modem/modem.h"

#include "admin/admin_commands.h"
#include "admin/admin_request.h"
#include "modem/modem_types.h"
#include "runtime/context.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

const std::size_t reply_max = 19;

// The argument as a number the way atoi reads it, without its overflow: 0 when none.
long argument_number(const admin_request &request)
{
    if (!request.argument)
        return 0;
    errno = 0;
    const long n = std::strtol(request.argument->c_str(), nullptr, 10);
    return errno == ERANGE ? LONG_MAX : n;
}

struct selection {
    modem_record *first = nullptr;
    modem_record *second = nullptr;
    long number = 0;
};

selection select_modems(const admin_request &request)
{
    modem_record *modems = request.context->modems;
    const bool swapped = modems[0].slot == 1;
    selection s;
    s.number = argument_number(request);
    if (s.number == 0 || s.number == 1)
        s.first = swapped ? &modems[1] : &modems[0];
    if (s.number == 0 || s.number == 2)
        s.second = swapped ? &modems[0] : &modems[1];
    return s;
}

void reply(const admin_request &request, std::string text)
{
    if (text.size() > reply_max)
        text.resize(reply_max);
    gpio_admin_reply(request.reply_fd, text.data(), text.size());
}

void set_roaming(void *data, sys_timer_callback self, bool disable, const char *text)
{
    sys_timer_cancel(self, data);
    std::unique_ptr<admin_request> request(static_cast<admin_request *>(data));
    const selection s = select_modems(*request);
    for (modem_record *m : {s.first, s.second})
        if (m)
            m->disable_roaming = disable;
    reply(*request, text);
}

const char *flag_text(const modem_record *m)
{
    if (!m)
        return "";
    return m->disable_roaming ? "disabled" : "enabled";
}

} // namespace

void gpio_modem_cmd_roamingon(void *data) { set_roaming(data, gpio_modem_cmd_roamingon, false, "enable roaming\n"); }

void gpio_modem_cmd_roamingoff(void *data)
{
    set_roaming(data, gpio_modem_cmd_roamingoff, true, "disable roaming\n");
}

void gpio_modem_cmd_roamingstatus(void *data)
{
    sys_timer_cancel(gpio_modem_cmd_roamingstatus, data);
    std::unique_ptr<admin_request> request(static_cast<admin_request *>(data));
    const selection s = select_modems(*request);
    if (s.number == 1)
        reply(*request, std::string(flag_text(s.first)) + "\n");
    else if (s.number == 2)
        reply(*request, std::string(flag_text(s.second)) + "\n");
    else
        reply(*request, std::string(flag_text(s.first)) + "," + flag_text(s.second) + "\n");
}
