// "fakesms" on the administration socket: a text message as if the worker had read it
// from the modem in slot 0. Replies only a usage text when the argument is unusable.
#include "modem/modem.h"

#include "admin/admin_commands.h"
#include "admin/admin_request.h"
#include "modem/modem_types.h"
#include "modem/sms_text.h"
#include "runtime/context.h"

#include <cstdio>
#include <memory>

void gpio_sms_cmd_fakesms(void *data)
{
    sys_timer_cancel(gpio_sms_cmd_fakesms, data);
    std::unique_ptr<admin_request> request(static_cast<admin_request *>(data));
    std::string usage = "Usage: fakesms nbr text";
    std::string number, text;
    if (!request->argument || !gpio_sms_parse_fake(*request->argument, number, text, usage)) {
        gpio_admin_reply(request->reply_fd, usage.data(), usage.size());
        return;
    }
    sms_message record{};
    record.length = static_cast<int>(text.size());
    std::snprintf(record.phone, sizeof record.phone, "%s", number.c_str());
    std::snprintf(record.text, sizeof record.text, "%s", text.c_str());
    record.slot = 0;
    gpio_sms_enqueue(&request->context->sms, record);
}
