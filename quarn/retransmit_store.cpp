/*
 * Keeps two maps in step: by_uuid_ holds each text with its insertion serial, and by_age_ maps the
 * serial back to the UUID, so the oldest entry is found without a scan.
 */
#include "retransmit_store.h"

void retransmit_store::insert(const std::string &uuid, const std::string &text)
{
    if (by_uuid_.count(uuid))
        return; // a map insert keeps the first text
    // When full, the lowest serial (the first inserted) makes room.
    if (by_uuid_.size() >= capacity && !by_age_.empty()) {
        by_uuid_.erase(by_age_.begin()->second);
        by_age_.erase(by_age_.begin());
    }
    const std::uint64_t serial = next_serial_++;
    by_uuid_.emplace(uuid, entry{text, serial});
    by_age_.emplace(serial, uuid);
}

bool retransmit_store::remove(const std::string &uuid)
{
    auto it = by_uuid_.find(uuid);
    if (it == by_uuid_.end())
        return false;
    by_age_.erase(it->second.serial);
    by_uuid_.erase(it);
    return true;
}

const std::string *retransmit_store::first() const
{
    return by_uuid_.empty() ? nullptr : &by_uuid_.begin()->second.text;
}
