// The VIMCOM value table: value code -> attribute name and the text of its value.
//
// One process-wide ordered map, filled on first use. Formatters read the answer payload
// (checksum removed) from position 1 on; bytes past the end read as 0.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace canbus {

using payload = std::vector<unsigned char>;

struct vimcom_code {
    std::string name;
    std::string (*format)(const payload &bytes);
};

const std::map<int, vimcom_code> &vimcom_codes();

// Code of the attribute `name` (exact match, lowest code first), or -1.
int vimcom_code_of(const std::string &name);

// A double as a default-formatted stream writes it: 6 significant digits, no trailing zeros.
std::string format_number(double value);

} // namespace canbus
