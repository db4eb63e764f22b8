// Periodic GPTXT items and command output as sentences.
#include "inband_fixture.h"

#include "config/action.h"
#include "gps/gptxt.h"
#include "gps/gptxt_items.h"

#include <string>
#include <vector>

namespace {

using texts = std::vector<std::string>;

// Repeats "0123456789" up to n characters, so the position of each piece is visible. digits(12) is
// "012345678901".
std::string digits(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += static_cast<char>('0' + i % 10);
    return s;
}

// The first piece of a line is up to 70 characters, and each further piece is "CONT," plus up to
// 65 more, so no piece passes 70. A 150-character line gives 70, CONT+65, CONT+15. A line end at
// the very end yields a last empty piece, while output without one does not, and empty output
// gives a single empty piece.
TEST(gptxt_output, lines_are_cut_into_pieces_of_70_with_cont_and_a_last_text)
{
    const std::string line150 = digits(150);
    const struct {
        std::string output;
        texts pieces;
    } cases[] = {
        {line150 + "\n", {line150.substr(0, 70), "CONT," + line150.substr(70, 65), "CONT," + line150.substr(135), ""}},
        {digits(70) + "\n", {digits(70), ""}},
        {digits(71) + "\n", {digits(70), "CONT," + digits(71).substr(70), ""}},
        {"", {""}},
        {"one\ntwo\n", {"one", "two", ""}},
        {"one\n\nthree", {"one", "", "three"}},
        {"no line end", {"no line end"}},
        {line150, {line150.substr(0, 70), "CONT," + line150.substr(70, 65), "CONT," + line150.substr(135)}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gpio_gptxt_output_pieces(c.output), c.pieces) << c.output;
}

// A scan line needs five tab-separated fields and a ':' in the first. It becomes
// "WLAN,ssid,bssid,freq,signal", with a tab inside the SSID kept. A signal of 200 comes out as -56
// (200 - 256), while 127 is kept.
TEST(gptxt_wlan, scan_result_lines_become_wlan_texts)
{
    const std::string ssid45 = "a-very-long-network-name-of-forty-five-chars!";
    ASSERT_EQ(ssid45.size(), 45u);
    const struct {
        std::string line, text;
    } cases[] = {
        {"00:1a:2b:3c:4d:5e\t2412\t-45\t[WPA2-PSK-CCMP][ESS]\tHomeNet", "WLAN,HomeNet,00:1a:2b:3c:4d:5e,2412,-45"},
        {"00:1a:2b:3c:4d:5e\t5180\t-71\t[ESS]\tCafe, Bar & Grill", "WLAN,Cafe, Bar & Grill,00:1a:2b:3c:4d:5e,5180,-71"},
        {"00:1a:2b:3c:4d:5e\t2437\t200\t[ESS]\tOld", "WLAN,Old,00:1a:2b:3c:4d:5e,2437,-56"},
        {"00:1a:2b:3c:4d:5e\t2437\t127\t[ESS]\tEdge", "WLAN,Edge,00:1a:2b:3c:4d:5e,2437,127"},
        {"00:1a:2b:3c:4d:5e\t2462\t-60\t[ESS]\tTab\there", "WLAN,Tab\there,00:1a:2b:3c:4d:5e,2462,-60"},
        // SSID cut to 39, then the whole text to 69: the signal loses its digits.
        {"00:1a:2b:3c:4d:5e\t2462\t-60\t[ESS]\t" + ssid45,
         "WLAN," + ssid45.substr(0, 39) + ",00:1a:2b:3c:4d:5e,2462,-"},
        {"00:1a:2b:3c:4d:5e\t2462\t-60\t[ESS]\t", "WLAN,,00:1a:2b:3c:4d:5e,2462,-60"},
        // Not an access point: the header, too few fields, no ":" at all.
        {"bssid / frequency / signal level / flags / ssid", ""},
        {"00:1a:2b:3c:4d:5e\t2412\t-45\t[ESS]", ""},
        {"001a2b3c4d5e\t2412\t-45\t[ESS]\tNoColon", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gpio_gptxt_wlan_text(c.line), c.text) << c.line;
    // A BSSID field longer than 19 characters and a long SSID still give at most 69.
    const std::string text =
        gpio_gptxt_wlan_text(std::string(40, ':') + "\t-2147483648\t-2147483648\t[ESS]\t" + ssid45);
    EXPECT_EQ(text.size(), 69u);
    EXPECT_EQ(text.substr(0, 5 + 39 + 1 + 19 + 1), "WLAN," + ssid45.substr(0, 39) + "," + std::string(19, ':') + ",");
}

TEST_F(inband_test, command_output_becomes_sentences_once_the_command_has_ended)
{
    // printf pads 0 to 150 zeros and a newline. That gives three pieces and, for the trailing line
    // end, an empty "$GPTXT,*63" sentence, which makes four.
    ASSERT_EQ(gpio_gptxt_run_command(&gps, "printf '%0150d\\n' 0", 1), 0);
    ASSERT_TRUE(settle_until([this] { return queued().size() == 4; }));
    const std::string zeros(150, '0');
    EXPECT_EQ(queued(), (texts{gpio_gptxt_get_string(zeros.substr(0, 70)),
                               gpio_gptxt_get_string("CONT," + zeros.substr(0, 65)),
                               gpio_gptxt_get_string("CONT," + zeros.substr(0, 15)), "$GPTXT,*63\r\n"}));
}

TEST_F(inband_test, command_output_cannot_forge_sentences)
{
    // The CR, '$', '*', '!' and ESC in the output each become '?', so no piece can start or end a
    // sentence of its own. The newline splits the output in two, and since there is no final line
    // end no empty sentence follows.
    ASSERT_EQ(gpio_gptxt_run_command(&gps, "printf 'ok\\r$GPRMC,1*00\\r\\n!AIVDM\\033[2J'", 1), 0);
    ASSERT_TRUE(settle_until([this] { return queued().size() == 2; }));
    EXPECT_EQ(queued(), (texts{gpio_gptxt_get_string("ok??GPRMC,1?00?"), gpio_gptxt_get_string("?AIVDM?[2J")}));
    // The checksum covers the text between '$' and '*'.
    EXPECT_EQ(queued()[0], "$GPTXT,ok??GPRMC,1?00?*" + gpio_gptxt_checksum("GPTXT,ok??GPRMC,1?00?") + "\r\n");
}

TEST_F(inband_test, io_sentence_lists_ignition_reset_button_and_inputs)
{
    // The sentence lists ignition first, then the reset button, then each input in order, which
    // gives "IO,0,1,1,0,1".
    ctx->ignition.level = 0;
    ctx->reset_button.level = 1;
    for (unsigned char level : {1, 0, 1}) {
        ctx->inputs.emplace_back();
        ctx->inputs.back().level = level;
    }
    gpio_gptxt_gpi(&gps);
    EXPECT_EQ(queued(), texts{"$GPTXT,IO,0,1,1,0,1*" + gpio_gptxt_checksum("GPTXT,IO,0,1,1,0,1") + "\r\n"});

    // Many inputs: the sentence stops before its text would pass 120 characters.
    clear_queue();
    // resize keeps the three levels already set and adds 97 more.
    ctx->inputs.resize(100);
    gpio_gptxt_gpi(&gps);
    ASSERT_EQ(queued().size(), 1u);
    const std::string sentence = queued()[0];
    const std::string text = sentence.substr(0, sentence.find('*'));
    EXPECT_LE(text.size(), 120u);
    EXPECT_GT(text.size(), 117u);
    EXPECT_EQ(text.substr(0, 20), "$GPTXT,IO,0,1,1,0,1,");
}

TEST_F(inband_test, io_sentence_without_a_daemon_context_is_an_error)
{
    // Without the parent context there are no levels to report. The call logs an error once and
    // queues nothing.
    gps.parent = nullptr;
    gpio_gptxt_gpi(&gps);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(count_log(LOG_ERR, "GPS: parent not set\n"), 1);
}

TEST_F(inband_test, periodic_items_run_at_their_interval)
{
    // An item is "interval,action". Here GPI runs every third tick and every tick.
    gpio_list_insert(gps.gptxt_items, gpio_read_action("3,GPI"));
    gpio_list_insert(gps.gptxt_items, gpio_read_action("1,GPI"));
    // Indexed by second from 1 to 6; slot 0 is unused.
    int seen[7] = {};
    for (int second = 1; second <= 6; ++second) {
        clear_queue();
        gpio_gptxt_tick(ctx.get());
        seen[second] = static_cast<int>(queued().size());
    }
    // Every second the 1 s item, every third second the 3 s item as well.
    EXPECT_EQ((std::vector<int>(seen + 1, seen + 7)), (std::vector<int>{1, 1, 2, 1, 1, 2}));
}

TEST_F(inband_test, a_periodic_command_item_puts_its_output_into_the_stream)
{
    gpio_list_insert(gps.gptxt_items, gpio_read_action("2,echo hello; echo world"));
    gpio_gptxt_tick(ctx.get());
    // The first tick does not run the 2-second item. Settling with an always-true predicate just
    // lets the loop run before checking that nothing was queued.
    ASSERT_TRUE(settle_until([] { return true; }));
    EXPECT_TRUE(queued().empty());
    gpio_gptxt_tick(ctx.get());
    // Two output lines plus the empty sentence for the final line end give three.
    ASSERT_TRUE(settle_until([this] { return queued().size() == 3; }));
    EXPECT_EQ(queued(), (texts{gpio_gptxt_get_string("hello"), gpio_gptxt_get_string("world"), "$GPTXT,*63\r\n"}));
}

} // namespace
