// The firewall-script command line built from one logged packet: every value the packet,
// the rule or an interface name brings stays inside its quotes, carries no control byte,
// and the line never outgrows its buffer.
#include "fuzz_check.h"
#include "fuzz_shell.h"

#include "nflog/nflog_line.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_input in(data, size);
    const unsigned flags = in.byte();
    const int payload_length = static_cast<int>(in.byte()) * 8 - 100;
    const std::string prefix = in.piece(255);
    const std::string indev = in.piece(40), outdev = in.piece(40);
    const std::string hwhdr = in.piece(20);
    const std::string script = in.piece(255) + in.piece(255) + in.piece(255) + in.piece(255) +
                               in.piece(255) + in.piece(255) + in.piece(255);
    const std::string payload = in.rest();

    nflog_packet_view packet;
    packet.prefix = prefix;
    packet.indev = indev;
    packet.outdev = outdev;
    packet.hwhdr = reinterpret_cast<const unsigned char *>(hwhdr.data());
    packet.hwhdr_len = hwhdr.size();
    packet.sec = 1700000000;
    packet.usec = 999999;
    packet.has_packet_hdr = flags & 1;
    packet.hw_protocol = flags & 2 ? 0x86DD : 0x0800;
    packet.payload = payload.empty() ? nullptr : reinterpret_cast<const unsigned char *>(payload.data());
    packet.payload_len = payload.size();

    const std::optional<std::string> line = gpio_nflog_build_line(packet, payload_length, script);
    if (!line) {
        // Refused only when the script and the variables that cannot shrink do not fit:
        // at most four bytes per byte of a name (a quote), and far less than 400 bytes for
        // every other variable but the payload together.
        const std::size_t fixed_most = script.size() + 4 * (prefix.size() + indev.size() + outdev.size()) + 400;
        FUZZ_CHECK(fixed_most > NFLOG_LINE_MAX);
        return 0;
    }
    FUZZ_CHECK(line->size() <= NFLOG_LINE_MAX);
    FUZZ_CHECK(line->size() >= script.size());
    FUZZ_CHECK(line->compare(line->size() - script.size(), script.size(), script) == 0);

    // The part before the script: NAME='value' items, each ended by a blank, and nothing
    // the shell would read outside the quotes but the names, '=' and the blanks.
    const std::string head = line->substr(0, line->size() - script.size());
    const auto read = shell_read(head);
    FUZZ_CHECK(read.has_value());
    std::string bare;
    std::vector<std::string> values(1);
    for (const shell_char &sc : *read) {
        if (sc.quoted) {
            FUZZ_CHECK(static_cast<unsigned char>(sc.c) >= 0x20 && sc.c != 0x7F);
            values.back().push_back(sc.c);
        } else {
            FUZZ_CHECK((sc.c >= 'A' && sc.c <= 'Z') || (sc.c >= '0' && sc.c <= '9') || sc.c == '_' || sc.c == '=' || sc.c == ' ');
            bare.push_back(sc.c);
            if (sc.c == ' ')
                values.emplace_back();
        }
    }
    FUZZ_CHECK(bare.compare(0, 13, "NFLOG_PREFIX=") == 0);
    // The prefix is whole (it is never shortened), control bytes shown as '_'.
    std::string shown = prefix;
    for (char &c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '_';
    FUZZ_CHECK(values.front() == shown);
    return 0;
}
