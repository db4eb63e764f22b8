// The single-instance PID file of busvard and quarn.
//
// claim() reads the pid the file names; when that is another running instance (see
// pidfile_probe.h: a live process we may signal, not ourselves) it returns that pid and
// leaves the file alone. Otherwise it (re)writes the file with this process's pid and the
// process owns the path: release() or the destructor removes it. The two daemons differ in
// two small things their users see: busvard ends the pid with a line end, and quarn counts
// as the owner even when the write failed.
#pragma once

#include <string>
#include <sys/types.h>

struct pidfile_style {
    bool newline = false;       // "1234\n" rather than "1234"
    bool own_unwritten = false; // a failed write still makes the path ours
};

class pidfile {
public:
    using style = pidfile_style;

    explicit pidfile(std::string path, style how = {}) : path_(std::move(path)), style_(how) {}
    ~pidfile() { release(); }
    pidfile(const pidfile &) = delete;
    pidfile &operator=(const pidfile &) = delete;

    // The pid of another running instance, or 0 (the file now holds ours, or could not be
    // written: the process then runs without it).
    pid_t claim();
    void release(); // removes the file when this process owns it
    bool owned() const { return owned_; }

private:
    std::string path_;
    style style_;
    bool owned_ = false;
};
