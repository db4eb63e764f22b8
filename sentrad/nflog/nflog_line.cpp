// Builds the firewall script's command line from one logged packet.
#include "nflog/nflog_line.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

constexpr unsigned hw_ipv4 = 0x0800, hw_ipv6 = 0x86DD;
constexpr unsigned ip_icmp = 1, ip_tcp = 6, ip_udp = 17;

struct variable {
    const char *name;
    std::string value; // raw, quoted when the line is put together
};

// Length of one variable on the line: NFLOG_NAME='value' and its blank.
std::size_t item_length(const variable &v)
{
    return 6 + std::char_traits<char>::length(v.name) + 1 + gpio_nflog_quote(v.value).size() + 1;
}

std::string mac_text(const unsigned char *bytes)
{
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    return text;
}

std::string ipv4_text(const unsigned char *bytes)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

unsigned be16(const unsigned char *bytes) { return static_cast<unsigned>(bytes[0]) << 8 | bytes[1]; }

// The UDP data: printable characters up to the first that is not, blanks as "_".
std::string udp_payload(const unsigned char *data, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char c = data[i];
        if (c < 0x20 || c > 0x7e)
            break;
        text.push_back(c == ' ' ? '_' : static_cast<char>(c));
    }
    return text;
}

// Variables from the IPv4 header and the transport header behind it. Every field is read
// only when the captured bytes hold it: the kernel may hand over a cut packet.
void add_ipv4(std::vector<variable> &vars, std::size_t &payload_index, const unsigned char *p, std::size_t len,
              int payload_length)
{
    if (len < 20)
        return;
    const std::size_t header = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    if (header < 20 || header > len)
        return;
    vars.push_back({"SRCADDR", ipv4_text(p + 12)});
    vars.push_back({"DESTADDR", ipv4_text(p + 16)});
    const unsigned protocol = p[9];
    const char *name = protocol == ip_tcp ? "TCP" : protocol == ip_udp ? "UDP" : protocol == ip_icmp ? "ICMP" : nullptr;
    if (!name)
        return;
    vars.push_back({"L4PROTO", name});
    // A later fragment carries data, not the transport header.
    if ((be16(p + 6) & 0x1fff) != 0)
        return;
    const unsigned char *t = p + header;
    const std::size_t tlen = len - header;
    if (protocol == ip_icmp) {
        if (tlen >= 2) {
            vars.push_back({"ICMPTYPE", std::to_string(t[0])});
            vars.push_back({"ICMPCODE", std::to_string(t[1])});
        }
        return;
    }
    if (tlen < 4)
        return;
    vars.push_back({"SRCPORT", std::to_string(be16(t))});
    vars.push_back({"DESTPORT", std::to_string(be16(t + 2))});
    if (protocol != ip_udp || tlen < 8)
        return;
    const unsigned udp_length = be16(t + 4);
    std::size_t count = udp_length >= 8 ? udp_length - 8 : 0;
    count = std::min(count, static_cast<std::size_t>(std::max(payload_length, 0)));
    count = std::min(count, tlen - 8);
    payload_index = vars.size();
    vars.push_back({"PAYLOAD", udp_payload(t + 8, count)});
}

} // namespace

std::string gpio_nflog_quote(std::string_view value)
{
    std::string quoted = "'";
    for (const char ch : value) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\'')
            quoted += "'\\''";
        else if (c < 0x20 || c == 0x7f)
            quoted += '_';
        else
            quoted += ch;
    }
    quoted += '\'';
    return quoted;
}

std::optional<std::string> gpio_nflog_build_line(const nflog_packet_view &packet, int payload_length,
                                                 std::string_view script)
{
    std::vector<variable> vars;
    std::size_t payload_index = SIZE_MAX;
    vars.push_back({"PREFIX", std::string(packet.prefix)});
    if (!packet.indev.empty())
        vars.push_back({"INDEV", std::string(packet.indev)});
    if (!packet.outdev.empty())
        vars.push_back({"OUTDEV", std::string(packet.outdev)});
    // Point-to-point links have no link-layer header: no MAC to report.
    if (packet.hwhdr && packet.hwhdr_len >= 6)
        vars.push_back({"DESTMAC", mac_text(packet.hwhdr)});
    if (packet.hwhdr && packet.hwhdr_len >= 12)
        vars.push_back({"SRCMAC", mac_text(packet.hwhdr + 6)});
    vars.push_back({"TIMESEC", std::to_string(packet.sec)});
    vars.push_back({"TIMEUSEC", std::to_string(packet.usec)});
    if (packet.has_packet_hdr && packet.payload && packet.payload_len > 0) {
        if (packet.hw_protocol == hw_ipv4) {
            vars.push_back({"L3PROTO", "IPv4"});
            add_ipv4(vars, payload_index, packet.payload, packet.payload_len, payload_length);
        } else if (packet.hw_protocol == hw_ipv6) {
            vars.push_back({"L3PROTO", "IPv6"});
        }
    }

    std::size_t total = script.size();
    for (const variable &v : vars)
        total += item_length(v);
    if (total > NFLOG_LINE_MAX && payload_index != SIZE_MAX) {
        // Shorten the payload, whose length the sender chooses; a character takes one
        // byte on the line, a quote four.
        std::string &value = vars[payload_index].value;
        const std::size_t without_value = total - (gpio_nflog_quote(value).size() - 2);
        if (without_value > NFLOG_LINE_MAX)
            return std::nullopt;
        const std::size_t room = NFLOG_LINE_MAX - without_value;
        std::size_t keep = 0;
        for (std::size_t used = 0; keep < value.size(); ++keep) {
            const std::size_t width = value[keep] == '\'' ? 4 : 1;
            if (used + width > room)
                break;
            used += width;
        }
        value.resize(keep);
        total = script.size();
        for (const variable &v : vars)
            total += item_length(v);
    }
    if (total > NFLOG_LINE_MAX)
        return std::nullopt;

    std::string line;
    line.reserve(total);
    for (const variable &v : vars) {
        line += "NFLOG_";
        line += v.name;
        line += '=';
        line += gpio_nflog_quote(v.value);
        line += ' ';
    }
    line += script;
    return line;
}
