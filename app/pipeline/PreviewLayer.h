#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "common/Sample.h"

namespace mistvane {

// The preview display: holds the newest output sample for the window to draw. The frame driver
// enqueues and flushes on its queue; the window reads and waits on its own thread.
class PreviewLayer {
  public:
    // Runs on the enqueueing thread after every change; the window posts to its own thread.
    using Changed = std::function<void()>;

    PreviewLayer() = default;
    PreviewLayer(const PreviewLayer&) = delete;
    PreviewLayer& operator=(const PreviewLayer&) = delete;

    // Frame driver side.
    bool isReadyForMoreMediaData() const;
    bool requiresFlushToResumeDecoding() const;
    // Replaces the sample shown.
    void enqueue(const Sample& sample);
    // Ends a failed state; the image shown stays.
    void flush();
    // Also removes the image shown, so a stopped camera leaves no stale picture.
    void flushWithRemovalOfDisplayedImage();

    // Window side.
    std::optional<Sample> displayed() const;
    // Counts every change: a window that saw this value has seen the sample.
    std::uint64_t generation() const;
    void setChanged(Changed changed);
    // The window cannot show pictures for now (hidden): the driver skips its samples.
    void setReady(bool ready);
    // Drawing failed; the driver flushes before the next sample.
    void reportFailure();

  private:
    void changed(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::optional<Sample> sample_;
    std::uint64_t generation_ = 0;
    bool ready_ = true;
    bool failed_ = false;
    Changed changed_;
};

}  // namespace mistvane
