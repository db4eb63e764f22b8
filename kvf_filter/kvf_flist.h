// The filter list: for every chain (the identifier of one GPS output) and profile an
// ordered list of rules, and the active profile of every chain. The first rule of the
// active profile whose name matches a message decides; a message no rule matches is sent.
//
// Listings walk chains in byte-wise name order, then profiles ascending. A decision for a
// chain that is already known allocates nothing and looks the chain up by hash.
#pragma once

#include "kvf_rule.h"

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class kvf_flist {
public:
    kvf_flist() = default;
    kvf_flist(const kvf_flist &) = delete; // the index points into chains_
    kvf_flist &operator=(const kvf_flist &) = delete;
    kvf_flist(kvf_flist &&) = default;     // map nodes move with their owner
    kvf_flist &operator=(kvf_flist &&) = default;

    int add_filter(const std::string &line);
    int add_rule(const std::string &chain, int profile, const std::string &text);
    int filter(std::string_view message, std::string_view chain);
    void modify(const std::string &chain, const std::string &name, int interval, int distance, int profile);
    void dump(int unused) const;
    std::string getrules(const std::string &chain, int profile) const;
    void debug(int level);
    int get_profile(std::string_view chain);
    std::string get_profiles() const;
    void set_profile(std::string_view chain, int profile);
    void reset(std::string_view chain, const char *which);
    void clear();

private:
    struct chain_state {
        bool has_profile = false; // in the active-profile map (listed by get_profiles)
        int profile = 0;
        std::map<int, std::vector<kvf_rule>> lists; // rule list per profile
    };

    chain_state &chain(std::string_view name); // found or created
    chain_state *find(std::string_view name);

    // Chains in name order; the index points at the map's nodes, which never move and are
    // never erased (clear() empties their rule lists only).
    std::map<std::string, chain_state, std::less<>> chains_;
    std::unordered_map<std::string_view, chain_state *> index_;
    int debug_ = 0;
    std::string prefix_; // reused copy of a message's first bytes
};

// The process-wide list behind the exported functions, and the buffer that receives the
// texts they return.
extern kvf_flist kvf_list;
extern char kvf_buffer[1024];
