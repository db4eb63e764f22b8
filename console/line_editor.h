// `line_editor`: the interactive console's input line on a terminal, through libedit:
// emacs key bindings, a history kept across sessions, and Tab completing command names.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct editline;
struct history;

namespace console {

class line_editor {
public:
    // `history_file` empty: the history lives for this session only.
    line_editor(const char *program, std::vector<std::string> names, std::string history_file);
    ~line_editor(); // saves the history
    line_editor(const line_editor &) = delete;
    line_editor &operator=(const line_editor &) = delete;

    // The next line without its line end; nothing at end of input (Ctrl-D).
    std::optional<std::string> read();
    void remember(const std::string &line);

private:
    static unsigned char on_tab(struct editline *el, int key);
    static char *prompt(struct editline *el);

    std::vector<std::string> names_;
    std::string history_file_;
    struct editline *el_ = nullptr;
    struct history *history_ = nullptr;
};

} // namespace console
