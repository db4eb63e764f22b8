/*
 * Keeps the per-chain rule lists and active profiles behind the exported filter functions.
 * Configuration lines go through add_filter, which splits them and passes each rule text to
 * add_rule; add_rule either updates a rule with the same converted name or appends a new one. Each
 * decision in filter looks up or creates the chain, copies the message's first bytes into prefix_,
 * and asks the active profile's rules in order until one applies. chains_ owns every chain_state
 * and index_ holds views of its keys, so chains are added only through chain() and are never
 * erased.
 */
#include "kvf_flist.h"

#include "strtools.h"

#include <algorithm>
#include <cstring>
#include <syslog.h>

kvf_flist::chain_state *kvf_flist::find(std::string_view name)
{
    const auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second;
}

// On a miss this creates the chain; the index key views the string held by the new map node, so it
// stays valid as long as that node lives.
kvf_flist::chain_state &kvf_flist::chain(std::string_view name)
{
    if (chain_state *known = find(name))
        return *known;
    auto node = chains_.emplace(std::string(name), chain_state{}).first;
    index_.emplace(std::string_view(node->first), &node->second);
    return node->second;
}

// Returns the number of rules with a positive distance. Example: "gps1:2;GGA=5,10;RMC=1" adds GGA
// and RMC to profile 2 of gps1 and returns 1, because only GGA has a distance.
int kvf_flist::add_filter(const std::string &line)
{
    if (line.empty() || line[0] == '#')
        return 0;
    std::vector<std::string> pieces;
    tokenize(line, pieces, ";");
    // A line with no rule after the chain field adds nothing.
    if (pieces.size() < 2)
        return 0;
    std::vector<std::string> chain_fields;
    tokenize(pieces[0], chain_fields, ":");
    std::string name = pieces[0];
    int profile = 0;
    if (chain_fields.size() >= 2) {
        name = chain_fields[0];
        // A negative or unreadable profile number falls back to profile 0.
        profile = std::max(strton<int>(chain_fields[1], std::dec), 0);
    }
    int with_distance = 0;
    for (std::size_t i = 1; i < pieces.size(); ++i)
        with_distance += add_rule(name, profile, pieces[i]);
    return with_distance;
}

int kvf_flist::add_rule(const std::string &chain_name, int profile, const std::string &text)
{
    if (text.empty() || text[0] == '#')
        return 0;
    std::vector<std::string> parts;
    tokenize(text, parts, "=");
    if (parts.size() < 2)
        return 0;
    const std::string &name = parts[0];
    std::vector<std::string> values;
    tokenize(parts[1], values, ",");
    // The rule counts only when its distance text parses to more than 0, and this is decided
    // before the padding below.
    const int result = values.size() >= 2 && strton<int>(values[1], std::dec) > 0 ? 1 : 0;
    // A missing distance reads as 0; so does a missing interval ("name==5" leaves no value).
    while (values.size() < 2)
        values.emplace_back();

    // The chain and its profile list are created here even when the rule only updates an existing
    // one; a rule that already has this name takes the new values instead of being added twice.
    std::vector<kvf_rule> &rules = chain(chain_name).lists[profile];
    for (kvf_rule &rule : rules)
        if (rule.modify(name, values[0], values[1]) == 0)
            return result;
    rules.emplace_back(name, values[0], values[1]);
    return result;
}

// Returns 1 (send) when no rule of the active profile applies; every call also makes the chain
// appear in get_profiles.
int kvf_flist::filter(std::string_view message, std::string_view chain_name)
{
    chain_state &c = chain(chain_name);
    c.has_profile = true;
    std::vector<kvf_rule> &rules = c.lists[c.profile];

    // The rules compare only as many bytes as their names are long.
    std::size_t longest = 0;
    // Example: with rule names of 3 and 6 bytes and a 100-byte message, prefix_ holds the first 6
    // bytes; a message shorter than that is copied whole.
    for (const kvf_rule &rule : rules)
        longest = std::max(longest, rule.name().size());
    // prefix_ is a member so that its capacity is reused from one decision to the next.
    prefix_.assign(message.data(), std::min(longest, message.size()));

    for (kvf_rule &rule : rules) {
        const int r = rule.filter(prefix_);
        if (r != 2)
            return r;
    }
    return 1;
}

