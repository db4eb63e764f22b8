// The configuration file: every pair handed out is one "key = value" line of its section,
// trimmed, its key free of '=' and of line ends; both interfaces hand out the same pairs
// in the same order.
#include "fuzz_check.h"

#include "libconfig.h"

#include <sys/mman.h>
#include <unistd.h>

#include <set>

namespace {

struct pair {
    std::string section, key, value;
    bool operator==(const pair &) const = default;
};

int take_c(const char *section, const char *key, char *value, void *context)
{
    static_cast<std::vector<pair> *>(context)->push_back({section, key, value});
    return 0;
}

int take_class(const std::string &section, const std::string &key, const std::string &value, void *context)
{
    static_cast<std::vector<pair> *>(context)->push_back({section, key, value});
    return 0;
}

bool trimmed(const std::string &s)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    return s.empty() || (!blank(s.front()) && !blank(s.back()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const int fd = memfd_create("fuzz-config", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const std::string text(reinterpret_cast<const char *>(data), size);

    // Every bracketed name in the file is a section to ask for (and some are not).
    std::set<std::string> sections = {"gps", ""};
    for (std::size_t open = text.find('['); open != std::string::npos; open = text.find('[', open + 1)) {
        const std::size_t close = text.find(']', open);
        if (close == std::string::npos)
            break;
        std::string name = text.substr(open + 1, close - open - 1);
        const std::size_t first = name.find_first_not_of(" \t\r"), last = name.find_last_not_of(" \t\r");
        if (first != std::string::npos && name.find('\0') == std::string::npos)
            sections.insert(name.substr(first, last - first + 1));
    }

    lc_config *config = lc_open_config(path.c_str());
    FUZZ_CHECK(config);
    libconfig object(path);
    FUZZ_CHECK(object.isopen());
    std::size_t total = 0;
    for (const std::string &section : sections) {
        std::vector<pair> from_c, from_class;
        FUZZ_CHECK(lc_parse_section(config, section.c_str(), take_c, &from_c) == 0);
        FUZZ_CHECK(object.parse_section(section, take_class, &from_class) == 0);
        // The C interface hands out C strings: the same pairs up to a NUL in them.
        FUZZ_CHECK(from_c.size() == from_class.size());
        for (std::size_t i = 0; i < from_c.size(); ++i) {
            const pair &p = from_class[i];
            FUZZ_CHECK(from_c[i].key == p.key.substr(0, p.key.find('\0')));
            FUZZ_CHECK(from_c[i].value == p.value.substr(0, p.value.find('\0')));
            FUZZ_CHECK(p.section == section && !section.empty());
            FUZZ_CHECK(!p.key.empty() && trimmed(p.key) && trimmed(p.value));
            FUZZ_CHECK(p.key.find('=') == std::string::npos && p.key.find('\n') == std::string::npos);
            FUZZ_CHECK(p.value.find('\n') == std::string::npos);
            FUZZ_CHECK(p.key[0] != '#' && p.key[0] != '[');
            FUZZ_CHECK(text.find(p.key) != std::string::npos);
            FUZZ_CHECK(text.find(p.value) != std::string::npos);
        }
        total += from_class.size();
    }
    // No more pairs than lines with an '='.
    std::size_t with_equals = 0;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        with_equals += text.substr(at, end - at).find('=') != std::string::npos;
        at = end + 1;
    }
    FUZZ_CHECK(total <= with_equals);
    lc_close_config(config);
    return 0;
}
