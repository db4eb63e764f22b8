/*
 * Turns UBX rule names such as "UBX-CLASS-ID" into frame prefixes, using a name table read from a
 * text file. The process-wide table is created lazily by instance() from the current path setting;
 * kvf_ubx_use_table changes the path and drops the table, so the next instance() call reads the
 * file again. read_file passes class headers to add_class and id lines to add_id, which both
 * lower-case names so that lookups ignore case. get_class and get_id take 0x-hex text directly and
 * look anything else up in the table.
 */
#include "kvf_ubx.h"

#include "strtools.h"

#include <fstream>
#include <memory>
#include <vector>

namespace {

std::string &path_setting()
{
    static std::string path = "/etc/ubx.txt";
    return path;
}

std::unique_ptr<kvf_ubx> &the_table()
{
    static std::unique_ptr<kvf_ubx> table;
    return table;
}

bool is_hex_text(const std::string &text)
{
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// One byte from a class or id number; 0 stands for "no byte".
std::string number_byte(int number)
{
    if (number == 0)
        return {};
    // Only the low 8 bits are kept, so 256 yields a single 0x00 byte rather than the empty result
    // that 0 gives.
    return std::string(1, static_cast<char>(number & 0xff));
}

unsigned char byte_at(const std::string &s, std::string::size_type i)
{
    // Reading past the end gives 0, so is_ubx can test short messages without checking their
    // length first.
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}

} // namespace

kvf_ubx &kvf_ubx::instance()
{
    auto &table = the_table();
    if (!table)
        table = std::make_unique<kvf_ubx>();
    return *table;
}

const std::string &kvf_ubx::table_path() { return path_setting(); }

void kvf_ubx_use_table(const std::string &path)
{
    path_setting() = path;
    // Destroying the loaded table here makes the next instance() call read from the new path.
    the_table().reset();
}


kvf_ubx::kvf_ubx() { read_file(table_path()); }

kvf_ubx::kvf_ubx(const std::string &path) { read_file(path); }

void kvf_ubx::add_class(const std::string &name, const std::string &number)
{
    classes_.emplace(mytolower(name), strton2<int>(number));
}

void kvf_ubx::add_id(const std::string &class_name, const std::string &id_name, const std::string &number)
{
    // ids_ is keyed by class name text, not by class number, so two class names with the same
    // number keep separate id sets.
    ids_[mytolower(class_name)].emplace(mytolower(id_name), strton2<int>(number));
}

void kvf_ubx::read_file(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::string current; // the class of the id lines that follow
    bool have_class = false;
    while (in && std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        if (line[0] == '[') {
            // The closing bracket is simply the last character, whatever it is.
            tokenize(line.size() > 2 ? line.substr(1, line.size() - 2) : std::string(), fields, " ");
            if (fields.size() != 2)
                continue;
            add_class(fields[0], fields[1]);
            // current keeps the spelling used in the file; add_id lower-cases it again.
            current = fields[0];
            have_class = true;
            continue;
        }
        // Id lines that come before the first valid class header are dropped.
        if (!have_class)
            continue;
        tokenize(line, fields, "=");
        // A line with more than one '=' gives more than two fields and is skipped.
        if (fields.size() == 2)
            add_id(current, fields[0], fields[1]);
    }
}

std::string kvf_ubx::get_class(const std::string &text) const
{
    // Hex text bypasses the table, so "0x01" works even when no table file was loaded.
    if (is_hex_text(text))
        return number_byte(strton<int>(text, std::hex));
    const auto it = classes_.find(mytolower(text));
    return number_byte(it == classes_.end() ? 0 : it->second);
}

std::string kvf_ubx::get_id(const std::string &class_text, const std::string &id_text) const
{
    // A hex id gives its byte even when the class name is unknown; a named id needs a known class.
    if (is_hex_text(id_text))
        return number_byte(strton<int>(id_text, std::hex));
    const auto cls = ids_.find(mytolower(class_text));
    if (cls == ids_.end())
        return {};
    const auto it = cls->second.find(mytolower(id_text));
    return number_byte(it == cls->second.end() ? 0 : it->second);
}

// Example: with class NAV = 1 and its id ODO = 9 in the table, "UBX-NAV-ODO" becomes B5 62 01 09,
// while "UBX" alone gives only the two sync bytes.
std::string kvf_ubx::ubx_to_str(const std::string &name) const
{
    std::vector<std::string> parts;
    tokenize(name, parts, "-");
    std::string bytes("\xb5\x62", 2);
    if (parts.size() >= 2)
        bytes += get_class(parts[1]);
    if (parts.size() >= 3)
        bytes += get_id(parts[1], parts[2]);
    return bytes;
}

bool kvf_ubx::is_ubx(const std::string &message, const std::string &class_text, const std::string &id_text) const
{
    if (byte_at(message, 0) != 0xb5 || byte_at(message, 1) != 0x62)
        return false;
    if (class_text.empty())
        return true;
    // A class name that resolves to no byte compares as 0, so only a message with 0 at that
    // position matches.
    if (byte_at(message, 2) != byte_at(get_class(class_text), 0))
        return false;
    if (id_text.empty())
        return true;
    return byte_at(message, 3) == byte_at(get_id(class_text, id_text), 0);
}
