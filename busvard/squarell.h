// The squarell FMS adapter: "$FMS..." text sentences ended by a carriage return.
//
// The adapter sends its sentences unasked; polling asks for the identification sentence
// every 5 s ("FMS2,1" CR LF). data_received() announces each sentence (raw text, for the
// copiers) followed by every value gathered so far in this read, in name order.
#pragma once

#include "serial.h"

namespace canbus {

class squarell : public serial {
public:
    ~squarell() override;

    void data_received() override;
    void start_polling() override;
    void request_identification() override;

    static constexpr const char *identification_request = "FMS2,1\r\n";

private:
    static void on_poll(void *context);
    unsigned int timer_ = 0;
};

} // namespace canbus
