#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Log.h"
#include "extension/EventLoop.h"
#include "extension/Output.h"

namespace mistvane::extension {

// The camera as a PipeWire video source node "Mistvane" (Video/Source, role Camera, driver,
// 1920x1080 at 30/1 in BGRA, BGRx, NV12, I420 or YUY2: the first reader's choice holds while
// the node runs). Its stream state is the reader signal: streaming = read. The links from the
// node name the readers.
// Without a reachable PipeWire daemon it is unavailable and keeps retrying once a second.
// The PipeWire loop runs inside the service's event loop, so every callback runs there too.
class PipeWireOutput : public Output {
  public:
    static constexpr std::int64_t kRetryNs = 1'000'000'000;

    PipeWireOutput(EventLoop& loop, Log& log);
    ~PipeWireOutput() override;

    std::string name() const override { return "pipewire"; }
    bool available() const override;
    bool hasReaders() const override;
    void send(const OutputFrame& frame) override;
    void sourceStopped() override;
    std::vector<std::string> readers() const override;

    // Frames copied into PipeWire buffers so far.
    std::uint64_t delivered() const;

    struct State;  // PipeWire objects and callbacks

  private:
    std::unique_ptr<State> state_;
};

}  // namespace mistvane::extension
