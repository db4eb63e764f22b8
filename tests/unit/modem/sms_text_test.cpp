// What a text message can make of a command line, and how senders and words are read.
#include "modem/sms_text.h"
#include "read_to_end.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// One row of the sender table: the raw sender, whether the as_text reading is asked for, and the
// string expected back.
struct sender_case {
    const char *sender;
    bool as_text;
    const char *expected;
};

TEST(sms_sender, normalised_by_form)
{
    // With as_text, a digits-only sender is read as character codes in groups of two digits, or
    // three when a group starts with 1. For example, "7765" splits into 77 and 65. Without
    // as_text, a sender that is not a kept number has each character written out as its decimal
    // code.
    const sender_case cases[] = {
        {"+41791234567", false, "+41791234567"},   // international form is kept
        {"+41791234567", true, "+41791234567"},
        {"0791234567", false, "0791234567"},       // digits only: kept without as_text
        {"Bank", false, "6697110107"},             // names become character codes
        {"+4917612345678", false, "4352574955544950515253545556"}, // not 11 digits after "+"
        {"7765", true, "MA"},                      // two-digit groups
        {"104101108108111", true, "hello"},        // three digits when the group starts with 1
        {"Bank", true, "Bank"},                    // not digits only: kept
        {"6600", true, "B"},                       // code 0 ends the text
        {"6610", true, "B?"},                      // a short last group is no line end
        {"660913", true, "B??"},                   // nor a tab or a carriage return
        {"66127", true, "B?"},                     // nor DEL
        {"", false, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gpio_sms_normalise_sender(c.sender, c.as_text), c.expected) << c.sender << " " << c.as_text;
}

TEST(sms_sender, lengths_are_bounded)
{
    // Eighty sevens make forty groups of "77", each an 'M', but no more than 31 characters come
    // back.
    EXPECT_EQ(gpio_sms_normalise_sender(std::string(80, '7') , true), std::string(31, 'M'));
    // "z" is 122: three digits each; the encoding stops once 60 digits are written
    EXPECT_EQ(gpio_sms_normalise_sender(std::string(40, 'z'), false).size(), 60u);
    // "A" is 65, two digits each, so thirty letters give exactly the 60 digits.
    EXPECT_EQ(gpio_sms_normalise_sender(std::string(40, 'A'), false).size(), 60u);
    // The limit is checked only after a whole code is written. "A" gives 2 digits and nineteen z's
    // bring the count to 59, still under 60. So one more z is written, and the total is 2 + 20 × 3
    // = 62.
    EXPECT_EQ(gpio_sms_normalise_sender("A" + std::string(40, 'z'), false).size(), 62u);
}

TEST(sms_words, prefix_of_the_underscored_text)
{
    // Each row pairs a configured word with a message text. The text goes through
    // gpio_sms_underscored before matching, so an '_' in the word matches a blank or a tab. A '%'
    // accepts whatever follows, letters are compared case by case, and a text shorter than the
    // word does not match.
    struct {
        const char *word, *text;
        bool matches;
    } cases[] = {
        {"out_on", "out on", true},      {"reboot", "reboot now", true}, {"relay%", "relay 3 on", true},
        {"reboot", "Reboot", false},     {"out_on", "out\ton", true},    {"out_on", "out", false},
        {"relay%x", "relay", true},      {"%", "anything", true},        {"status", "stat", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gpio_sms_word_matches(c.word, gpio_sms_underscored(c.text)), c.matches) << c.word << " / " << c.text;
}

// The words the shell makes of a command line, one per line.
std::vector<std::string> shell_words(const std::string &line)
{
    // printw writes each argument it gets followed by a NUL byte, so words that hold blanks,
    // quotes or newlines still come back apart.
    const std::string script = "printw() { for a in \"$@\"; do printf '%s\\0' \"$a\"; done; }; printw " + line;
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    // The child's stdout becomes the pipe's write end. The parent closes its own copy, so
    // read_to_end sees end of file once the shell exits.
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        execl("/bin/sh", "sh", "-c", script.c_str(), (char *)nullptr);
        // Reached only if execl fails; the parent then sees status 127 instead of the 0 it
        // expects.
        _exit(127);
    }
    close(fds[1]);
    const std::string out = read_to_end(fds[0]);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << script;
    std::vector<std::string> words;
    // The output is split at each NUL. printw ends every word with one, so the last piece ends
    // exactly at the end of the output.
    for (std::size_t from = 0; from < out.size();) {
        const std::size_t end = out.find('\0', from);
        words.push_back(out.substr(from, end - from));
        from = end + 1;
    }
    return words;
}

TEST(sms_template, words_and_escapes)
{
    // Each row holds the configured word, the command template, the message text and the command
    // line expected. %1 to %9 become the words after the first word of the text, each in single
    // quotes, and a missing word becomes nothing. %@ is the whole rest in one pair of quotes
    // followed by a blank. %% gives %, %0 gives nothing, and a % before any other character is
    // dropped while that character stays.
    struct {
        const char *word, *command, *text, *expected;
    } cases[] = {
        {"relay%", "/usr/bin/relay %1 %2", "relay 3 on", "/usr/bin/relay '3' 'on'"},
        {"relay%", "/usr/bin/relay %1 %2", "relay 3", "/usr/bin/relay '3' "},     // missing word: nothing
        {"relay%", "/usr/bin/relay %2%1", "relay    3 on", "/usr/bin/relay 'on''3'"}, // blanks after the word skipped
        {"say%", "echo %@", "say hello world", "echo 'hello world' "},
        {"say%", "echo %@", "say", "echo  "},
        {"p%", "echo 100%% %0done %x", "p", "echo 100% done x"},
        {"p%", "echo %", "p", "echo "},
        {"a%", "%1%2%3%4%5%6%7%8%9", "a 1 2 3 4 5 6 7 8 9 10", "'1''2''3''4''5''6''7''8''9'"},
        {"out_on%", "x %1", "out on 5", "x 'on'"}, // the word is compared with the text as it is
    };
    // Argument numbering starts after the first blank-separated word of the text, however much the
    // configured word covers. For "out_on%" with "out on 5", %1 is "on". In the "a%" row only %1
    // to %9 exist, so the tenth word never shows.
    for (const auto &c : cases)
        EXPECT_EQ(gpio_sms_expand(c.word, c.command, c.text), c.expected) << c.text;
}

TEST(sms_template, shell_metacharacters_arrive_as_literal_words)
{
    // Each entry is put between "relay " and " on". Separators, substitutions, quotes of both
    // kinds, a quote closed and reopened, a newline, a backslash, globbing and comments all have
    // to come through as plain text.
    const char *hostile[] = {
        "3;reboot", "3|reboot", "3&reboot", "$(reboot)", "`reboot`", "'quoted'", "\"double\"",
        "3\nreboot", "a'b'c", "\\", "$HOME", ">/tmp/x", "*", "~", "#comment", "'$(x)'\\''",
    };
    for (const char *word : hostile) {
        // With "%1 %2", the shell must split the line into exactly the hostile word, unchanged and
        // unexpanded, followed by "on".
        const std::string line = gpio_sms_expand("relay%", "%1 %2", std::string("relay ") + word + " on");
        EXPECT_EQ(shell_words(line), (std::vector<std::string>{word, "on"})) << line;
        // With "%@", the rest of the text, its blank included, must reach the shell as a single
        // word.
        const std::string all = gpio_sms_expand("relay%", "%@", std::string("relay ") + word + " on");
        EXPECT_EQ(shell_words(all), (std::vector<std::string>{std::string(word) + " on"})) << all;
    }
}

TEST(sms_status, ignition_and_inputs)
{
    // Both the ignition and the input values are read inverted: 0 is reported as on and 1 as off.
    EXPECT_EQ(gpio_sms_status_text(0, {1, 0}), "Ignition: on\nInput 1: off\nInput 2: on\n");
    EXPECT_EQ(gpio_sms_status_text(1, {}), "Ignition: off\n");
    // Thirty inputs are offered, but the text stops at whole lines. The ignition line has 13
    // characters, inputs 1 to 9 have 13 each, and inputs 10 and 11 have 14 each, which makes 158.
    const std::string many = gpio_sms_status_text(0, std::vector<unsigned char>(30, 1));
    EXPECT_EQ(many.size(), 158u); // one more line would reach 160 characters
    EXPECT_EQ(many.substr(many.size() - 14), "Input 11: off\n");
}

TEST(sms_fake, argument_forms)
{
    // Each row holds the argument after the command, whether it parses, and then either the number
    // and text or the usage line.
    struct {
        const char *argument;
        bool ok;
        const char *number, *text, *usage;
    } cases[] = {
        {"\"+41791234567\" relay 3 on", true, "+41791234567", "relay 3 on", ""},
        {"  '0791' hello", true, "0791", "hello", ""},
        {"0791 hello  world", true, "0791", "hello  world", ""},
        {"\"0791 hello", false, "", "", "Usage: fakesms \"nbr\" text"},
        {"'0791 hello", false, "", "", "Usage: fakesms 'nbr' text"},
        {"0791", false, "", "", "Usage: fakesms  nbr  text"},
        {"\"0791\"", true, "0791", "", ""},
    };
    for (const auto &c : cases) {
        std::string number, text, usage;
        EXPECT_EQ(gpio_sms_parse_fake(c.argument, number, text, usage), c.ok) << c.argument;
        if (c.ok) {
            EXPECT_EQ(number, c.number) << c.argument;
            EXPECT_EQ(text, c.text) << c.argument;
        } else {
            EXPECT_EQ(usage, c.usage) << c.argument;
        }
    }
    std::string number, text, usage;
    // Overlong parts are cut, not refused: a 40-digit number keeps 31 characters, and 300
    // characters of text keep 194.
    ASSERT_TRUE(gpio_sms_parse_fake(std::string(40, '1') + " " + std::string(300, 'x'), number, text, usage));
    EXPECT_EQ(number.size(), 31u);
    EXPECT_EQ(text.size(), 194u);
}

} // namespace
