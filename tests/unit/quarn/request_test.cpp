// Requests from the tracking server: every check, its log line and the answer.
#include "config.h"
#include "crc16.h"
#include "frames.h"
#include "request.h"
#include "support.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdio>

namespace {

// E is the field separator inside a record, and ID is the device id that requests must name.
const std::string H = "\xA3\xA3.", E = "\x04", ID = "356000000000001";
const std::string UUID = "12345678-9ABC-4DEF-8123-456789ABCDEF";

std::string record(const std::string &head, const std::string &extra = "")
{
    return "\x02" + head + extra + "\x03";
}

// A record head has four parts: device id, function code, "1" and a time.
std::string head(const std::string &func, const std::string &id = ID)
{
    return id + E + func + E + "1" + E + "1700000000";
}

std::string hex4(int v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%04X", v);
    return b;
}

// An air message; -1 fields take the record's real values.
std::string air(const std::string &rec, int len = -1, int offset = 0, int total = -1, const std::string &crc = "",
                const std::string &type = "2")
{
    const int n = static_cast<int>(rec.size());
    char b[32];
    // The second header field is always "07" here. An empty crc makes air append the record's real
    // CRC, and a non-empty one replaces it.
    std::snprintf(b, sizeof b, "%02X", 7);
    return H + type + b + hex4(len < 0 ? n : len) + hex4(offset) + hex4(total < 0 ? n : total) + rec +
           (crc.empty() ? crc16_hex(rec) : crc);
}

std::string request(const std::string &hex, int declared = -1, const std::string &crc = "")
{
    char len[16];
    // The declared length defaults to the hex text's size, and the CRC is taken over the hex text,
    // not over the decoded bytes.
    std::snprintf(len, sizeof len, "%08X", declared < 0 ? static_cast<unsigned>(hex.size()) : static_cast<unsigned>(declared));
    return H + "MS" + len + "," + UUID + ",0@" + hex + (crc.empty() ? crc16_hex(hex) : crc);
}

std::string request_of_air(const std::string &a) { return request(to_hex(a)); }

// immediate and interval are the out-parameters check_server_request writes; interval starts at
// 10, so any change shows.
struct requests : ::testing::Test {
    log_recorder log;
    bool immediate = false;
    int interval = 10;
};

} // namespace

