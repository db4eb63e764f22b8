// The position feed: a listener for sentrad's NMEA stream and one reader per accepted
// connection. A reader collects RMC and GGA fields and, once it has seen both, publishes
// one `nmea` message to its observers.
//
// Each reader keeps its own buffer, fields and flags, so two feeds never mix. The
// buffer is capped (see buffer_limit): a feed that never sends a complete sentence
// cannot make the client grow. The feed is one local sentrad output: the listener keeps
// at most max_feeds connections and closes further ones at once (logged at most every
// refusal_log_seconds, with a count). When accepting fails for want of descriptors or
// memory, the listener is not watched for a second, so that a waiting connection cannot
// keep the loop spinning; the first failure and the recovery are logged.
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
    static constexpr std::size_t max_feeds = 4;
    static constexpr long refusal_log_seconds = 10;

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
    std::size_t live_readers() const;
    bool paused() const { return resume_timer_ != 0; }

private:
    void take(const std::string &line);
    void publish();
    void accept_failed();
    void refuse(int fd);
    static void on_resume(void *self);

    std::map<std::string, std::string> fields_;
    int flags_ = 0; // bit 0 RMC seen, bit 1 GGA seen
    observer *reader_observer_ = nullptr;
    std::vector<std::unique_ptr<gprmc>> readers_; // listener only
    unsigned int resume_timer_ = 0;               // listener paused after a failed accept
    bool accept_failing_ = false;                 // since the last successful accept
    long refusal_logged_ = 0;                     // seconds of the last refusal line
    unsigned long refusals_unlogged_ = 0;
};
