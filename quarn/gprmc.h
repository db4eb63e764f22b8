// The position feed: a listener for sentrad's NMEA stream and one reader per accepted
// connection. A reader collects RMC and GGA fields and, once it has seen both, publishes
// one `nmea` message to its observers.
//
// Each reader keeps its own buffer, fields and flags, so two feeds never mix. The
// buffer is capped (see buffer_limit): a feed that never sends a complete sentence
// cannot make the client grow.
#pragma once

#include "sockets.h"

#include <message.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

class gprmc : public subject, public sockets {
public:
    static constexpr std::size_t buffer_limit = 4096; // NMEA sentences are at most 82 bytes

    gprmc(const std::string &address, int port); // the listener
    explicit gprmc(int fd);                      // a reader on an accepted connection
    ~gprmc() override;

    void set_reader_observer(observer *o) { reader_observer_ = o; }

    void on_accept() override;
    void on_data() override;        // the sentence parser
    void feed(const std::string &bytes); // as if the bytes had just been read

    const std::map<std::string, std::string> &fields() const { return fields_; }
    int flags() const { return flags_; }
    std::size_t readers() const { return readers_.size(); }

private:
    void take(const std::string &line);
    void publish();

    std::map<std::string, std::string> fields_;
    int flags_ = 0; // bit 0 RMC seen, bit 1 GGA seen
    observer *reader_observer_ = nullptr;
    std::vector<std::unique_ptr<gprmc>> readers_; // listener only
};
