/*
 * Decodes squarell FMS sentences: the tag picks a field table, named non-empty fields go into the
 * value table, and next_value() walks it.
 */
#include "squ_data.h"

#include "strtools.h"

#include <iostream>
#include <stdexcept>
#include <vector>

namespace canbus {

// The tables are static, so the returned pointer stays valid for the whole run.
const std::map<int, std::string> *squ_data::fields_of(const std::string &tag)
{
    static const std::map<int, std::string> fms1 = {
        {1, "mileage"}, {2, "fuel-total"}, {3, "engine-hours"}, {4, "speed"}, {5, "rpm"},
        {6, "torque"}, {8, "accelerator"}, {9, "brake"}, {10, "clutch"}, {11, "cruisecontrol"},
        {12, "PTO"}, {13, "fuel"}, {14, "temperature"}, {15, "turbo-pressure"},
        {20, "service-distance"}};
    static const std::map<int, std::string> fms2 = {
        {1, "vin"}, {2, "vrn"}, {3, "year"}, {4, "month"}, {5, "day"}, {6, "hours"},
        {7, "minutes"}, {8, "seconds"}, {9, "minoff"}, {10, "houroff"}};
    static const std::map<int, std::string> fms4 = {
        {1, "driveduration"}, {2, "cruiseduration"}, {3, "idle"}, {7, "numbrake"}, {9, "numclutch"}};
    if (tag == "$FMS1")
        return &fms1;
    if (tag == "$FMS2")
        return &fms2;
    if (tag == "$FMS4")
        return &fms4;
    return nullptr;
}

void squ_data::parse()
{
    std::string text = data_;
    chopcrlf(text);
    std::vector<std::string> fields;
    // Field 0 is the tag, so field numbers index the split sentence directly.
    tokenize(text, fields, ",");
    const std::string tag = fields.empty() ? std::string() : fields[0];
    const auto *table = fields_of(tag);
    if (!table) {
        std::cout << "SQU MSG: " << tag << std::endl;
    } else {
        // For "$FMS1,1200,,55" mileage is 1200 and engine-hours 55, while the empty fuel-total is
        // skipped and keeps any earlier value.
        for (const auto &[number, name] : *table)
            if (static_cast<std::size_t>(number) < fields.size() && !fields[number].empty())
                values_[name] = fields[number];
    }
    // Each parse rewinds the walk to the first name.
    position_ = values_.cbegin();
}

std::pair<std::string, std::string> squ_data::next_value()
{
    // At the end the walk rewinds before throwing, so the next walk starts over.
    if (position_ == values_.cend()) {
        position_ = values_.cbegin();
        throw std::runtime_error("No more values");
    }
    return *position_++;
}

} // namespace canbus
