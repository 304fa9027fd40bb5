#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/Log.h"
#include "extension/EventLoop.h"
#include "extension/Output.h"

namespace mistvane::extension {

// The camera as a PipeWire video source node "Mistvane" (Video/Source, role Camera, BGRx
// 1920x1080 at 30/1, driver). Its stream state is the reader signal: streaming = read.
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

    // Frames copied into PipeWire buffers so far.
    std::uint64_t delivered() const;

    struct State;  // PipeWire objects and callbacks

  private:
    std::unique_ptr<State> state_;
};

}  // namespace mistvane::extension
