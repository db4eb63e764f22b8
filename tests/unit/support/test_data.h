// Files of tests/data (the source tree is $TESSARO_SOURCE_DIR, else the working directory).
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// A receiver capture under tests/data, without the '#' comment lines it starts with (lines
// the receiver never sent); empty when the file is missing.
inline std::string test_capture(const std::string &relative)
{
    const char *root = std::getenv("TESSARO_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/tests/data/" + relative, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    std::size_t pos = 0;
    while (pos < text.size() && text[pos] == '#')
        pos = text.find('\n', pos) + 1;
    return text.substr(pos);
}