TEST_F(requests, position_request_sets_immediate_and_gets_no_answer)
{
    const std::string r = request_of_air(air(record(head("8001"))));
    // Function 8001 asks for a position now. It returns -1 and sets immediate; request_answer then
    // gives an empty string, so no reply frame is sent, and nothing is logged.
    EXPECT_EQ(check_server_request(r, ID, immediate, interval), -1);
    EXPECT_TRUE(immediate);
    EXPECT_EQ(request_answer(r, -1), "");
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(requests, set_interval_command_is_accepted_with_ma)
{
    // Function 8301 with command "10" sets the interval from the value that follows.
    const std::string r = request_of_air(air(record(head("8301"), "@10" + E + "30" + E)));
    EXPECT_EQ(check_server_request(r, ID, immediate, interval), 0);
    EXPECT_EQ(interval, 30);
    EXPECT_TRUE(log.has(LOG_INFO, "Setting interval to 30\n"));
    EXPECT_FALSE(immediate);
    char len[16];
    std::snprintf(len, sizeof len, "%08X", static_cast<unsigned>(to_hex(air(record(head("8301"), "@10" + E + "30" + E))).size()));
    // The answer copies the request's length field and UUID. Result 0 gives MA and result 1 gives
    // MN.
    EXPECT_EQ(request_answer(r, 0), H + "MA" + len + "," + UUID + ",0@");
    EXPECT_EQ(request_answer(r, 1), H + "MN" + len + "," + UUID + ",0@");
}

TEST_F(requests, negative_interval_becomes_zero)
{
    // The value "-3", without a trailing separator, is accepted and clamped to 0.
    EXPECT_EQ(check_server_request(request_of_air(air(record(head("8301"), "@10" + E + "-3"))), ID, immediate, interval), 0);
    EXPECT_EQ(interval, 0);
}

// The value of a set-interval command comes from the network: only a whole decimal number
// that fits is taken; anything else is refused with MN and leaves the interval in force.
TEST_F(requests, set_interval_value_is_checked_before_it_is_taken)
{
    const struct {
        const char *name;
        std::string command; // the command section after "@"
        int result;
        int interval;        // in force afterwards (10 before)
        std::string log;     // the one line logged
        int priority;
    } cases[] = {
        {"valid", "10" + E + "45" + E, 0, 45, "Setting interval to 45\n", LOG_INFO},
        {"leading zeros", "10" + E + "007" + E, 0, 7, "Setting interval to 007\n", LOG_INFO},
        {"plus sign", "10" + E + "+20" + E, 0, 20, "Setting interval to +20\n", LOG_INFO},
        {"zero", "10" + E + "0" + E, 0, 0, "Setting interval to 0\n", LOG_INFO},
        {"negative means zero", "10" + E + "-5" + E, 0, 0, "Setting interval to -5\n", LOG_INFO},
        {"largest int", "10" + E + "2147483647" + E, 0, 2147483647, "Setting interval to 2147483647\n", LOG_INFO},
        {"empty", "10" + E + E + "5" + E, 1, 10, "MSG_REQ: interval value '' invalid\n", LOG_WARNING},
        {"letters", "10" + E + "abc" + E, 1, 10, "MSG_REQ: interval value 'abc' invalid\n", LOG_WARNING},
        {"number then text", "10" + E + "30s" + E, 1, 10, "MSG_REQ: interval value '30s' invalid\n", LOG_WARNING},
        {"sign only", "10" + E + "-" + E, 1, 10, "MSG_REQ: interval value '-' invalid\n", LOG_WARNING},
        {"two signs", "10" + E + "+-5" + E, 1, 10, "MSG_REQ: interval value '+-5' invalid\n", LOG_WARNING},
        {"inner space", "10" + E + "3 0" + E, 1, 10, "MSG_REQ: interval value '3 0' invalid\n", LOG_WARNING},
        {"one past int", "10" + E + "2147483648" + E, 1, 10, "MSG_REQ: interval value '2147483648' invalid\n",
         LOG_WARNING},
        {"huge", "10" + E + "99999999999999999999999" + E, 1, 10,
         "MSG_REQ: interval value '99999999999999999999999' invalid\n", LOG_WARNING},
        {"huge negative", "10" + E + "-99999999999999999999999" + E, 1, 10,
         "MSG_REQ: interval value '-99999999999999999999999' invalid\n", LOG_WARNING},
        {"control byte", "10" + E + "3\r0" + E, 1, 10, "MSG_REQ: interval value '3?0' invalid\n", LOG_WARNING},
    };
    // Log and interval are reset for each case, so each case's single log line and its effect are
    // seen on their own.
    for (const auto &c : cases) {
        log.lines.clear();
        interval = 10;
        const std::string r = request_of_air(air(record(head("8301"), "@" + c.command)));
        EXPECT_EQ(check_server_request(r, ID, immediate, interval), c.result) << c.name;
        EXPECT_EQ(interval, c.interval) << c.name;
        ASSERT_EQ(log.lines.size(), 1u) << c.name;
        EXPECT_EQ(log.lines[0], std::make_pair(c.priority, c.log)) << c.name;
        EXPECT_EQ(request_answer(r, c.result).substr(0, 5), H + (c.result == 0 ? "MA" : "MN")) << c.name;
    }
    EXPECT_FALSE(immediate);
}

TEST_F(requests, lower_case_crc_digits_are_accepted)
{
    // The CRC digits are compared without regard to case, so the lower-case form of the correct
    // CRC passes.
    std::string hex = to_hex(air(record(head("8001"))));
    std::string crc = crc16_hex(hex);
    for (char &c : crc)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(check_server_request(request(hex, -1, crc), ID, immediate, interval), -1);
}

TEST_F(requests, answer_without_head_prefix)
{
    // request_answer accepts input without the head but always puts H on its output, and it copies
    // the length "0000000A" and the UUID "U" unchecked.
    EXPECT_EQ(request_answer("MS0000000A,U,0@0102", 1), H + "MN0000000A,U,0@");
}

TEST_F(requests, every_refusal_is_logged_and_answered_with_mn)
{
    const std::string good = record(head("8001"));
    const std::string good_hex = to_hex(air(good));
    // Replacing the first two hex digits with "ZZ" spoils the hex text but leaves its length
    // unchanged.
    std::string bad_hex = "ZZ" + good_hex.substr(2);
    const std::string good_air = air(good);
    const std::string payload_bad_crc = air(good, -1, 0, -1, "0000");
    // Each case breaks a single check. The IMEI, payload CRC and too-many-parts refusals log at
    // LOG_DEBUG; the rest log at LOG_WARNING. In "payload length", the header declares n − 1 and
    // the log shows n + 3 against n + 4: 4 is added to the declared length, and the counted
    // payload includes the four CRC characters. With H + "2" alone, the missing length reads as 0,
    // which gives "hdr says 4".
    const struct {
        const char *name;
        std::string text;
        int priority;
        std::string log;
    } cases[] = {
        {"no payload", H + "MS00000010," + UUID + ",0", LOG_WARNING, "MSG_REQ: message has no payload\n"},
        {"declared length one too many", request(good_hex, static_cast<int>(good_hex.size()) + 1), LOG_WARNING,
         "MSG_REQ: length mismatch: " + std::to_string(good_hex.size() + 1) + " != " + std::to_string(good_hex.size()) + "\n"},
        {"wrong CRC", request(good_hex, -1, "0000"), LOG_WARNING,
         "MSG_REQ: CRC mismatch: 0000 != " + crc16_hex(good_hex) + "\n"},
        {"non-hex text", request(bad_hex), LOG_WARNING, "MSG_REQ: hex text invalid\n"},
        {"odd hex text", request(good_hex + "A"), LOG_WARNING, "MSG_REQ: hex text invalid\n"},
        {"not an air message", request_of_air(air(good, -1, 0, -1, "", "3")), LOG_WARNING, "Unknown message type received\n"},
        {"too short for a type", request_of_air(H), LOG_WARNING, "Unknown message type received\n"},
        {"split message", request_of_air(air(good, -1, 0, static_cast<int>(good.size()) + 1)), LOG_WARNING,
         "MSG_REQ: splitted messages not yet supported: len = " + std::to_string(good.size()) +
             ", total = " + std::to_string(good.size() + 1) + "\n"},
        {"offset", request_of_air(air(good, -1, 1)), LOG_WARNING, "MSG_REQ: offset > 0: 1\n"},
        {"payload length", request_of_air(air(good, static_cast<int>(good.size()) - 1, 0, static_cast<int>(good.size()) - 1)),
         LOG_WARNING, "MSG_REQ: vesko air payload length mismatch: hdr says " + std::to_string(good.size() + 3) +
             ", payload is " + std::to_string(good.size() + 4) + "\n"},
        {"header only", request_of_air(H + "2"), LOG_WARNING,
         "MSG_REQ: vesko air payload length mismatch: hdr says 4, payload is 0\n"},
        {"payload CRC", request_of_air(payload_bad_crc), LOG_DEBUG,
         "MSG_REQ: payload CRC mismatch: 0000 != " + crc16_hex(good) + "\n"},
        {"no STX", request_of_air(air(head("8001") + "\x03")), LOG_WARNING, "MSG_REQ: payload framing missing\n"},
        {"no ETX", request_of_air(air("\x02" + head("8001"))), LOG_WARNING, "MSG_REQ: payload framing missing\n"},
        {"too many parts", request_of_air(air(record(head("8301"), "@10" + E + "5@x"))), LOG_DEBUG,
         "MSG_REQ: too many msg parts: 3\n"},
        {"three head parts", request_of_air(air(record(ID + E + "8001" + E + "1"))), LOG_WARNING,
         "MSG_REQ: payload has 3 parts, expected 4\n"},
        {"empty record", request_of_air(air("\x02\x03")), LOG_WARNING, "MSG_REQ: payload has 0 parts, expected 4\n"},
        {"other device", request_of_air(air(record(head("8001", "999")))), LOG_DEBUG,
         "MSG_REQ: IMEI mismatch, got 999, expected " + ID + "\n"},
        {"command missing", request_of_air(air(record(head("8301")))), LOG_WARNING, "MSG_REQ: command missing\n"},
        {"command value missing", request_of_air(air(record(head("8301"), "@10"))), LOG_WARNING,
         "MSG_REQ: command value missing\n"},
        {"unknown command", request_of_air(air(record(head("8301"), "@11" + E + "1"))), LOG_WARNING,
         "MSG_REQ: command '11' not supported yet\n"},
        {"unknown function", request_of_air(air(record(head("8101")))), LOG_WARNING,
         "MSG_REQ: FUNC code 8101 not supported yet\n"},
        // The server's text reaches the log without control bytes.
        {"CRC with control bytes", request(good_hex, -1, "\r\x1b\x07" "A"), LOG_WARNING,
         "MSG_REQ: CRC mismatch: ???A != " + crc16_hex(good_hex) + "\n"},
        {"function with a line end", request_of_air(air(record(head("81\n01")))), LOG_WARNING,
         "MSG_REQ: FUNC code 81?01 not supported yet\n"},
        {"command with a line end", request_of_air(air(record(head("8301"), "@1\r1" + E + "1"))), LOG_WARNING,
         "MSG_REQ: command '1?1' not supported yet\n"},
    };
    // Every refusal returns 1, leaves immediate false, logs exactly one line and is answered with
    // MN.
    for (const auto &c : cases) {
        log.lines.clear();
        immediate = false;
        EXPECT_EQ(check_server_request(c.text, ID, immediate, interval), 1) << c.name;
        EXPECT_FALSE(immediate) << c.name;
        ASSERT_EQ(log.lines.size(), 1u) << c.name;
        EXPECT_EQ(log.lines[0].first, c.priority) << c.name;
        EXPECT_EQ(log.lines[0].second, c.log) << c.name;
        EXPECT_EQ(request_answer(c.text, 1).substr(0, 5), H + "MN") << c.name;
    }
    // No refused case changed the interval, so it is still the fixture's 10.
    EXPECT_EQ(interval, 10);
}

TEST_F(requests, garbage_never_crashes)
{
    // Truncated heads, a length of FFFFFFFF, a signed length, an empty UUID and 64 KiB of 'M' all
    // give result 1, and each answer stays within 1023 bytes.
    const std::string texts[] = {"MS", H + "MS", "MS@", H + "MS@@@@", H + "MSFFFFFFFF,x,0@", "MS-0000001@A",
                                 H + "MS00000000,,0@0000", std::string(65536, 'M')};
    for (const auto &t : texts) {
        EXPECT_EQ(check_server_request(t, ID, immediate, interval), 1);
        EXPECT_LE(request_answer(t, 1).size(), 1023u);
    }
}
