// The admin socket's command reader and dispatcher: what a client writes, cut into reads
// of at most ADMIN_READ_MAX bytes, then into lines, words and arguments, then looked up
// and scheduled. The command table here records what runs, so the check is exact: every
// line whose word names a command runs that command once, in the order of the lines,
// with the argument of that line, and nothing else runs.
#include "fuzz_check.h"
#include "fuzz_loop.h"

#include "admin/admin_commands.h"
#include "admin/admin_line.h"
#include "admin/admin_request.h"
#include "runtime/loop.h"

#include <cctype>
#include <cstring>

namespace {

struct ran {
    std::string name;
    std::optional<std::string> argument;
};
std::vector<ran> runs;

void record(void *data)
{
    auto *request = static_cast<admin_request *>(data);
    sys_timer_cancel(record, request);
    runs.push_back({request->name, request->argument});
    delete request;
}

bool is_white(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

} // namespace

// The recording table: a few names like the daemon's, one listed without handler.
const admin_command gpio_admin_commands[] = {
    {record, "help", "", ""},          {record, "gpsversion", "", ""}, {record, "out_on", "", ""},
    {record, "nmearate", "", ""},      {nullptr, "quit", "", ""},      {record, "gpio", "", ""},
    {nullptr, nullptr, nullptr, nullptr},
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool ready = [] { return sys_init_timers_manual() == 0; }();
    FUZZ_CHECK(ready);
    runs.clear();
    fuzz_input in(data, size);
    std::vector<ran> expected;
    while (in.left() > 0) {
        // One read: the client decides how its writes are cut.
        const std::string read = in.piece(ADMIN_READ_MAX);
        const std::string_view upto_nul = std::string_view(read).substr(0, read.find('\0'));
        std::size_t line_bytes = 0;
        for (std::string_view text : gpio_adminsock_lines(read)) {
            FUZZ_CHECK(text.find('\n') == std::string_view::npos);
            FUZZ_CHECK(text.find('\0') == std::string_view::npos);
            line_bytes += text.size();
            const admin_line line = gpio_adminsock_split(text);
            FUZZ_CHECK(line.word.find(' ') == std::string::npos);
            // The word ends at the first space only: "help\t" is a word of its own.
            if (!line.word.empty())
                FUZZ_CHECK(!is_white(line.word.front()));
            if (line.argument) {
                FUZZ_CHECK(!line.argument->empty() || text.find(' ') != std::string_view::npos);
                FUZZ_CHECK(line.argument->empty() || !is_white(line.argument->back()));
                // The word, its space and the argument are the trimmed line.
                FUZZ_CHECK(text.find(line.word + " " + *line.argument) != std::string_view::npos);
            } else {
                FUZZ_CHECK(text.find(line.word) != std::string_view::npos);
            }
            const admin_command *entry = gpio_adminsock_lookup(line.word);
            if (entry)
                FUZZ_CHECK(line.word == entry->name);
            const int rc = gpio_adminsock_find_cmd(nullptr, -1, line.word, line.argument);
            FUZZ_CHECK(rc == (entry ? 0 : -1));
            if (entry && entry->handler)
                expected.push_back({line.word, line.argument});
        }
        // Only the line feeds are gone from the text up to the first NUL.
        std::size_t feeds = 0;
        for (char c : upto_nul)
            feeds += c == '\n';
        FUZZ_CHECK(line_bytes + feeds == upto_nul.size());
        fuzz_settle();
    }
    FUZZ_CHECK(runs.size() == expected.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        FUZZ_CHECK(runs[i].name == expected[i].name);
        FUZZ_CHECK(runs[i].argument == expected[i].argument);
    }
    return 0;
}
