/*
 * Reads a whole configuration file at open time into a list of section/key/value triples, then
 * hands the pairs of one section to a callback on request. The C functions and the libconfig class
 * share the same lc_config list. The class only owns the handle and passes std::string references
 * instead of writable copies.
 */
#include "libconfig.h"

#include <syslog.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

// One triple per accepted line, with the section stored in each, so repeated sections and repeated
// keys simply remain separate entries.
struct lc_config {
    struct entry {
        std::string section, key, value;
    };
    std::vector<entry> entries; // file order
};

namespace {

const char blanks[] = " \t\r";

// Trims blanks within [from, to): for "  key = v" with `to` at '=', the result is "key". A range
// holding only blanks gives "".
std::string trimmed(const std::string &s, std::string::size_type from, std::string::size_type to)
{
    const auto first = s.find_first_not_of(blanks, from);
    if (first == std::string::npos || first >= to)
        return {};
    const auto last = s.find_last_not_of(blanks, to - 1);
    return s.substr(first, last - first + 1);
}

// One line without its '\n'; false at the end of the file.
bool read_line(FILE *f, std::string &line)
{
    line.clear();
    int c;
    while ((c = std::getc(f)) != EOF && c != '\n')
        line += static_cast<char>(c);
    // A last line without '\n' still counts: "a" at end of file returns true once, and the next
    // call sees EOF with an empty line and returns false.
    return c != EOF || !line.empty();
}

} // namespace

lc_config *lc_open_config(const char *path)
{
    if (!path)
        return nullptr;
    // The unique_ptr closes the file on every return below; "e" asks glibc for close-on-exec.
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path, "re"), std::fclose);
    if (!file)
        return nullptr; // errno tells why
    struct stat st;
    if (fstat(fileno(file.get()), &st) != 0)
        return nullptr;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return nullptr;
    }
    auto config = std::make_unique<lc_config>();
    std::string section, line;
    unsigned number = 0;
    while (read_line(file.get(), line)) {
        ++number;
        const auto first = line.find_first_not_of(blanks);
        if (first == std::string::npos || line[first] == '#')
            continue;
        if (line[first] == '[') {
            const auto close = line.find(']', first);
            // Only blanks may follow ']': "[x] y" and "[ ]" fall through to the warning.
            if (close != std::string::npos && line.find_first_not_of(blanks, close + 1) == std::string::npos) {
                section = trimmed(line, first + 1, close);
                if (!section.empty())
                    continue;
            }
        } else {
            const auto eq = line.find('=');
            if (eq != std::string::npos) {
                std::string key = trimmed(line, first, eq);
                // A pair before any section header belongs to no section and is reported as
                // malformed.
                if (!key.empty() && !section.empty()) {
                    config->entries.push_back({section, std::move(key), trimmed(line, eq + 1, line.size())});
                    continue;
                }
            }
        }
        syslog(LOG_WARNING, "%s:%u: malformed line skipped\n", path, number);
    }
    // A read error ends read_line() just like EOF does, so it is checked here rather than
    // returning a silently shortened configuration.
    if (std::ferror(file.get())) {
        errno = EIO;
        return nullptr;
    }
    return config.release();
}

int lc_parse_section(lc_config *config, const char *section, lc_callback callback, void *context)
{
    if (!config || !section || !callback)
        return -1;
    for (const auto &e : config->entries) {
        if (e.section != section)
            continue;
        std::string value = e.value; // the callback may write into it
        callback(e.section.c_str(), e.key.c_str(), value.data(), context);
    }
    return 0;
}

void lc_close_config(lc_config *config) { delete config; }

libconfig::libconfig(const std::string &path) : config_(lc_open_config(path.c_str())) {}

// Deleting a null handle does nothing, so an object whose open failed needs no check here.
libconfig::~libconfig() { lc_close_config(config_); }

bool libconfig::isopen() const { return config_ != nullptr; }

int libconfig::parse_section(const std::string &section, callback cb, void *context)
{
    if (!config_ || !cb)
        return -1;
    // The class form passes the stored strings by reference, so its callback sees them without
    // copies.
    for (const auto &e : config_->entries)
        if (e.section == section)
            cb(e.section, e.key, e.value, context);
    return 0;
}
