// The device configuration file, one section at a time.
//
// Syntax: "[section]" lines; "key = value" lines (key before the first '=', both ends
// trimmed, the value otherwise verbatim); blank lines and lines whose first non-blank
// character is '#' are ignored. A section may appear several times and keys may repeat:
// every pair of a section reaches the callback in file order. Any other line is logged at
// LOG_WARNING with file name and line number when the file is opened, and skipped.
// Handles are independent; the whole file is read at open.
#pragma once

#include <memory>
#include <string>

struct lc_config;

// Plain-function interface. The callback gets writable copies of the texts and returns 0
// when it accepted the pair, -1 when it rejected the value.
typedef int (*lc_callback)(const char *section, const char *key, char *value, void *context);

lc_config *lc_open_config(const char *path);           // null when the file cannot be read
int lc_parse_section(lc_config *config, const char *section, lc_callback callback, void *context);
void lc_close_config(lc_config *config);

// Class interface.
class libconfig {
public:
    typedef int (*callback)(const std::string &section, const std::string &key,
                            const std::string &value, void *context);

    explicit libconfig(const std::string &path);
    ~libconfig();
    libconfig(const libconfig &) = delete;
    libconfig &operator=(const libconfig &) = delete;

    bool isopen() const;
    int parse_section(const std::string &section, callback cb, void *context);

private:
    lc_config *config_;
};
