// Everything a descriptor has to give: read until end of file, or until a non-blocking
// descriptor has nothing more (or fails).
#pragma once

#include <unistd.h>

#include <string>

inline std::string read_to_end(int fd)
{
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<std::size_t>(n));
    return got;
}
