// `frame_writer`: whole frames to a non-blocking stream peer.
//
// A slow peer must neither stall the bridge nor receive a frame cut in two and glued to
// the next one. A frame goes out at once as far as the socket takes it; the unsent tail
// (never more than one frame) is kept and finished before anything else is written.
// While a tail is still waiting, or when the socket takes nothing at all, a new frame is
// refused whole: the caller skips it or offers it again later.
#pragma once

#include <string>

namespace canbus {

class frame_writer {
public:
    enum result { written, refused, failed };

    // written: the frame is out or its tail is kept; refused: nothing of it was written;
    // failed: the connection is broken (errno tells why) and the tail is forgotten.
    result write(int fd, const std::string &frame);
    void reset() { tail_.clear(); }   // a new connection starts on a frame boundary
    std::size_t tail() const { return tail_.size(); }

private:
    std::string tail_;
};

} // namespace canbus
