// Command templates of text messages ("%1".."%9", "%@", "%x", "%0"): whatever the message
// says, the shell reads outside quotes exactly the template's own text; every piece of
// the message stays inside quotes and becomes no command, redirection or expansion.
#include "fuzz_check.h"
#include "fuzz_shell.h"

#include "modem/sms_text.h"

namespace {

// What the template itself puts outside quotes.
std::string template_text(const std::string &command)
{
    std::string literal;
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (command[i] != '%') {
            literal.push_back(command[i]);
            continue;
        }
        if (++i == command.size())
            break;
        const char c = command[i];
        if (c == '@')
            literal.push_back(' ');
        else if (c != '0' && !(c >= '1' && c <= '9'))
            literal.push_back(c);
    }
    return literal;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_input in(data, size);
    const std::string word = in.piece(40);
    std::string command = in.piece(120);
    const std::string text = in.rest().substr(0, 199);
    // The template is the configuration's: it quotes nothing of its own here, so that all
    // quoting seen in the line is the expansion's.
    for (char &c : command)
        if (c == '\'' || c == '\\')
            c = '_';

    const std::string line = gpio_sms_expand(word, command, text);
    const auto read = shell_read(line);
    FUZZ_CHECK(read.has_value());
    std::string outside, inside;
    for (const shell_char &sc : *read)
        (sc.quoted ? inside : outside).push_back(sc.c);
    FUZZ_CHECK(outside == template_text(command));
    // Quoted text comes from the message only.
    for (char c : inside)
        FUZZ_CHECK(text.find(c) != std::string::npos);

    // The quoting alone: any word comes back as itself.
    const auto quoted = shell_read(gpio_shell_quote(text));
    FUZZ_CHECK(quoted.has_value());
    std::string back;
    for (const shell_char &sc : *quoted) {
        FUZZ_CHECK(sc.quoted);
        back.push_back(sc.c);
    }
    FUZZ_CHECK(back == text);
    return 0;
}
