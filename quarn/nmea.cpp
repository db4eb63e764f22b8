/*
 * Holds one position fix as name/value fields parsed from its comma-separated text. format()
 * renders those fields as the fixed semicolon-separated "nmea" line.
 */
#include "nmea.h"

#include <strtools.h>

#include <vector>

void nmea::parse()
{
    std::vector<std::string> elements;
    tokenize(data_, elements, ",");
    for (const std::string &element : elements) {
        std::vector<std::string> pair;
        tokenize(element, pair, "=");
        // With "a=b=c", pair[1] is "b" and the rest is ignored.
        if (pair.size() < 2)
            continue; // not a name=value pair
        fields_.emplace(pair[0], pair[1]);
    }
}

std::string nmea::get(const std::string &key) { return fields_[key]; }

std::pair<std::string, std::string> nmea::format()
{
    // A field that is missing becomes an empty text between two semicolons, because get() inserts
    // it empty.
    const std::string line = "100;0;2;" + get("time") + ";" + get("latitude") + ";" + get("longitude") + ";" +
                             get("altitude") + ";" + get("direction") + ";" + get("speed") + ";0;" + get("status") +
                             ";0;tracking;\n";
    return {"nmea", line};
}
