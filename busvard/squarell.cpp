/*
 * Cuts CR-ended "$" sentences from the buffer and parses each into one message shared by the whole
 * read. It announces the raw sentence and then every value gathered so far. Polling repeats the
 * identification request.
 */
#include "squarell.h"

#include "squ_data.h"
#include "usl_daemon.h"

#include <iostream>
#include <stdexcept>

namespace canbus {

squarell::~squarell()
{
    // Set only once polling has started.
    if (timer_)
        usl_daemon::instance().delete_timer(timer_);
}

void squarell::data_received()
{
    squ_data sentences; // one per read: later sentences re-announce earlier values
    for (;;) {
        const auto start = buffer_.find('$');
        if (start == std::string::npos) {
            // Without any "$", more than 400 bytes of noise are cut down to their last 80.
            if (buffer_.size() > 400)
                buffer_.erase(0, buffer_.size() - 80);
            return;
        }
        // Drops the noise before the sentence start, so positions count from the "$".
        buffer_.erase(0, start);
        const auto end = buffer_.find('\r');
        if (end == std::string::npos) {
            // A sentence that never ends is noise: give up its "$" and look for the next.
            if (buffer_.size() > max_frame) {
                buffer_.erase(0, 1);
                continue;
            }
            return;
        }
        const std::string sentence = buffer_.substr(0, end + 1);
        buffer_.erase(0, end + 1);

        try {
            sentences.set_data(sentence);
        } catch (const std::exception &e) {
            std::cout << "Parsing serial data failed (" << e.what() << "): " << sentence << std::endl;
            continue;
        }
        // Observers get the raw sentence first; the loop below then sends one pair message per
        // gathered value.
        notify(sentences);
        for (;;) {
            std::pair<std::string, std::string> value;
            try {
                value = sentences.next_value();
            } catch (const std::runtime_error &) {
                break; // "No more values"
            }
            squ_data item(value.first, value.second);
            notify(item);
        }
    }
}

void squarell::request_identification() { send(identification_request); }

void squarell::on_poll(void *context) { static_cast<squarell *>(context)->request_identification(); }

void squarell::start_polling()
{
    // Created once: the first request goes out after 1 s, then one every 5 s.
    if (!timer_)
        timer_ = usl_daemon::instance().create_timer(1, 5, on_poll, this);
}

} // namespace canbus
