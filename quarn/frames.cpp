/*
 * Builds the server texts by plain concatenation around the shared head bytes. A position record
 * is wrapped in an air message with a sequence number, lengths and a CRC. The air message is then
 * hex-encoded inside an MS message, which carries its own length and a CRC over the hex text.
 * check_server_request reads incoming frames with the same layout.
 */
#include "frames.h"

#include "crc16.h"
#include "sha256.h"

#include <cstdio>

const std::string vesko_head = "\xA3\xA3.";

std::string init_message(const std::string &id)
{
    return vesko_head + "IR0" + "IDENT=" + id + "," + "ID=" + sha256_hex(id) + "@";
}

std::string login_message(const std::string &id, const std::string &user, const std::string &password,
                          const std::string &nonce)
{
    // The password is hashed together with the nonce, and the nonce itself follows the hash in
    // clear text.
    return vesko_head + "LR0" + "IDENT=" + id + "," + "NAME=" + user + "," + "PW=" + sha256_hex(password + nonce) +
           nonce + "@";
}

std::string keepalive_message() { return vesko_head + "AR0"; }

std::string air_message(int sequence, const std::string &record)
{
    char head[32];
    const unsigned len = static_cast<unsigned>(record.size());
    // The record length is written twice, as length and total, with offset "0000" between them.
    // This is the unsplit form that check_server_request also insists on.
    std::snprintf(head, sizeof head, "2%02X%04X0000%04X", static_cast<unsigned>(sequence), len, len);
    std::string air = vesko_head + head + record + crc16_hex(record);
    if (air.size() > 1023)
        air.resize(1023); // formatted into a 1 KB buffer
    return air;
}

std::string to_hex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::string ms_message(const std::string &uuid, const std::string &air)
{
    // The length counts hex characters, twice the air size: 40 bytes give "00000050". The CRC is
    // taken over the hex text, not over the raw bytes.
    const std::string hex = to_hex(air);
    char len[16];
    std::snprintf(len, sizeof len, "%08X", static_cast<unsigned>(hex.size()));
    return vesko_head + "MS" + len + "," + uuid + "," + "0" + "@" + hex + crc16_hex(hex);
}
