/*
 * Cuts STX...ETX replies from the receive buffer into busvard messages, and polls the adapter with
 * request frames on one timer per configured attribute.
 */
#include "vimcom.h"

#include "busvard_message.h"
#include "config.h"
#include "strtools.h"
#include "usl_daemon.h"
#include "vimcom_codes.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace canbus {

namespace {
constexpr char stx = '\x02';
constexpr char etx = '\x03';
} // namespace

vimcom::~vimcom()
{
    // Every timer points into polls_, so each is deleted before the list goes.
    for (unsigned int id : timers_)
        usl_daemon::instance().delete_timer(id);
}

void vimcom::data_received()
{
    for (;;) {
        const auto start = buffer_.find(stx);
        if (start == std::string::npos) {
            // Without an STX, more than 200 bytes are cut down to their last 40.
            if (buffer_.size() > 200)
                buffer_.erase(0, buffer_.size() - 40);
            return;
        }
        buffer_.erase(0, start);
        const auto end = buffer_.find(etx);
        if (end == std::string::npos) {
            // A frame that never ends is noise: give up its STX and look for the next.
            if (buffer_.size() > max_frame) {
                buffer_.erase(0, 1);
                continue;
            }
            return;
        }
        // The frame keeps both markers; the buffer continues right after the ETX.
        const std::string frame = buffer_.substr(0, end + 1);
        buffer_.erase(0, end + 1);

        busvard msg;
        try {
            msg.set_data(frame);
        } catch (const std::exception &e) {
            // Dropped; the frames behind it are still good.
            std::cout << "Parsing serial data failed (" << e.what() << "): " << frame << std::endl;
            continue;
        }
        notify(msg);
    }
}

std::string vimcom::request_frame(const std::string &name)
{
    const int found = vimcom_code_of(mytolower(name));
    // An unknown name asks for code FF.
    const unsigned code = found < 0 ? 0xFFu : static_cast<unsigned>(found) & 0xFFu;
    char text[32];
    // The checksum is 01 XOR code, so code 12 gives STX "011213" ETX.
    std::snprintf(text, sizeof text, "\x02%02X%02X%02X\x03", 0x01u, code, 0x01u ^ code);
    return text;
}

void vimcom::request(const std::string &name)
{
    // While the port is closed, nothing is sent and no pause is taken.
    if (fd_ < 0)
        return;
    send(request_frame(name));
    usleep(10000); // the adapter needs a gap between two requests
}

void vimcom::on_poll(void *context)
{
    auto *p = static_cast<poll *>(context);
    p->adapter->request(p->name);
}

void vimcom::start_polling()
{
    // Timer n fires first after n seconds, which spreads out the first round; non-positive
    // intervals get no timer.
    int first = 1;
    for (const auto &[interval, name] : messages_) {
        if (interval <= 0)
            continue;
        // The timer gets the list element's address, which a std::list never moves.
        polls_.push_back({this, name});
        timers_.push_back(usl_daemon::instance().create_timer(first++, interval, on_poll, &polls_.back()));
    }
}

} // namespace canbus
