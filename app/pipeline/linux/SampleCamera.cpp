/*
 * Plays a still picture as a camera stream: load fits the PNG once onto an NV12 strip wider than a
 * frame, and frameAt returns a window of that strip that slides with time. start runs produce on a
 * thread, which queues frames at a steady rate and calls altered; the reader then takes them with
 * dequeue. mutex_ guards the streaming flag, the ready frames and the callback. stop joins the
 * thread, so altered must not call it.
 */
#include "app/pipeline/linux/SampleCamera.h"

#include <png.h>
#include <time.h>
#include <unistd.h>

#include <libyuv.h>
#include <cmath>
#include <filesystem>

#include "common/HostClock.h"

namespace mistvane {
namespace {

// How far the picture sways either way, in pixels (even, so chroma stays aligned), and the
// length of one sway.
constexpr int kSway = 32;
constexpr double kSwayPeriod = 7.0;
// Neutral grey behind the photograph (BGRA).
constexpr std::uint8_t kBackground = 0x9c;

std::string executableFolder() {
    char path[4096];
    // readlink writes no terminating zero, so one byte is kept back for it.
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return {};
    }
    path[n] = 0;
    return std::filesystem::path(path).parent_path().string();
}

}  // namespace

SampleCamera::SampleCamera(std::string photoPath) : photoPath_(std::move(photoPath)) {}

SampleCamera::~SampleCamera() {
    stop();
}

std::string SampleCamera::findPhoto(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<fs::path> candidates;
    const std::string exe = folder.empty() ? executableFolder() : folder;
    if (!exe.empty()) {
        candidates.push_back(fs::path(exe) / ".." / "share" / "mistvane" / "astronaut.png");
    }
    candidates.push_back(fs::path(MISTVANE_DATA_DIR) / "astronaut.png");
    // With an error code passed in, a path that cannot be examined counts as absent and does not
    // throw.
    std::error_code ec;
    for (const auto& c : candidates) {
        if (fs::is_regular_file(c, ec)) {
            return fs::weakly_canonical(c, ec).string();
        }
    }
    return {};
}

bool SampleCamera::load() {
    if (strip_) {
        return true;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, photoPath_.c_str())) {
        return false;
    }
    // This is the byte order that libyuv calls ARGB, so the pixels can go to ARGBScale as they
    // are.
    image.format = PNG_FORMAT_BGRA;
    // The limit keeps the arithmetic below in range: 8192 x 720 is 5898240, and the pixels take at
    // most 268435456 bytes.
    if (image.width == 0 || image.height == 0 || image.width > 8192 || image.height > 8192) {
        png_image_free(&image);
        return false;
    }
    std::vector<std::uint8_t> photo(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, photo.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    const int pw = int(image.width), ph = int(image.height);

    // Fit the photograph to the frame height, centred on a grey strip wide enough to sway.
    const int stripWidth = kWidth + 2 * kSway;
    const int fitHeight = kHeight;
    // A 512 x 512 photo becomes 720 x 720 and starts at column 312 of 1344; one of 1920 x 1080
    // becomes 1280 wide and starts at 32. Clearing the low bit keeps width and start even.
    const int fitWidth = std::min(stripWidth, (pw * fitHeight / ph) & ~1);
    std::vector<std::uint8_t> canvas(std::size_t(stripWidth) * kHeight * 4, kBackground);
    for (std::size_t i = 3; i < canvas.size(); i += 4) {
        canvas[i] = 0xff;
    }
    const int left = ((stripWidth - fitWidth) / 2) & ~1;
    libyuv::ARGBScale(photo.data(), pw * 4, pw, ph, canvas.data() + std::size_t(left) * 4,
                      stripWidth * 4, fitWidth, fitHeight, libyuv::kFilterBilinear);

    // ARGBToNV12 writes limited-range values, hence ColorRange::Video.
    auto strip = PixelBuffer::create(PixelFormat::NV12, stripWidth, kHeight, ColorRange::Video);
    if (!strip ||
        libyuv::ARGBToNV12(canvas.data(), stripWidth * 4, strip->data(0), int(strip->stride(0)),
                           strip->data(1), int(strip->stride(1)), stripWidth, kHeight) != 0) {
        return false;
    }
    strip_ = strip;
    return true;
}