// Only an existing chain and profile are changed; unlike the other setters this never creates
// them. Each outcome is logged at LOG_DEBUG.
void kvf_flist::modify(const std::string &chain_name, const std::string &name, int interval, int distance,
                       int profile)
{
    chain_state *c = find(chain_name);
    std::vector<kvf_rule> *rules = nullptr;
    if (c) {
        const auto list = c->lists.find(profile);
        if (list != c->lists.end())
            rules = &list->second;
    }
    if (!rules) {
        syslog(LOG_DEBUG, "%s", "modify: no match found");
        return;
    }
    for (kvf_rule &rule : *rules) {
        // Only the first rule whose converted name matches is changed.
        if (rule.modify(name, interval, distance) == 0) {
            syslog(LOG_DEBUG, "%s", "modify: rule changed");
            return;
        }
    }
    syslog(LOG_DEBUG, "%s", "modfiy: no rule matched");
}

void kvf_flist::dump(int) const
{
    for (const auto &[name, c] : chains_) {
        for (const auto &[profile, rules] : c.lists) {
            const std::string line = name + " (" + std::to_string(profile) + "):" + "  (len = " +
                                     std::to_string(rules.size()) + ")";
            syslog(LOG_DEBUG, "%s", line.c_str());
            for (const kvf_rule &rule : rules)
                rule.dump();
        }
    }
}

// An empty chain name matches every chain and a negative profile matches every profile.
std::string kvf_flist::getrules(const std::string &chain_name, int profile) const
{
    std::string text;
    for (const auto &[name, c] : chains_) {
        if (!chain_name.empty() && name != chain_name)
            continue;
        for (const auto &[p, rules] : c.lists) {
            if (profile >= 0 && p != profile)
                continue;
            text += "Chain: " + name + ", Profile: " + std::to_string(p) + ", Rules: " +
                    std::to_string(rules.size()) + "\n";
            for (const kvf_rule &rule : rules)
                text += rule.getrule();
        }
    }
    return text;
}

// Only rules that exist now get the level; rules added later keep their default.
void kvf_flist::debug(int level)
{
    debug_ = level;
    for (auto &[name, c] : chains_)
        for (auto &[profile, rules] : c.lists)
            for (kvf_rule &rule : rules)
                rule.debug(level);
}

// Asking for a profile creates the chain and marks it as listed, so a query alone makes
// get_profiles show it with profile 0.
int kvf_flist::get_profile(std::string_view chain_name)
{
    chain_state &c = chain(chain_name);
    c.has_profile = true;
    return c.profile;
}

// Only chains whose profile was set, read or used by filter appear here.
std::string kvf_flist::get_profiles() const
{
    std::string text = "Current filter profiles:\n";
    for (const auto &[name, c] : chains_)
        if (c.has_profile)
            text += name + ": " + std::to_string(c.profile) + "\n";
    return text;
}

// A negative profile returns before the chain is looked up, so no chain is created.
void kvf_flist::set_profile(std::string_view chain_name, int profile)
{
    if (profile < 0)
        return;
    chain_state &c = chain(chain_name);
    c.has_profile = true;
    c.profile = profile;
}

void kvf_flist::reset(std::string_view chain_name, const char *which)
{
    // An unknown chain, or one without rule lists, is left alone and is not created.
    chain_state *c = find(chain_name);
    if (!c || c->lists.empty())
        return;
    // Example: "2" resets only profile 2, "-1" or "all" resets every profile, and "current" resets
    // the active one. Text that is not a number reads as profile 0.
    bool every = which == nullptr || std::strcmp(which, "all") == 0;
    int selected = 0;
    if (which != nullptr && std::strcmp(which, "current") == 0) {
        // Reading the active profile through get_profile also marks the chain as listed.
        selected = get_profile(chain_name);
    } else if (!every) {
        selected = strton<int>(which, std::dec);
        every = selected < 0;
    }
    for (auto &[profile, rules] : c->lists)
        if (every || profile == selected)
            for (kvf_rule &rule : rules)
                rule.reset();
}

// The nodes stay, so index_ keeps pointing at live chain_state objects; profile and has_profile
// also survive.
void kvf_flist::clear()
{
    for (auto &[name, c] : chains_)
        c.lists.clear();
}
