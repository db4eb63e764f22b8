// Building and injecting $GPTXT sentences, and the "gptxt" command through which
// busvard publishes vehicle values ("gptxt CAN,speed,50.5km/h").
#include "gps/gptxt.h"

#include "admin/admin_request.h"
#include "gps/ingest.h"
#include "runtime/context.h"
#include "runtime/loop.h"
#include "strtools.h"

#include <syslog.h>

#include <cstdio>
#include <new>
#include <utility>

// The XOR of every byte is kept in one unsigned char. Example: "AB" gives 0x41 ^ 0x42 = 0x03,
// returned as "03".
std::string gpio_gptxt_checksum(std::string_view body)
{
    unsigned char sum = 0;
    for (char c : body)
        sum ^= static_cast<unsigned char>(c);
    // Two digits plus the NUL: an unsigned char never exceeds 0xff, so "%02x" always fits.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", sum);
    return hex;
}

void gpio_gptxt_make_safe(std::string &content)
{
    // nocontrols handles the control bytes first; the loop then replaces the three sentence marks.
    // Every replacement is one-for-one, so the length does not change.
    content = nocontrols(std::move(content), GPTXT_SAFE_CHAR);
    for (char &c : content)
        if (c == '$' || c == '*' || c == '!')
            c = GPTXT_SAFE_CHAR;
}

std::string gpio_gptxt_get_string(std::string_view content)
{
    try {
        std::string text(content);
        gpio_gptxt_make_safe(text);
        std::string sentence = "$GPTXT,";
        sentence += text;
        // substr(1) leaves out the "$", so the sum covers "GPTXT," and the safe text, and it is
        // taken before "*" is appended.
        const std::string sum = gpio_gptxt_checksum(std::string_view(sentence).substr(1));
        sentence += '*';
        sentence += sum;
        sentence += "\r\n";
        return sentence;
    } catch (const std::bad_alloc &) {
        syslog(LOG_ERR, "Out of memory: %s\n", "gpio_gptxt_get_string");
        return {};
    }
}

void gpio_gptxt_inject(gps_service *service, std::string_view text)
{
    // The text is cut before it is made safe. Because replacement is one-for-one, the sentence
    // still carries at most 70 content characters. An empty result (out of memory) queues nothing.
    const std::string sentence = gpio_gptxt_get_string(text.substr(0, GPTXT_TEXT_MAX));
    if (!sentence.empty())
        gpio_gps_enqueue(service, sentence.data(), static_cast<int>(sentence.size()));
}

void gpio_gps_cmd_gptxt(void *data)
{
    // The request is deleted on both paths; without an argument nothing is injected and nothing is
    // written back.
    sys_timer_cancel(gpio_gps_cmd_gptxt, data);
    auto *request = static_cast<admin_request *>(data);
    if (request->argument)
        gpio_gptxt_inject(&request->context->gps, *request->argument);
    delete request;
}
