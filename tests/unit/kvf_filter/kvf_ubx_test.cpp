// The UBX name table, the translation of names to frame prefixes, and the odometer store.
#include "kvf_fixture.h"

#include "kvf_filter.h"

#include "strtools.h"

#include <climits>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

// Writes the table text under the test temporary directory in binary mode, so CR LF bytes reach
// the file as given; writing the same name again replaces the earlier content.
std::string write_table(const std::string &name, const std::string &text)
{
    const std::string path = ::testing::TempDir() + "kvf_" + name + ".txt";
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// One table file, a name to translate and the bytes expected, with a description that becomes the
// test name.
struct table_case {
    const char *what;
    std::string file;
    std::string name; // translated with ubx_to_str
    std::string expected;
};

class kvf_table : public kvf_test, public ::testing::WithParamInterface<table_case> {};

TEST_P(kvf_table, translates_names)
{
    const table_case &c = GetParam();
    // The file name joins the random seed with the address of the parameter, which differs for
    // each case, so no two cases share a file.
    const kvf_ubx table(write_table(std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(&c)),
                                    c.file));
    // Hex dumps are compared so that a failure prints readable bytes.
    EXPECT_EQ(hexdump(table.ubx_to_str(c.name)), hexdump(c.expected));
}

// The two sync bytes that open every translation, even when nothing else is found.
const std::string b5 = "\xb5\x62";

// A header needs exactly a name and a number split on blanks, and an id line exactly two fields
// split on =. A number 0 or an unknown name adds no byte, so the prefix can end early. Where the
// closing bracket is missing, the last character of the line is dropped instead, so 0x01 becomes
// 0x0, which is 0.
const table_case table_cases[] = {
    {"class and id", "[NAV 0x01]\nODO=0x09\nPOSLLH=0x02\n", "UBX-NAV-ODO", b5 + "\x01\x09"},
    {"class only", "[NAV 0x01]\nODO=0x09\n", "UBX-NAV", b5 + "\x01"},
    {"no parts after UBX", "[NAV 0x01]\n", "UBX", b5},
    {"names ignore case", "[Nav 0x01]\nOdo=0x09\n", "UBX-nAV-oDO", b5 + "\x01\x09"},
    {"decimal numbers", "[MON 10]\nVER=4\n", "UBX-MON-VER", b5 + "\x0a\x04"},
    {"upper-case hex prefix", "[ESF 0X10]\nALG=0X14\n", "UBX-ESF-ALG", b5 + "\x10\x14"},
    {"blanks around fields", "[ NAV 0x01 ]\n ODO = 0x09 \n", "UBX-NAV-ODO", b5 + "\x01\x09"},
    {"two blanks make an empty third field", "[NAV  0x01]\nODO=0x09\n", "UBX-NAV-ODO", b5},
    {"header with trailing blanks", "[NAV 0x01]  \nODO=0x09\n", "UBX-NAV-ODO", b5 + "\x01\x09"},
    {"missing bracket, blank last", "[NAV 0x01 \nODO=0x09\n", "UBX-NAV-ODO", b5 + "\x01\x09"},
    {"missing bracket drops a digit", "[NAV 0x01\nODO=0x09\n", "UBX-NAV-ODO", b5 + "\x09"},
    {"one-field header is ignored", "[NAV 0x01]\n[ESF]\nODO=0x09\n", "UBX-NAV-ODO", b5 + "\x01\x09"},
    {"three-field header is ignored", "[NAV 1 2]\nODO=9\n", "UBX-NAV-ODO", b5},
    {"first class definition wins", "[NAV 0x01]\n[NAV 0x02]\nODO=9\n", "UBX-NAV-ODO", b5 + "\x01\x09"},
    {"first id definition wins", "[NAV 0x01]\nODO=0x09\nodo=0x0a\n", "UBX-NAV-ODO", b5 + "\x01\x09"},
    {"ids before any class are ignored", "ODO=9\n[NAV 1]\n", "UBX-NAV-ODO", b5 + "\x01"},
    {"id lines need exactly two fields", "[NAV 1]\nODO=9=10\nPVT\n", "UBX-NAV-ODO", b5 + "\x01"},
    {"comments, empty lines, CR LF", "# table\r\n\r\n[NAV 0x01]\r\n#ODO=1\r\nODO=0x09\r\n", "UBX-NAV-ODO",
     b5 + "\x01\x09"},
    {"class number 0 gives no byte", "[NAV 0x00]\nODO=0x09\n", "UBX-NAV-ODO", b5 + "\x09"},
    {"id number 0 gives no byte", "[ACK 0x05]\nNAK=0x00\n", "UBX-ACK-NAK", b5 + "\x05"},
    {"unknown names give no byte", "[NAV 0x01]\n", "UBX-FOO-ODO", b5},
    {"numbers need no table", "", "UBX-0x01-0x09", b5 + "\x01\x09"},
    {"only the low byte of a number", "", "UBX-0x101-0x0209", b5 + "\x01\x09"},
    {"hex id within a named class", "[NAV 1]\n", "UBX-NAV-0x35", b5 + "\x01\x35"},
    {"the first part is not looked at", "[NAV 1]\nODO=9\n", "XYZ-NAV-ODO", b5 + "\x01\x09"},
};

