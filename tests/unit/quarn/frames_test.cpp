// The client's texts on the wire, byte for byte.
#include "frames.h"
#include "position.h"

#include <gtest/gtest.h>

namespace {
// H is the head that starts every frame; the expected frames below are written as H followed by
// their text.
const std::string H = "\xA3\xA3.";
}

TEST(frames, head_is_two_a3_bytes_and_a_full_stop)
{
    // The explicit length 3 keeps the bytes exact, with the full stop written as \x2E.
    EXPECT_EQ(vesko_head, std::string("\xA3\xA3\x2E", 3));
}

TEST(frames, init_carries_id_and_its_sha256)
{
    // The init frame is "IR0IDENT=" and the id, then ",ID=" and a digest of the id, closed by "@".
    EXPECT_EQ(init_message("123"),
              H + "IR0IDENT=123,ID=a665a45920422f9d417e4867efdc4fb8a04a1f3fff1fa07e998e86f7f7a27ae3@");
}

TEST(frames, login_hashes_password_followed_by_nonce_and_appends_the_nonce)
{
    const std::string nonce = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // PW holds a digest of the password followed by the nonce, and the nonce itself then follows
    // in clear before the closing "@".
    EXPECT_EQ(login_message("123", "tom", "secret", nonce),
              H + "LR0IDENT=123,NAME=tom,PW=5a7c243da17c3ca49cee7a642105163a5318e71875e74450c9ed0dffb4cc47cf" +
                  nonce + "@");
}

TEST(frames, login_without_nonce_still_hashes_the_password)
{
    // An empty password and nonce still produce a digest, taken over empty input.
    EXPECT_EQ(login_message("1", "", "", ""),
              H + "LR0IDENT=1,NAME=,PW=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855@");
}

// A keep-alive is the head and "AR0" only, with no "@" terminator.
TEST(frames, keep_alive) { EXPECT_EQ(keepalive_message(), H + "AR0"); }

TEST(frames, air_message_header_record_and_crc)
{
    const std::string record = "\x02" "ABC" "\x03";
    // After H come "2" and the first argument as two upper-case hex digits (255 gives "FF", 10
    // gives "0A"). Then come the record length 5 as "0005", the offset "0000", the total "0005",
    // the record and four CRC characters.
    EXPECT_EQ(air_message(255, record), H + "2FF000500000005" + record + "D9BC");
    EXPECT_EQ(air_message(0, record).substr(3, 3), "200");
    EXPECT_EQ(air_message(10, record).substr(3, 3), "20A");
}

TEST(frames, ms_message_wraps_the_air_message_as_upper_case_hex)
{
    const std::string air = air_message(255, "\x02" "ABC" "\x03");
    // The length field is eight hex digits of the hex text's size: the air message is 3 + 15 + 5 +
    // 4 = 27 bytes, which makes 54 hex characters, or 0x36. The UUID and ",0@" follow, then the
    // hex text and four CRC characters.
    EXPECT_EQ(ms_message("0F1E2D3C-0000-4000-8000-000000000000", air),
              H + "MS00000036,0F1E2D3C-0000-4000-8000-000000000000,0@" +
                  "A3A32E324646303030353030303030303035024142430344394243" + "7424");
}

TEST(frames, air_message_is_cut_at1023_bytes)
{
    const std::string record(2000, 'x');
    const std::string air = air_message(1, record);
    // The header still declares 2000 (0x07D0) for both length and total, but the whole frame is
    // cut to 1023 bytes.
    EXPECT_EQ(air.size(), 1023u);
    EXPECT_EQ(air.substr(0, 18), H + "201" "07D0" "0000" "07D0");
}

TEST(position_record, fields_in_order_between_stx_and_etx)
{
    position_values v;
    v.c1 = 47285390;
    v.c2 = -8543210;
    v.speed = 19446;
    v.course = 54;
    v.no_fix = 0;
    v.fix_class = 3;
    const std::string e = "\x04";
    // The record is STX, then the id and the fields, each followed by \x04: "8101", "1", the time,
    // then "@" with no separator, c1, c2, speed, course, no_fix, fix_class, the time again and the
    // last argument, then ETX.
    EXPECT_EQ(position_record("IMEI1", 1700000000, v, 1),
              "\x02" "IMEI1" + e + "8101" + e + "1" + e + "1700000000" + "@" + "47285390" + e + "-8543210" + e +
                  "19446" + e + "54" + e + "0" + e + "3" + e + "1700000000" + e + "1" + e + "\x03");
    const std::string asked = position_record("IMEI1", 5, v, 0);
    // A last argument of 0 shows as "0" before the final separator and ETX.
    EXPECT_EQ(asked.substr(asked.size() - 3), "0" + e + "\x03");
}

TEST(position_record, cut_at1023_bytes)
{
    // A 1500-byte id pushes the record past its cap, so it is cut to 1023 bytes and the closing
    // ETX is lost.
    EXPECT_EQ(position_record(std::string(1500, 'i'), 1, position_values{}, 1).size(), 1023u);
}
