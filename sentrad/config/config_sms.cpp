// [sms]: polling, answers, authorised senders and the SMS command words.
#include "config/config_sections.h"

#include <syslog.h>

#include <cctype>
#include <cstring>

namespace {

const std::size_t max_number = 34; // the SMS record's phone field holds 34 characters

// The comma-separated pieces of a number list, leading blanks skipped, trailing removed.
std::vector<std::string> split_numbers(const char *value)
{
    std::vector<std::string> pieces;
    const char *p = value;
    while (true) {
        while (*p == ' ' || *p == '\t')
            ++p;
        const char *end = std::strchr(p, ',');
        std::string piece(p, end ? end : p + std::strlen(p));
        const auto last = piece.find_last_not_of(" \t");
        piece.erase(last == std::string::npos ? 0 : last + 1);
        if (!piece.empty())
            pieces.push_back(std::move(piece));
        if (!end)
            break;
        p = end + 1;
    }
    return pieces;
}

void append(std::vector<std::string> &list, std::string number)
{
    if (number.size() > max_number)
        number.resize(max_number);
    list.push_back(std::move(number));
}

} // namespace

// "+" or a digit, then digits up to the end or a blank; others are logged with their
// first character and skipped.
void gpio_read_phone_numbers(std::vector<std::string> &list, const char *value)
{
    for (auto &number : split_numbers(value)) {
        std::size_t i = 0;
        if (number[0] == '+' || std::isdigit(static_cast<unsigned char>(number[0])))
            ++i;
        while (i < number.size() && std::isdigit(static_cast<unsigned char>(number[i])))
            ++i;
        if (i == 0 || (i < number.size() && number[i] != ' ' && number[i] != '\t')) {
            syslog(LOG_WARNING, "Not a phone number (%c): %s\n", number[0], number.c_str());
            continue;
        }
        append(list, std::move(number));
    }
}

void gpio_read_phone_numbers_no_check(std::vector<std::string> &list, const char *value)
{
    for (auto &number : split_numbers(value))
        append(list, std::move(number));
}

int gpio_config_sms(sentrad_context *ctx, const char *key, char *value)
{
    auto &sms = ctx->sms;
    if (!std::strcmp(key, "start"))
        sms.start = cfg_bool(value);
    else if (!std::strcmp(key, "interval"))
        sms.interval = cfg_int(value);
    else if (!std::strcmp(key, "send_answer_back"))
        sms.send_answer_back = cfg_bool(value);
    else if (!std::strcmp(key, "send_answer_to"))
        gpio_read_phone_numbers(sms.answer_to, value);
    else if (!std::strcmp(key, "phone_number"))
        gpio_read_phone_numbers_no_check(sms.authorised, value);
    else if (!std::strcmp(key, "sender_as_text"))
        sms.sender_as_text = cfg_bool(value);
    else if (!std::strcmp(key, "catch_all")) {
        // gpio_read_catch_all: a shell command whose command word is the command itself
        const char *p = value;
        while (*p == ' ' || *p == '\t')
            ++p;
        ctx->catch_all.reset();
        if (*p) {
            gpio_action action;
            action.command = p;
            action.word = p;
            ctx->catch_all = std::move(action);
        }
    } else {
        gpio_action action = gpio_read_action(value);
        action.word = key;
        gpio_list_insert(ctx->sms_commands, std::move(action));
    }
    return 0;
}

// [time]: kept for the record; the clock is always set from the receiver.
int gpio_config_time(sentrad_context *ctx, const char *key, char *value)
{
    if (!std::strcmp(key, "time_source")) {
        ctx->time_source = value;
        ctx->time_gps = !std::strncmp(value, "gps", 3);
    } else if (!std::strcmp(key, "interval")) {
        const int interval = cfg_int(value);
        ctx->time_interval = interval > 30 ? 30 : interval;
    }
    return 0;
}

// [firewall]: NFLOG group and the script run for each logged packet.
int gpio_config_firewall(sentrad_context *ctx, const char *key, char *value)
{
    auto &nflog = ctx->nflog;
    if (!std::strcmp(key, "nflog_group"))
        nflog.group = cfg_int(value);
    else if (!std::strcmp(key, "nflog_payload_length"))
        nflog.payload_length = cfg_int(value);
    else if (!std::strcmp(key, "nflog_start"))
        nflog.start = cfg_bool(value);
    else if (!std::strcmp(key, "nflog_script"))
        gpio_list_insert(nflog.scripts, gpio_read_action(value));
    return 0;
}
