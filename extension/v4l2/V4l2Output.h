#pragma once

#include "extension/EventLoop.h"
#include "extension/Output.h"
#include "extension/v4l2/LoopbackOutput.h"
#include "extension/v4l2/V4l2OutputKernel.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace mistvane::v4l2 {

// The v4l2loopback device as one of the camera service's outputs: runs `LoopbackOutput` on
// the service's event loop (its wake-ups as timers, reader events as a watched descriptor).
class V4l2Output final : public extension::Output {
  public:
    V4l2Output(extension::EventLoop& loop, std::unique_ptr<V4l2OutputKernel> kernel,
               LoopbackFormat format, LoopbackOutput::Log log);
    ~V4l2Output() override;
    V4l2Output(const V4l2Output&) = delete;
    V4l2Output& operator=(const V4l2Output&) = delete;

    // First search for the device; until then the output is absent.
    void start();

    std::string name() const override { return "v4l2loopback"; }
    bool available() const override { return output_.available(); }
    bool hasReaders() const override { return output_.hasReaders(); }
    void send(const extension::OutputFrame& frame) override;
    std::vector<std::string> readers() const override { return output_.readerNames(); }

    const LoopbackOutput& loopback() const { return output_; }
    void setDetailLog(LoopbackOutput::Log log) { output_.setDetailLog(std::move(log)); }

  private:
    void run();
    void rearm();

    extension::EventLoop& loop_;
    std::unique_ptr<V4l2OutputKernel> kernel_;
    LoopbackOutput output_;
    extension::EventLoop::Id timer_ = 0;
    extension::EventLoop::Id watch_ = 0;
    int watchedFd_ = -1;
    extension::EventLoop::Id openWatch_ = 0;
    int watchedOpenFd_ = -1;
    // Content keys: one per distinct (identity, generation) of the pictures sent.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> lastPicture_;
    std::uint64_t key_ = 0;
};

}  // namespace mistvane::v4l2
