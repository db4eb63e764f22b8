/*
 * Works byte by byte, so a reply split into chunks anywhere is shown the same.
 */
#include "reply_text.h"

namespace console {

void append_shown(std::string &out, std::string_view chunk)
{
    static const char hex[] = "0123456789abcdef";
    for (unsigned char c : chunk) {
        if (c == '\0')
            continue;
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
            out += "\\x";
            // High nibble then low: 0x1b becomes "\x1b".
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
}

} // namespace console