// Turns each description into the test name by replacing every character that is not a letter or
// digit with an underscore, as test names allow no blanks.
INSTANTIATE_TEST_SUITE_P(files, kvf_table, ::testing::ValuesIn(table_cases),
                         [](const ::testing::TestParamInfo<table_case> &info) {
                             std::string name;
                             for (const char *p = info.param.what; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST_F(kvf_test, a_missing_or_unreadable_table_loads_nothing)
{
    // A path that does not exist and a path naming a directory both give an empty table, leaving
    // only the sync bytes.
    for (const std::string &path : {std::string("/nonexistent/ubx.txt"), ::testing::TempDir()}) {
        const kvf_ubx table(path);
        EXPECT_EQ(table.ubx_to_str("UBX-NAV-ODO"), "\xb5\x62") << path;
    }
    // A rule then matches every UBX frame.
    kvf_ubx_use_table("/nonexistent/ubx.txt");
    // The rule's pattern is then just the sync bytes, so it catches a frame of any class, here one
    // of class 0x0a.
    kvf_config("G;UBX-NAV-ODO=0");
    EXPECT_STREQ(kvf_getrules("G", 0), "Chain: G, Profile: 0, Rules: 1\n<b5><62>=0,0\n");
    EXPECT_EQ(kvf_filter("\xb5\x62\x0a\x04", 4, "G"), 0);
}

TEST_F(kvf_test, the_table_is_read_once_on_the_first_ubx_name)
{
    // The path is only remembered; the file is read at the first rule with a UBX name. So the
    // second content counts and the third is never read: ODO gets class 0x02 and id 0x0a, and PVT
    // gets id 0x07.
    const std::string path = write_table("once", "[NAV 0x01]\nODO=0x09\n");
    kvf_ubx_use_table(path);
    kvf_config("G;$GPRMC=1");
    write_table("once", "[NAV 0x02]\nODO=0x0a\nPVT=0x07\n"); // not read yet: no UBX name so far
    kvf_config("G;UBX-NAV-ODO=1");
    write_table("once", "[NAV 0x03]\nPVT=0x07\n");
    kvf_config("G;UBX-NAV-PVT=1");
    EXPECT_STREQ(kvf_getrules("G", 0), "Chain: G, Profile: 0, Rules: 3\n$GPRMC=1,0\n<b5><62><2><a>=1,0\n"
                                       "<b5><62><2><7>=1,0\n");
}

TEST_F(kvf_test, shipped_table_holds_the_messages_the_daemon_uses)
{
    // Each listed name is checked for its class and id bytes in the table file named by
    // KVF_SHIPPED_TABLE.
    const kvf_ubx table(KVF_SHIPPED_TABLE);
    const std::vector<std::pair<std::string, std::string>> names = {
        {"UBX-NAV-ODO", "\x01\x09"},      {"UBX-NAV-EKFSTATUS", "\x01\x40"}, {"UBX-ACK-ACK", "\x05\x01"},
        {"UBX-CFG-MSG", "\x06\x01"},      {"UBX-CFG-RST", "\x06\x04"},       {"UBX-CFG-CFG", "\x06\x09"},
        {"UBX-CFG-EKF", "\x06\x12"},      {"UBX-CFG-ODO", "\x06\x1e"},       {"UBX-MON-VER", "\x0a\x04"},
        {"UBX-AID-ALP", "\x0b\x50"},      {"UBX-ESF-MEAS", "\x10\x02"},      {"UBX-ESF-STATUS", "\x10\x10"},
        {"UBX-ESF-RESETALG", "\x10\x13"}, {"UBX-ESF-ALG", "\x10\x14"},
    };
    for (const auto &[name, class_id] : names)
        EXPECT_EQ(hexdump(table.ubx_to_str(name)), hexdump("\xb5\x62" + class_id)) << name;
    // Numbered 0: the prefix stops at the class.
    EXPECT_EQ(table.ubx_to_str("UBX-ACK-NAK"), "\xb5\x62\x05");
    EXPECT_EQ(table.ubx_to_str("UBX-CFG-PRT"), "\xb5\x62\x06");
}

// An empty class or id is not checked; names are looked up regardless of case and numbers are read
// directly. An unknown id reads as 0, and so does a byte beyond the message, which is why the
// two-byte message matches class ZERO.
TEST_F(kvf_test, is_ubx_checks_sync_class_and_id)
{
    const kvf_ubx table(write_table("is_ubx", "[NAV 0x01]\nODO=0x09\n[ZERO 0]\n"));
    const std::string odo = bytes({0xb5, 0x62, 0x01, 0x09, 0x14, 0x00});
    struct {
        std::string message, cls, id;
        bool expected;
    } const cases[] = {
        {odo, "", "", true},
        {odo, "NAV", "", true},
        {odo, "nav", "odo", true},
        {odo, "NAV", "PVT", false}, // unknown id reads as 0
        {odo, "0x01", "0x09", true},
        {odo, "MON", "", false},
        {"$GPRMC", "", "", false},
        {bytes({0xb5}), "", "", false},
        {bytes({0xb5, 0x62}), "ZERO", "", true}, // past the end reads 0, like class number 0
        {bytes({0xb5, 0x62}), "NAV", "", false},
        {"", "", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(table.is_ubx(c.message, c.cls, c.id), c.expected)
            << hexdump(c.message) << "/" << c.cls << "/" << c.id;
    EXPECT_EQ(table.get_class("NAV"), "\x01");
    // Number 0 gives an empty string rather than a zero byte, and an unknown class gives an empty
    // id.
    EXPECT_EQ(table.get_class("0x00"), "");
    EXPECT_EQ(table.get_id("NAV", "ODO"), "\x09");
    EXPECT_EQ(table.get_id("NOCLASS", "ODO"), "");
}

TEST_F(kvf_test, odometer_reads_back_as_signed)
{
    // The setter takes unsigned values and the getters give them back as int: 0xffffffff reads as
    // -1 and 0x80000000 as INT_MIN.
    kvf_odoset(0xffffffffu, 0x80000000u);
    EXPECT_EQ(kvf_odo::get_distance(), -1);
    EXPECT_EQ(kvf_odo::get_total(), INT_MIN);
    // what the rules read is what the exported setter stored, through the one instance
    kvf_odo::instance().set_2(42, 4242);
    EXPECT_EQ(kvf_odo::get_distance(), 42);
    EXPECT_EQ(kvf_odo::get_total(), 4242);
    kvf_odoset(7, 8);
    EXPECT_EQ(kvf_odo::instance().get_distance_2(), 7);
    EXPECT_EQ(kvf_odo::instance().get_total_2(), 8);
}

TEST_F(kvf_test, distance_rule_across_the_signed_wrap_of_the_odometer)
{
    // The odometer passes 2^31 between readings; the rule still measures 80 m and then 112 m from
    // the pass at 0x7fffffc0, so the distance survives the sign change.
    kvf_config("G;A=0,100");
    kvf_odoset(0x7fffffc0u, 0); // just below 2^31 m
    ASSERT_EQ(kvf_filter("A", 1, "G"), 1);
    kvf_odoset(0x80000010u, 0); // 80 m further, now negative as int
    EXPECT_EQ(kvf_filter("A", 1, "G"), 0);
    kvf_odoset(0x80000030u, 0); // 112 m further
    EXPECT_EQ(kvf_filter("A", 1, "G"), 1);
}

} // namespace
