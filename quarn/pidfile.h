// The single-instance guard: a PID file holding the running client's process id.
#pragma once

#include <string>

class pidfile {
public:
    explicit pidfile(std::string path) : path_(std::move(path)) {}
    ~pidfile() { release(); }
    pidfile(const pidfile &) = delete;
    pidfile &operator=(const pidfile &) = delete;

    // False when the file names another running instance (see pidfile_probe.h; logged, the
    // file is left alone).
    // Otherwise writes our pid (no newline) and owns the path, even when the write failed.
    bool claim();
    void release(); // deletes the file when we own it

    bool owned() const { return owned_; }

private:
    std::string path_;
    bool owned_ = false;
};
