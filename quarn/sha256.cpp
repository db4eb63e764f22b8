/*
 * Hashes through the EVP digest interface, then writes each digest byte as two hex digits.
 */
#include "sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>

std::string sha256_hex(const std::string &text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    std::string out;
    char pair[3];
    for (unsigned int i = 0; i < size; ++i) {
        // Three bytes hold two digits and the terminator, so 32 digest bytes give 64 characters.
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        out += pair;
    }
    return out;
}
