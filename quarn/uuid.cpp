/*
 * Formats a random UUID and upper-cases it; toupper leaves digits and hyphens unchanged.
 */
#include "uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cctype>

std::string new_uuid()
{
    boost::uuids::random_generator_mt19937 generator;
    std::string text = boost::uuids::to_string(generator());
    for (char &c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}
