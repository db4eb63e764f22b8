/*
 * Holds the bridge's settings and fills them from the "canbus" section of the configuration file.
 * load() passes every key through on_key to apply(). There, "messages", "nmea" and "*_copier" keys
 * add entries to multimaps that keep duplicates, and the other known keys overwrite settings.
 * interval_of() answers from the "messages" entries, and dump() prints the record.
 */
#include "config.h"

#include "libconfig.h"
#include "strtools.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace canbus {

namespace {

// Strips spaces, tabs and newlines at both ends, and a text of only those becomes empty. A
// carriage return stays.
std::string trimmed(const std::string &s)
{
    const auto first = s.find_first_not_of(" \t\n");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\n");
    return s.substr(first, last - first + 1);
}

// Callback for parse_section: the section name is ignored, and each key goes to apply() of the
// config passed as context.
int on_key(const std::string &, const std::string &key, const std::string &value, void *context)
{
    static_cast<config *>(context)->apply(key, value);
    return 0;
}

} // namespace

void config::reset() { *this = config(); }

std::string config::lock_path() const
{
    return pid_file.empty() ? "/var/run/" + program + ".pid" : pid_file;
}

void config::load()
{
    libconfig file(config_file);
    if (!file.isopen())
        throw std::runtime_error("Cannot open config file " + config_file);
    file.parse_section("canbus", on_key, this);
}

void config::apply(const std::string &key, const std::string &value)
{
    std::vector<std::string> fields;
    // Only "yes" after trimming turns a flag on; "Yes" or "1" turn it off.
    if (key == "start") {
        start = trimmed(value) == "yes";
    } else if (key == "logging") {
        logging = trimmed(value) == "yes";
    } else if (key == "polling") {
        // atoi gives 0 for a non-number, and, like -1, an interval of 0 is never reported by
        // interval_of().
        default_interval = std::atoi(value.c_str());
    } else if (key == "source") {
        // type, device, rate: fields that are given (and not empty) replace the old ones
        tokenize(value, fields, ",");
        if (fields.size() > 0 && !fields[0].empty())
            source_type = fields[0];
        if (fields.size() > 1 && !fields[1].empty())
            serial_device = fields[1];
        if (fields.size() > 2 && !fields[2].empty())
            baud_rate = std::atoi(fields[2].c_str());
    } else if (key == "nmea") {
        // name "," template: the template is everything after the first comma
        const auto comma = value.find(',');
        const std::string name = trimmed(value.substr(0, comma));
        const std::string tmpl = comma == std::string::npos ? "" : trimmed(value.substr(comma + 1));
        // Without a comma the whole trimmed value is the name and the template is empty.
        formats.emplace(name, tmpl);
    } else if (key == "messages") {
        tokenize(value, fields, ",");
        for (const auto &item : fields) {
            if (item.empty())
                continue;
            std::vector<std::string> parts;
            tokenize(item, parts, ":");
            // "RPM:5" becomes (5, "RPM"). A bare "SPEED", or an item not split into two parts,
            // takes default_interval as it is when this key is applied, so a later "polling" key
            // does not change it.
            if (parts.size() == 2)
                messages.emplace(std::atoi(parts[1].c_str()), parts[0]);
            else
                messages.emplace(default_interval, parts.empty() ? item : parts[0]);
        }
    } else {
        // protocol "_copier" = flag "," remote [ "," local ]
        const auto underscore = key.find('_');
        // Only the text after the first underscore is compared: "tcp_copier" gives protocol "tcp",
        // while "a_b_copier" is ignored.
        if (underscore == std::string::npos || key.substr(underscore + 1) != "copier")
            return;
        tokenize(value, fields, ",");
        if (fields.size() < 2)
            return;
        copiers.emplace(std::make_pair(fields[1], key.substr(0, underscore)),
                        std::make_pair(fields[0], fields.size() > 2 ? fields[2] : std::string()));
    }
}

int interval_of(const message_intervals &messages, const std::string &name)
{
    int interval = -1;
    // The multimap runs in ascending seconds, so the last match is the largest: (5, "RPM") and
    // (30, "RPM") give 30.
    for (const auto &[seconds, entry] : messages)
        if (entry == name && seconds > 0)
            interval = seconds;
    return interval;
}

int config::interval_of(const std::string &name) const { return canbus::interval_of(messages, name); }

void config::dump(std::ostream &out) const
{
    out << "*************************************\n"
        << "busvard tool config dump\n"
        << "-------------------------------------\n"
        << "config file: " << config_file << "\n"
        << "myself: " << program << "\n"
        << "Source type: " << source_type << "\n"
        << "serial port: " << serial_device << "\n"
        << "baud rate: " << baud_rate << "\n"
        << "polling: " << default_interval << "\n"
        << "start: " << (simulation ? 1 : 0) << "\n"
        << "messages:\n";
    for (const auto &[seconds, name] : messages)
        out << "  " << name << " -> " << seconds << "\n";
    out << "formats:\n";
    for (const auto &[name, tmpl] : formats)
        out << "  " << name << " => " << tmpl << "\n";
    out << "targets: \n";
    for (const auto &[remote, local] : copiers) {
        const bool both_ways = std::atoi(local.first.c_str()) != 0;
        out << "  " << remote.second << ": " << (local.second.empty() ? "0.0.0.0:0" : local.second)
            << (both_ways ? "<->" : "-->") << remote.first << "\n";
    }
    out << "*************************************\n";
    out.flush();
}

} // namespace canbus
