// tokenize() on its own: the one object of libstrtools.a.
#include "strtools.h"

void tokenize(const std::string &text, std::vector<std::string> &out, const std::string &delimiters)
{
    static const char blanks[] = " \t\n";
    std::string::size_type start = text.find_first_not_of(delimiters);
    if (start == std::string::npos)
        return;
    for (;;) {
        std::string::size_type end = text.find_first_of(delimiters, start);
        if (end == std::string::npos)
            end = text.size();
        if (start < end) {
            const std::string::size_type first = text.find_first_not_of(blanks, start);
            if (first != std::string::npos && first < end) {
                const std::string::size_type last = text.find_last_not_of(blanks, end - 1);
                out.emplace_back(text, first, last - first + 1);
            }
        } else {
            out.emplace_back();
        }
        if (end + 1 >= text.size())
            return; // the end of the text, or a delimiter at its very end
        start = end + 1;
    }
}
