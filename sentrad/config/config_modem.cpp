// [ppp], [modem] and [wan]: the two modem records. A "modem"/"name" key selects the
// record that the following keys of those sections write to; the selection outlives
// the section and the read.
#include "config/config_sections.h"

#include <cstring>

namespace {

const std::size_t max_imsi = 19;

modem_record *select_modem(sentrad_context *ctx, const char *value)
{
    if (!std::strcmp(value, "modem1"))
        return &ctx->modems[0];
    if (!std::strcmp(value, "modem2"))
        return &ctx->modems[1];
    return nullptr;
}

// [ppp] and [wan] share one selection: their "modem" key picks the record, and the other
// keys write to the record picked last (none: they have no effect).
modem_record *ppp_or_wan_modem(sentrad_context *ctx, const char *key, const char *value)
{
    if (!std::strcmp(key, "modem")) {
        ctx->ppp_modem = select_modem(ctx, value);
        return nullptr;
    }
    return ctx->ppp_modem;
}

std::string trim(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// gpio_config_read_imsi: "IMSI,UNIT"; the IMSI of a known SIM and its PPP unit.
void read_imsi(modem_record &modem, const char *value)
{
    modem_imsi entry;
    const char *comma = std::strchr(value, ',');
    entry.imsi = trim(std::string(value, comma ? comma : value + std::strlen(value)));
    if (entry.imsi.size() > max_imsi)
        entry.imsi.resize(max_imsi);
    entry.unit = comma ? cfg_int(comma + 1) : 0;
    modem.imsi.push_back(std::move(entry));
}

} // namespace

int gpio_config_ppp(sentrad_context *ctx, const char *key, char *value)
{
    modem_record *modem = ppp_or_wan_modem(ctx, key, value);
    if (!modem)
        return 0;
    if (!std::strcmp(key, "start"))
        modem->ppp_start = cfg_bool(value);
    else if (!std::strcmp(key, "restart"))
        modem->restart = cfg_bool(value);
    else if (!std::strcmp(key, "hold_nocarrier"))
        modem->hold_nocarrier = cfg_bool(value);
    else if (!std::strcmp(key, "timeout"))
        modem->timeout = cfg_int(value);
    return 0;
}

int gpio_config_modem(sentrad_context *ctx, const char *key, char *value)
{
    if (!std::strcmp(key, "name")) {
        ctx->modem_section_modem = select_modem(ctx, value);
        if (ctx->modem_section_modem)
            ctx->modem_section_modem->name = value;
        return 0;
    }
    modem_record *modem = ctx->modem_section_modem;
    if (!modem)
        return 0;
    if (!std::strcmp(key, "gpio"))
        modem->gpio = cfg_int(value);
    else if (!std::strcmp(key, "disable"))
        modem->disable = cfg_int(value);
    else if (!std::strcmp(key, "cmd_on"))
        modem->cmd_on = cfg_int(value);
    else if (!std::strcmp(key, "band"))
        modem->band = cfg_int(value);
    else if (!std::strcmp(key, "disable_roaming"))
        modem->disable_roaming = cfg_bool(value);
    else if (!std::strcmp(key, "slot"))
        modem->slot = cfg_int(value);
    else if (!std::strcmp(key, "sim_pin")) {
        modem->sim_pin = value;
        modem->has_sim_pin = true;
    } else if (!std::strcmp(key, "wait_for_sim"))
        modem->wait_for_sim = cfg_bool(value);
    else if (!std::strcmp(key, "ctrl"))
        modem->ctrl = value;
    else if (!std::strcmp(key, "imsi"))
        read_imsi(*modem, value);
    return 0;
}

int gpio_config_wan(sentrad_context *ctx, const char *key, char *value)
{
    modem_record *modem = ppp_or_wan_modem(ctx, key, value);
    if (!modem)
        return 0;
    if (!std::strcmp(key, "start"))
        modem->wan_start = cfg_bool(value);
    else if (!std::strcmp(key, "chat_verbose"))
        modem->chat_verbose = cfg_bool(value);
    return 0;
}
