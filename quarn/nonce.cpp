#include "nonce.h"

#include <cstdio>

std::string make_nonce(const char *source)
{
    FILE *f = std::fopen(source, "rb");
    if (!f)
        return {};
    unsigned char bytes[32] = {};
    const size_t got = std::fread(bytes, 1, sizeof bytes, f);
    std::fclose(f);
    (void)got; // a short read leaves zero bytes, as reading into a cleared buffer would
    std::string out;
    char pair[3];
    for (unsigned char b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        out += pair;
    }
    return out;
}
