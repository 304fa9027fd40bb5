#pragma once

#include <functional>
#include <optional>

#include "common/Sample.h"

namespace mistvane {

// A camera's own capture stream, read directly: the newest frame is taken, the rest are given
// back at once. Used from one queue at a time.
class RawStream {
  public:
    virtual ~RawStream() = default;
    // Opens the camera and starts streaming; `altered` runs on a thread of the stream's own
    // each time frames become ready. False when the camera cannot stream.
    virtual bool start(std::function<void()> altered) = 0;
    // Stops streaming; no `altered` call runs after it returns. Frames still held stay valid.
    virtual void stop() = 0;
    virtual bool running() const = 0;
    // The next ready frame, absent when none is ready.
    virtual std::optional<Sample> dequeue() = 0;
};

}  // namespace mistvane
