// Shared helpers of the fuzz targets: a property check that stops the run loudly, and a
// reader that takes typed values off the front of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// A broken property is a finding like a crash: libFuzzer keeps the input that broke it.
#define FUZZ_CHECK(cond)                                                                 \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            std::fprintf(stderr, "property broken: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                \
        }                                                                                \
    } while (0)

// Takes bytes off the front of the fuzz input; past the end everything reads as 0/empty.
class fuzz_input {
public:
    fuzz_input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte()
    {
        if (size_ == 0)
            return 0;
        --size_;
        return *data_++;
    }
    // A piece of at most `max` bytes, its length taken from the next byte.
    std::string piece(std::size_t max)
    {
        std::size_t n = byte();
        if (n > max)
            n = max;
        return take(n);
    }
    std::string take(std::size_t n)
    {
        if (n > size_)
            n = size_;
        std::string s(reinterpret_cast<const char *>(data_), n);
        data_ += n;
        size_ -= n;
        return s;
    }
    std::string rest() { return take(size_); }
    std::size_t left() const { return size_; }

private:
    const std::uint8_t *data_;
    std::size_t size_;
};

// No byte below 0x20 and no DEL: text that may go into a line-based channel.
inline bool fuzz_no_controls(std::string_view s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F)
            return false;
    return true;
}
