// VIMCOM frames from the adapter (STX, hex text, XOR checksum, ETX): a frame encoded
// from any answer bytes decodes again, to the attribute its code names; the request
// frame of every attribute decodes back to that attribute; any byte stream, cut anyhow,
// gives only whole frames, at most one per ETX, and leaves a bounded buffer.
#include "fuzz_check.h"

#include "busvard/busvard_message.h"
#include "busvard/vimcom.h"
#include "busvard/vimcom_codes.h"

#include <stdexcept>

namespace {

struct collector : observer {
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> got; // raw, (attribute, value)
    void update(message &m) override { got.push_back({m.data(), m.format()}); }
};

std::string encode(const std::string &bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string frame = "\x02";
    unsigned char sum = 0;
    for (unsigned char b : bytes) {
        sum ^= b;
        frame += hex[b >> 4];
        frame += hex[b & 15];
    }
    frame += hex[sum >> 4];
    frame += hex[sum & 15];
    return frame + "\x03";
}

// The code an answer names: (code, value...) or (0x01, code, value...).
int code_of(const std::string &bytes)
{
    int code = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]);
    if (code == 0x01)
        code = bytes.size() > 1 ? static_cast<unsigned char>(bytes[1]) : 0;
    return code;
}

void feed(canbus::vimcom &adapter, fuzz_input &cuts, const std::string &stream)
{
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = 1 + cuts.byte() % 64;
        adapter.receive(stream.substr(at, n));
        FUZZ_CHECK(adapter.buffer().size() <= canbus::socket::max_buffer);
        at += n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool requests_checked = [] {
        for (const auto &[code, entry] : canbus::vimcom_codes()) {
            canbus::busvard m;
            m.set_data(canbus::vimcom::request_frame(entry.name));
            FUZZ_CHECK(m.format().first == entry.name);
        }
        return true;
    }();
    FUZZ_CHECK(requests_checked);

    fuzz_input in(data, size);
    const unsigned mode = in.byte();
    canbus::vimcom adapter;
    collector seen;
    adapter.attach(&seen);
    if (mode & 1) {
        // Well-formed answers between noise without STX.
        std::vector<std::string> answers;
        std::string stream;
        while (in.left() > 0 && answers.size() < 8) {
            std::string noise = in.piece(8);
            for (char &c : noise)
                if (c == '\x02')
                    c = '.';
            const std::string bytes = in.piece(100);
            if (bytes.empty())
                continue;
            stream += noise + encode(bytes);
            answers.push_back(bytes);
        }
        fuzz_input cuts(data, size);
        feed(adapter, cuts, stream);
        std::size_t k = 0;
        for (const std::string &bytes : answers) {
            const auto known = canbus::vimcom_codes().find(code_of(bytes));
            if (known == canbus::vimcom_codes().end())
                continue; // an unknown code is dropped, the frames behind it are not
            FUZZ_CHECK(k < seen.got.size());
            FUZZ_CHECK(seen.got[k].first == encode(bytes));
            FUZZ_CHECK(seen.got[k].second.first == known->second.name);
            ++k;
        }
        FUZZ_CHECK(k == seen.got.size());
        return 0;
    }
    const std::string stream = in.rest();
    fuzz_input cuts(data, size);
    feed(adapter, cuts, stream);
    std::size_t etx = 0;
    for (char c : stream)
        etx += c == '\x03';
    FUZZ_CHECK(seen.got.size() <= etx);
    for (const auto &[raw, pair] : seen.got) {
        FUZZ_CHECK(raw.size() >= 2 && raw.front() == '\x02' && raw.back() == '\x03');
        FUZZ_CHECK(raw.size() <= canbus::serial::max_frame + 1);
        FUZZ_CHECK(stream.find(raw) != std::string::npos);
        FUZZ_CHECK(!pair.first.empty());
    }
    return 0;
}
