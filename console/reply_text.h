// Replies as a terminal or a script should see them. A few fixed replies carry the NUL
// that ended the daemon's text buffer; texts from the receiver (firmware versions) and the
// configuration may hold any byte. Shown, a reply has no NUL (the terminator is not text),
// every other control byte but line feed and tab appears as "\xHH" (none can move the
// cursor or change the terminal), and the reply ends with a line feed.
#pragma once

#include <string>
#include <string_view>

namespace console {

// Appends the shown form of `chunk` to `out`. Chunks may split a reply anywhere.
void append_shown(std::string &out, std::string_view chunk);

} // namespace console
