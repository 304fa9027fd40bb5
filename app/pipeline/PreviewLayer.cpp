/*
 * Holds one sample behind a mutex, where a newer one overwrites the older. A reported failure
 * makes enqueue drop samples until one of the flushes clears it. Enqueueing and flushing end in a
 * shared step that counts the change and notifies the listener.
 */
#include "app/pipeline/PreviewLayer.h"

namespace mistvane {

bool PreviewLayer::isReadyForMoreMediaData() const {
    std::lock_guard lock(mutex_);
    return ready_ && !failed_;
}

bool PreviewLayer::requiresFlushToResumeDecoding() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

void PreviewLayer::enqueue(const Sample& sample) {
    std::unique_lock lock(mutex_);
    if (failed_ || !sample.buffer) {
        return;
    }
    sample_ = sample;
    changed(lock);
}

void PreviewLayer::flush() {
    std::unique_lock lock(mutex_);
    failed_ = false;
    changed(lock);
}

void PreviewLayer::flushWithRemovalOfDisplayedImage() {
    std::unique_lock lock(mutex_);
    failed_ = false;
    sample_.reset();
    changed(lock);
}

std::optional<Sample> PreviewLayer::displayed() const {
    std::lock_guard lock(mutex_);
    return sample_;
}

std::uint64_t PreviewLayer::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void PreviewLayer::setChanged(Changed changed) {
    std::lock_guard lock(mutex_);
    changed_ = std::move(changed);
}

void PreviewLayer::setReady(bool ready) {
    std::lock_guard lock(mutex_);
    ready_ = ready;
}

void PreviewLayer::reportFailure() {
    std::lock_guard lock(mutex_);
    failed_ = true;
}

// Takes the caller's held lock and releases it before the callback, so the callback may call back
// into this layer without deadlock. The copy keeps the function alive if setChanged replaces it
// meanwhile.
void PreviewLayer::changed(std::unique_lock<std::mutex>& lock) {
    ++generation_;
    Changed notify = changed_;
    lock.unlock();
    if (notify) {
        notify();
    }
}

}  // namespace mistvane
