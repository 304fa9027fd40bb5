#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "extension/Picture.h"

namespace mistvane::extension {

// One frame of the source stream as outputs receive it.
struct OutputFrame {
    PictureRef picture;       // 1920x1080 BGRA, read-only, shared
    std::int64_t hostTimeNs;  // presentation time on the host clock (CLOCK_MONOTONIC)
    bool white = false;       // the keep-alive picture, not the writer's
};

// A way for applications to read the camera (a PipeWire node, a v4l2loopback device...).
// All calls happen on the service's event loop; an output registers its own descriptors and
// timers with that loop. Several outputs feed the one source stream: it runs while any output
// has a reader, and the device is listed while any output is available.
class Output {
  public:
    virtual ~Output() = default;

    // Short name for log lines ("pipewire", "v4l2loopback").
    virtual std::string name() const = 0;
    // Whether applications can currently find this output at all.
    virtual bool available() const = 0;
    // Whether some application currently reads it.
    virtual bool hasReaders() const = 0;
    // The applications reading it, as names a person recognises ("Chromium", "obs"), when
    // the output can tell; sorted, without repeats. A change is announced like the others.
    virtual std::vector<std::string> readers() const { return {}; }
    // Each frame of the running source stream, about 30 per second. The output copies or
    // converts what it needs, or keeps the reference while it still reads the picture.
    virtual void send(const OutputFrame& frame) = 0;
    // The source stream stopped: no frames until it runs again. Drop held pictures here.
    virtual void sourceStopped() {}

    // The service's hook, called after available() or hasReaders() changed.
    void setChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }

  protected:
    void notifyChanged() {
        if (changed_) {
            changed_();
        }
    }

  private:
    std::function<void()> changed_;
};

}  // namespace mistvane::extension
