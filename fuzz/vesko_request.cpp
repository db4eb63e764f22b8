// Requests of the tracking server (an MS frame around an air message around a record):
// a request built with the client's own framing is judged by what it asks for (position
// now, set interval with a number, anything else refused; another device's request refused); any text
// at all gets one of the three results, and an answer that fits its buffer.
#include "fuzz_check.h"

#include "quarn/config.h"
#include "quarn/crc16.h"
#include "quarn/frames.h"
#include "quarn/request.h"

namespace {

const std::string E = "\x04", ID = "356000000000001";
const std::string UUID = "12345678-9ABC-4DEF-8123-456789ABCDEF";

std::string digits(const std::string &bytes, std::size_t max)
{
    std::string d;
    for (char c : bytes)
        if (d.size() < max)
            d.push_back(static_cast<char>('0' + static_cast<unsigned char>(c) % 10));
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_input in(data, size);
    const unsigned mode = in.byte();
    int interval = 10; // the protocol's own copy, as the server may change it
    bool immediate = false;
    if (mode & 1) {
        const std::string whole = in.rest();
        const int result = check_server_request(whole, ID, immediate, interval);
        FUZZ_CHECK(result == -1 || result == 0 || result == 1);
        FUZZ_CHECK(immediate == (result == -1));
        const std::string answer = request_answer(whole, result);
        FUZZ_CHECK(result == -1 ? answer.empty() : answer.size() <= 1023 || result == 0);
        FUZZ_CHECK(result == -1 || answer.compare(0, vesko_head.size() + 2, vesko_head + (result ? "MN" : "MA")) == 0);
        if (result == 0)
            FUZZ_CHECK(interval >= 0);
        return 0;
    }
    // A request in the server's framing.
    const bool ours = !(mode & 2);
    const std::string id = ours ? ID : digits(in.piece(20), 20);
    static const char *const functions[] = {"8001", "8301", "8002", "0", "18301"};
    const std::string function = functions[(mode >> 2) % 5];
    const bool set_interval = mode & 0x20;
    const std::string value = digits(in.piece(9), 9);
    std::string record = "\x02" + id + E + function + E + "1" + E + "1700000000";
    if (function == "8301")
        record += "@" + std::string(set_interval ? "10" : "11") + E + value + E;
    record += "\x03";
    const std::string whole = ms_message(UUID, air_message(in.byte(), record));

    const int result = check_server_request(whole, ID, immediate, interval);
    const bool mine = id == ID;
    if (mine && function == "8001") {
        FUZZ_CHECK(result == -1 && immediate);
    } else if (mine && function == "8301" && set_interval && value.empty()) {
        // No value: refused, the interval in force stays.
        FUZZ_CHECK(result == 1 && !immediate);
        FUZZ_CHECK(interval == 10);
    } else if (mine && function == "8301" && set_interval) {
        FUZZ_CHECK(result == 0 && !immediate);
        FUZZ_CHECK(interval == config_number(value));
        FUZZ_CHECK(request_answer(whole, result) == vesko_head + "MA" + whole.substr(vesko_head.size() + 2, whole.find('@') - vesko_head.size() - 2) + "@");
    } else {
        FUZZ_CHECK(result == 1 && !immediate);
        FUZZ_CHECK(interval == 10);
    }
    return 0;
}
