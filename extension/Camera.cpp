#include "extension/Camera.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

namespace mistvane::extension {

namespace {
std::uint64_t nextWhiteIdentity() {
    static std::atomic<std::uint64_t> next{kWhiteIdentityBase};
    return next++;
}
}  // namespace

std::shared_ptr<Camera> Camera::create(MainQueue& queue, Log& log, WriterPolicy policy) {
    return std::shared_ptr<Camera>(new Camera(queue, log, std::move(policy)));
}

Camera::Camera(MainQueue& queue, Log& log, WriterPolicy policy)
    : queue_(queue), log_(log), policy_(std::move(policy)) {
    output_ = std::make_unique<Port>(*this, false, log_, policy_);
    input_ = std::make_unique<Port>(*this, true, log_, policy_);
}

void Camera::start() {
    if (timer_ != 0) {
        return;
    }
    opened_ = queue_.nowNs();
    advanceNs_ = 0;
    forgetPhase();
    schedule(*opened_);
}

void Camera::schedule(std::int64_t due) {
    if (timer_ != 0) {
        queue_.cancel(timer_);
    }
    nextTickNs_ = due;
    std::weak_ptr<Camera> weak = weak_from_this();
    timer_ = queue_.repeat(std::max<std::int64_t>(0, due - queue_.nowNs()), kTickNs, [weak] {
        if (auto camera = weak.lock()) {
            camera->tick();
        }
    });
}

void Camera::stop() {
    ++generation_;
    pending_ = false;
    lastFrame_.reset();
    if (timer_ != 0) {
        queue_.cancel(timer_);
        timer_ = 0;
    }
    opened_.reset();
    lastAccepted_.reset();
    white_.reset();
}

void Camera::resetWriter() {
    ++generation_;
    pending_ = false;
    lastFrame_.reset();
    forgetPhase();
}

void Camera::sendWhite(std::int64_t now) {
    if (!white_) {
        const std::size_t stride = kFrameWidth * 4;
        const std::size_t size = stride * kFrameHeight;
        auto* bytes = new (std::nothrow) std::uint8_t[size];
        if (bytes == nullptr) {
            return;
        }
        std::memset(bytes, 255, size);
        auto picture = std::shared_ptr<Picture>(new (std::nothrow) Picture, [bytes](Picture* p) {
            delete[] bytes;
            delete p;
        });
        if (!picture) {
            delete[] bytes;
            return;
        }
        picture->data = bytes;
        picture->size = size;
        picture->width = kFrameWidth;
        picture->height = kFrameHeight;
        picture->stride = static_cast<std::uint32_t>(stride);
        picture->format = kFormatBGRA;
        picture->identity = nextWhiteIdentity();
        picture->generation = 1;
        picture->painted = Area{};
        white_ = std::move(picture);
    }
    StreamSample sample;
    sample.picture = white_;
    sample.presentationNs = queue_.nowNs();
    sample.durationNs = kFrameDurationNs;
    output_->stream().send(sample, 0, now);
}

void Camera::tick() {
    const std::int64_t now = queue_.nowNs();
    while (nextTickNs_ <= now) {
        nextTickNs_ += kTickNs;
    }
    if (!lastFrame_ || (now >= *lastFrame_ && now - *lastFrame_ >= kKeepAliveNs)) {
        sendWhite(now);
    }
    if (pending_ || !input_->writer()) {
        return;
    }
    pending_ = true;
    requestedNs_ = now;
    const std::int64_t g = generation_;
    std::weak_ptr<Camera> weak = weak_from_this();
    MainQueue* queue = &queue_;
    input_->stream().consume(input_->writer(), [weak, g, queue](ConsumeResult result) {
        queue->post([weak, g, result = std::move(result)]() mutable {
            if (auto camera = weak.lock()) {
                camera->completed(g, std::move(result));
            }
        });
    });
}

void Camera::followWriter(std::int64_t lateNs) {
    if (lateNs > kTickNs / 2) {
        return;  // the writer skipped a frame or paused: that says nothing about its phase
    }
    lateness_[latenessNext_++ % lateness_.size()] = lateNs;
    latenessCount_ = std::min(latenessCount_ + 1, lateness_.size());
    const std::int64_t latest =
        *std::max_element(lateness_.begin(), lateness_.begin() + std::ptrdiff_t(latenessCount_));
    // The latest frame of the last second should come just before its tick: later ones would
    // leave when they come in, off the beat; earlier ones wait longer than they need. A late
    // frame moves the ticks at once (one longer interval instead of many uneven ones); early
    // ones bring them back a little at a time.
    std::int64_t shift = 0;  // positive: ticks later
    if (latest >= 0) {
        shift = latest + kLeadNs / 2;
    } else if (latest < -kLeadNs) {
        shift = -std::min(kPhaseStepNs, -latest - kLeadNs / 2);
    }
    if (shift == 0) {
        return;
    }
    std::int64_t due = nextTickNs_ + shift;
    if (due <= queue_.nowNs()) {
        return;  // too late to move this tick; the next frame will tell again
    }
    for (std::size_t k = 0; k < latenessCount_; ++k) {
        lateness_[k] -= shift;
    }
    // Ticks never outnumber the free-running clock's by more than one: a writer running
    // faster than 30 frames a second costs a tick now and then rather than a faster clock.
    advanceNs_ -= shift;
    if (advanceNs_ >= kTickNs) {
        advanceNs_ -= kTickNs;
        due += kTickNs;
    } else if (advanceNs_ <= -kTickNs) {
        advanceNs_ += kTickNs;  // a slower writer: one tick fewer, which it had no frame for
    }
    schedule(due);
}

void Camera::forgetPhase() {
    latenessCount_ = 0;
    latenessNext_ = 0;
}

void Camera::completed(std::int64_t g, ConsumeResult result) {
    if (g != generation_) {
        return;
    }
    pending_ = false;
    if (!result.sample || result.error) {
        return;
    }
    // When the frame came in, against the tick that asked for it.
    followWriter(queue_.nowNs() - result.waitedNs - requestedNs_);
    const std::int64_t now = queue_.nowNs();
    input_->stream().scheduledOutputChanged(result.sequence, now);

    const StreamSample& sample = *result.sample;
    const Picture* picture = sample.picture.get();
    if (picture == nullptr || picture->width != kFrameWidth || picture->height != kFrameHeight ||
        picture->format != kFormatBGRA) {
        return;
    }
    const std::int64_t hostNow = queue_.nowNs();
    if (!sample.presentationNs || !opened_) {
        return;
    }
    const std::int64_t pts = *sample.presentationNs;
    if (pts < *opened_ || pts > hostNow || (lastAccepted_ && pts <= *lastAccepted_) ||
        hostNow - pts >= kMaxAgeNs) {
        return;
    }
    StreamSample restamped;
    restamped.picture = sample.picture;
    restamped.presentationNs = hostNow;
    restamped.durationNs = kFrameDurationNs;
    if (!lastFrame_) {
        log_.message("First frame forwarded");
    }
    if (Log::verbose()) {
        char text[96];
        std::snprintf(text, sizeof text, "frame forwarded age=%.1fms waited=%.1fms",
                      double(hostNow - pts) / 1e6, double(result.waitedNs) / 1e6);
        log_.detail(text);
    }
    lastFrame_ = now;
    lastAccepted_ = pts;
    output_->stream().send(restamped, result.discontinuity, now);
}

}  // namespace mistvane::extension
