/*
 * Wraps libedit for the console: the constructor sets up a history of 500 unique entries, loaded
 * from the file when one is given, and an emacs-style editor bound to it, with Tab calling on_tab;
 * the destructor saves the history before freeing both. read returns one line; the caller adds it
 * to the history with remember.
 */
#include "line_editor.h"

#include "completion.h"

#include <histedit.h>

#include <cstdio>
#include <string_view>

namespace console {

namespace {

constexpr int history_size = 500;

} // namespace

line_editor::line_editor(const char *program, std::vector<std::string> names, std::string history_file)
    : names_(std::move(names)), history_file_(std::move(history_file))
{
    HistEvent event;
    history_ = history_init();
    history(history_, &event, H_SETSIZE, history_size);
    history(history_, &event, H_SETUNIQUE, 1);
    if (!history_file_.empty())
        history(history_, &event, H_LOAD, history_file_.c_str()); // none yet: fine

    el_ = el_init(program, stdin, stdout, stderr);
    // on_tab is static, so this pointer, kept as client data, is how it reaches names_.
    el_set(el_, EL_CLIENTDATA, this);
    el_set(el_, EL_EDITOR, "emacs");
    el_set(el_, EL_SIGNAL, 1); // the terminal is restored on Ctrl-C and follows resizes
    el_set(el_, EL_PROMPT, &line_editor::prompt);
    el_set(el_, EL_HIST, history, history_);
    // The wide form keeps the two names as given; the narrow one copies them and never
    // frees the copies.
    el_wset(el_, EL_ADDFN, L"console-complete", L"Complete a command name", &line_editor::on_tab);
    el_set(el_, EL_BIND, "^I", "console-complete", nullptr);
    el_source(el_, nullptr); // the user's ~/.editrc, as every libedit program
}

line_editor::~line_editor()
{
    HistEvent event;
    if (!history_file_.empty())
        history(history_, &event, H_SAVE, history_file_.c_str());
    el_end(el_);
    history_end(history_);
}

std::optional<std::string> line_editor::read()
{
    int count = 0;
    const char *line = el_gets(el_, &count);
    if (!line || count <= 0)
        return std::nullopt;
    std::string text(line, static_cast<std::size_t>(count));
    // el_gets keeps the line end; trailing CR and LF bytes are stripped.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

void line_editor::remember(const std::string &line)
{
    HistEvent event;
    history(history_, &event, H_ENTER, line.c_str());
}

char *line_editor::prompt(EditLine *)
{
    static char text[] = "sentrad> ";
    return text;
}

unsigned char line_editor::on_tab(EditLine *el, int)
{
    void *data = nullptr;
    el_get(el, EL_CLIENTDATA, &data);
    const auto *self = static_cast<const line_editor *>(data);
    const LineInfo *info = el_line(el);
    // Only the text left of the cursor counts, with leading spaces skipped, so "  gp" completes
    // like "gp".
    std::string_view before(info->buffer, static_cast<std::size_t>(info->cursor - info->buffer));
    const std::size_t start = before.find_first_not_of(' ');
    if (start == std::string_view::npos)
        before = {};
    else
        before.remove_prefix(start);
    if (before.find(' ') != std::string_view::npos)
        return CC_ERROR; // past the command word: arguments are not completed
    const completion c = complete(self->names_, before);
    if (!c.insert.empty()) {
        el_insertstr(el, c.insert.c_str());
        return CC_REFRESH;
    }
    if (c.candidates.empty())
        return CC_ERROR;
    // Several names with nothing more in common: list them on a line of their own, then have
    // libedit redraw the prompt and line.
    std::fputs("\n", stdout);
    for (const auto &name : c.candidates)
        std::printf("%s  ", name.c_str());
    std::fputs("\n", stdout);
    return CC_REDISPLAY;
}

} // namespace console
