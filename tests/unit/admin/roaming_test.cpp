// "roamingon", "roamingoff", "roamingstatus": the roaming flags of the two modems, picked
// by number, with the records taken the other way round when modem1 sits in slot 1.
#include "admin_fixture.h"

#include "modem/modem_types.h"

#include <unistd.h>

#include <string>

namespace {

// One row of the roaming table: the command sent, where modem1 sits, both flags before, the exact
// reply and both flags after.
struct roaming_case {
    const char *line;
    int modem1_slot;
    bool modem1_off, modem2_off; // flags before
    const char *reply;
    bool modem1_after, modem2_after;
};

// Slot 1 for modem1 swaps the order only in that case; slot 2 keeps the normal order. Numbers
// outside 1 and 2, even one too large for any integer type, give an empty field for each modem,
// ",\n". A word that is no number ("x") gives both. "roamingoff 5" changes no flag, and "roamingon
// 1 2" changes only modem 1.
const roaming_case cases[] = {
    // Status: 1 the first, 2 the second, anything else both.
    {"roamingstatus 2", 0, false, false, "enabled\n", false, false},
    {"roamingstatus 1", 0, true, false, "disabled\n", true, false},
    {"roamingstatus 2", 0, true, false, "enabled\n", true, false},
    {"roamingstatus", 0, true, false, "disabled,enabled\n", true, false},
    {"roamingstatus 0", 0, false, true, "enabled,disabled\n", false, true},
    {"roamingstatus 3", 0, true, true, ",\n", true, true},
    {"roamingstatus -1", 0, true, true, ",\n", true, true},
    {"roamingstatus x", 0, true, false, "disabled,enabled\n", true, false},
    {"roamingstatus 99999999999999999999", 0, true, true, ",\n", true, true},
    // modem1 in slot 1: the first is modem2.
    {"roamingstatus 1", 1, true, false, "enabled\n", true, false},
    {"roamingstatus 2", 1, true, false, "disabled\n", true, false},
    {"roamingstatus", 1, true, false, "enabled,disabled\n", true, false},
    {"roamingstatus", 2, true, false, "disabled,enabled\n", true, false},
    // Setting the flags.
    {"roamingoff", 0, false, false, "disable roaming\n", true, true},
    {"roamingoff 1", 0, false, false, "disable roaming\n", true, false},
    {"roamingoff 2", 0, false, false, "disable roaming\n", false, true},
    {"roamingoff 1", 1, false, false, "disable roaming\n", false, true},
    {"roamingoff 5", 0, false, false, "disable roaming\n", false, false},
    {"roamingon", 0, true, true, "enable roaming\n", false, false},
    {"roamingon 2", 0, true, true, "enable roaming\n", true, false},
    {"roamingon 2", 1, true, true, "enable roaming\n", false, true},
    {"roamingon 1 2", 0, true, true, "enable roaming\n", false, true},
};

TEST_F(admin_test, roaming_commands_pick_the_modems_and_reply_exactly)
{
    for (const roaming_case &c : cases) {
        SCOPED_TRACE(std::string(c.line) + " with modem1 in slot " + std::to_string(c.modem1_slot));
        modem_record &modem1 = ctx->modems[0];
        modem_record &modem2 = ctx->modems[1];
        modem1.slot = c.modem1_slot;
        // modem2 takes slot 0 only when modem1 is in slot 1, so the two records never share a
        // slot.
        modem2.slot = c.modem1_slot == 1 ? 0 : 1;
        modem1.disable_roaming = c.modem1_off;
        modem2.disable_roaming = c.modem2_off;
        const int client = connect_client();
        // The line end is sent, unlike in the gptxt tests, so each command here is one full line.
        send(client, std::string(c.line) + "\n");
        tick();
        EXPECT_EQ(received(client), c.reply);
        // Every expected reply stays at 19 bytes or fewer; "disabled,enabled\n" is 17.
        EXPECT_LE(std::string(c.reply).size(), 19u);
        EXPECT_EQ(modem1.disable_roaming, c.modem1_after);
        EXPECT_EQ(modem2.disable_roaming, c.modem2_after);
        close(client);
        // Draining after the close lets the daemon read end of stream and drop the connection
        // before the next row connects.
        settle();
    }
}

} // namespace
