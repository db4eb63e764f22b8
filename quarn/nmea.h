// One position fix as named fields (time, status, latitude, hemi_ns, longitude, hemi_ew,
// speed, direction from RMC; quality, nsat, hdop, altitude from GGA). Its text is the
// list of name=value pairs joined by ",".
#pragma once

#include <message.h>

#include <map>
#include <string>

class nmea : public message {
public:
    void parse() override;                          // fills the fields; the first value of a name wins
    std::string get(const std::string &key) override; // an unknown name is added, empty
    std::pair<std::string, std::string> format() override;

    const std::map<std::string, std::string> &fields() const { return fields_; }

private:
    std::map<std::string, std::string> fields_;
};
