// $GPTXT sentences: exact bytes, including the checksum, as NMEA readers check them.
#include "admin_fixture.h"

#include "gps/gptxt.h"

#include <string>

namespace {

struct sentence_case {
    std::string content, sentence;
};

// Checksums worked out by hand from the NMEA rule (XOR of the bytes between "$" and
// "*"), with hexadecimal letters among them to show they come out in lower case.
const sentence_case sentences[] = {
    {"HELLO", "$GPTXT,HELLO*21\r\n"},
    {"ignit", "$GPTXT,ignit*1e\r\n"},
    {"LIGHT", "$GPTXT,LIGHT*3d\r\n"},
    {"gears", "$GPTXT,gears*01\r\n"}, // a leading zero
    {"CAN,speed,50.5km/h", "$GPTXT,CAN,speed,50.5km/h*17\r\n"},
    {"", "$GPTXT,*63\r\n"},
};

TEST(gptxt, sentence_is_content_checksum_and_line_end)
{
    for (const sentence_case &c : sentences)
        EXPECT_EQ(gpio_gptxt_get_string(c.content), c.sentence) << c.content;
}

// Bytes that would end the sentence, start another or fake its checksum become "?", one
// for one; everything else (commas between fields included) stays as it is.
const sentence_case hostile[] = {
    {"CAN,vin,X\r$GPRMC,1", "CAN,vin,X??GPRMC,1"},
    {"CAN,vin,X\nadd_connection", "CAN,vin,X?add_connection"},
    {std::string("a\0b", 3), "a?b"},
    {"\x01\x1f\x7f \x20~", "??? \x20~"},
    {"!AIVDM*4f$", "?AIVDM?4f?"},
    {"\t\x1b[2J", "??[2J"},
    {"\xb0" "C,caf\xc3\xa9", "\xb0" "C,caf\xc3\xa9"}, // bytes above ASCII are no NMEA syntax
    {"CAN,speed,50.5km/h", "CAN,speed,50.5km/h"},
};

TEST(gptxt, reserved_and_control_bytes_become_harmless)
{
    for (const sentence_case &c : hostile) {
        std::string text = c.content;
        gpio_gptxt_make_safe(text);
        EXPECT_EQ(text, c.sentence) << c.content;
        // The built sentence: one "$" at the front, one "*" before the checksum, one line
        // end at its end, and the checksum over what is really sent.
        const std::string sentence = gpio_gptxt_get_string(c.content);
        const std::string body = "GPTXT," + c.sentence;
        EXPECT_EQ(sentence, "$" + body + "*" + gpio_gptxt_checksum(body) + "\r\n") << c.content;
    }
}

TEST_F(admin_test, gptxt_queues_its_text_as_one_sentence)
{
    give_gps_queue();
    const int client = connect_client();
    send(client, "gptxt CAN,speed,50.5km/h"); // as busvard writes it: no line end
    tick();
    EXPECT_EQ(queued(), std::vector<std::string>{"$GPTXT,CAN,speed,50.5km/h*17\r\n"});
    EXPECT_EQ(received(client), "") << "gptxt never replies";
    close(client);
}

TEST_F(admin_test, gptxt_with_a_line_end_inside_queues_one_sentence)
{
    give_gps_queue();
    const int client = connect_client();
    send(client, "gptxt CAN,vin,X\r$GPRMC,081836,A,3751.65,S,14507.36,E,000.0,360.0,130998,011.3,E*62");
    tick();
    const std::string body = "GPTXT,CAN,vin,X??GPRMC,081836,A,3751.65,S,14507.36,E,000.0,360.0,130998,011."; // 70
    EXPECT_EQ(queued(), std::vector<std::string>{"$" + body + "*" + gpio_gptxt_checksum(body) + "\r\n"});
    close(client);
}

TEST_F(admin_test, gptxt_text_is_cut_to_70_characters)
{
    give_gps_queue();
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += static_cast<char>('a' + i % 26);
    gpio_gptxt_inject(&ctx->gps, text);
    EXPECT_EQ(queued(), std::vector<std::string>{"$GPTXT," + text.substr(0, 70) + "*70\r\n"});
}

TEST_F(admin_test, gptxt_without_text_or_without_receiver_queues_nothing)
{
    const int client = connect_client();
    send(client, "gptxt Track"); // the receiver never opened: there is no queue
    tick();
    give_gps_queue();
    send(client, "gptxt");
    send(client, "gptxt   \r\n");
    tick();
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(captured_log().empty());
    close(client);
}

} // namespace