std::shared_ptr<PixelBuffer> SampleCamera::frameAt(double t) {
    if (!load() || held_->load() >= kBuffers) {
        return nullptr;
    }
    const double phase = std::sin(2 * M_PI * std::fmod(t, kSwayPeriod) / kSwayPeriod);
    // The offset runs from 0 to 64: 32 at t = 0, 64 at 1.75 s and 0 at 5.25 s, so the window ends
    // at column 1344 at most, the strip's width. One even offset serves both planes, since a UV
    // pair takes two bytes for two pixels.
    const int offset = (int(std::lround((1 + phase) * kSway)) & ~1);
    // A window of the strip, as a camera hands out its own buffers: nothing is copied.
    std::shared_ptr<PixelBuffer> strip = strip_;
    std::shared_ptr<std::atomic<int>> held = held_;
    ++*held;
    // The last row counts only up to the window's width; a full stride would reach past the plane
    // once the window is shifted.
    const std::size_t lumaBytes = strip->stride(0) * (kHeight - 1) + kWidth;
    const std::size_t chromaBytes = strip->stride(1) * (kHeight / 2 - 1) + kWidth;
    return PixelBuffer::wrap(PixelFormat::NV12, kWidth, kHeight, ColorRange::Video,
                             {{strip->data(0) + offset, strip->stride(0), lumaBytes},
                              {strip->data(1) + offset, strip->stride(1), chromaBytes}},
                             [strip, held] { --*held; });
}

bool SampleCamera::start(std::function<void()> altered) {
    // An earlier producer is joined first, because assigning to a std::thread that is still
    // joinable ends the program.
    stop();
    if (!load()) {
        return false;
    }
    std::lock_guard lock(mutex_);
    streaming_ = true;
    altered_ = std::move(altered);
    producer_ = std::thread([this] { produce(); });
    return true;
}

void SampleCamera::stop() {
    {
        // The flag changes under the mutex, so the producer cannot miss the wake between its check
        // and its wait. The join comes after unlocking because produce needs the mutex to leave.
        std::lock_guard lock(mutex_);
        if (!streaming_) {
            return;
        }
        streaming_ = false;
        ready_.clear();
    }
    wake_.notify_all();
    if (producer_.joinable()) {
        producer_.join();
    }
}

bool SampleCamera::running() const {
    std::lock_guard lock(mutex_);
    return streaming_;
}

std::optional<Sample> SampleCamera::dequeue() {
    std::lock_guard lock(mutex_);
    if (ready_.empty()) {
        return std::nullopt;
    }
    Sample s = std::move(ready_.front());
    ready_.pop_front();
    return s;
}

void SampleCamera::produce() {
    // At 30 frames a second this is 33333333 ns.
    const std::int64_t interval = std::int64_t(1e9 / kRate);
    std::int64_t next = HostClock::nanoseconds();
    const double origin = HostClock::toSeconds(next);
    auto description = std::make_shared<FormatDescription>(
        FormatDescription{PixelFormat::NV12, kWidth, kHeight, ColorRange::Video});
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // Sleep to the next frame on the host clock; stop wakes it at once.
            while (streaming_) {
                std::int64_t now = HostClock::nanoseconds();
                if (now >= next) {
                    break;
                }
                wake_.wait_for(lock, std::chrono::nanoseconds(next - now));
            }
            if (!streaming_) {
                return;
            }
        }
        std::int64_t now = HostClock::nanoseconds();
        // Ticks keep to a fixed grid: waking 5 ms late does not move the next one.
        next += interval;
        if (next < now) {
            next = now + interval;  // fell behind: do not catch up in a burst
        }
        auto image = frameAt(HostClock::toSeconds(now) - origin);
        if (!image) {
            // With kBuffers frames still held, this tick passes without a frame. next has already
            // moved on, so the loop sleeps and does not spin.
            continue;
        }
        std::function<void()> altered;
        {
            std::lock_guard lock(mutex_);
            if (!streaming_) {
                return;
            }
            // A camera keeps only a few frames: the oldest unread one is lost.
            while (ready_.size() >= 2) {
                ready_.pop_front();
            }
            ready_.push_back(Sample{image, description, now});
            // Copied so that it runs without the lock, which lets the callback call dequeue.
            altered = altered_;
        }
        altered();
    }
}

}  // namespace mistvane
