// Position messages sent but not yet acknowledged, by UUID text (ordered). An "MA"
// answer removes its entry; after a login the entry with the smallest UUID is resent.
// The store is capped: when a server never acknowledges, the oldest entry makes room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class retransmit_store {
public:
    static constexpr std::size_t capacity = 1000;

    void insert(const std::string &uuid, const std::string &text);
    bool remove(const std::string &uuid); // false when unknown
    const std::string *first() const;     // MS text of the smallest UUID, null when empty
    std::size_t size() const { return by_uuid_.size(); }
    bool empty() const { return by_uuid_.empty(); }
    bool contains(const std::string &uuid) const { return by_uuid_.count(uuid) != 0; }

private:
    struct entry {
        std::string text;
        std::uint64_t serial;
    };
    std::map<std::string, entry> by_uuid_;
    std::map<std::uint64_t, std::string> by_age_; // serial -> uuid
    std::uint64_t next_serial_ = 0;
};
