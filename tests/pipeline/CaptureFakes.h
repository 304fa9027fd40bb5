/*
 * Replaces cameras, capture session, segmenter and log with objects that a test can steer and
 * inspect. In Cameras, arrive queues a frame and calls the reader's callback, and the reader takes
 * it through InputQueue; frames for the virtual camera go through SinkQueue into sinkQueue, which
 * drain and take empty. One mutex guards this state, and callbacks run outside it because they may
 * come back for a frame. Session reports what was done to it through a shared Control, whose
 * delegate the test calls to hand in frames.
 */
#pragma once

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/pipeline/CameraDevice.h"
#include "app/pipeline/CameraSystem.h"
#include "app/pipeline/CaptureSession.h"
#include "app/pipeline/Segmenter.h"
#include "common/Identifiers.h"
#include "common/Log.h"
#include "common/SerialQueue.h"

namespace mistvane::fakes {

struct Camera final : CameraDevice {
    std::string uid;
    DeviceType type = DeviceType::builtInWideAngleCamera;
    bool allowed = true;
    std::vector<FrameRateRange> rates;
    // When false, lockForConfiguration fails.
    bool lockable = true;
    // Each minimum frame duration that was set, in order.
    std::vector<FrameDuration> durations;

    // Starts with one range of 1 to 30 frames per second; a test may change rates afterwards.
    Camera(std::string id, DeviceType t) : uid(std::move(id)), type(t) {
        FrameRateRange range;
        range.minFrameRate = 1;
        range.maxFrameRate = 30;
        rates.push_back(range);
    }
    std::string uniqueID() const override { return uid; }
    std::string localizedName() const override { return uid; }
    DeviceType deviceType() const override { return type; }
    std::uint32_t transportType() const override { return kTransportUSB; }
    bool authorized() const override { return allowed; }
    std::vector<FrameRateRange> videoSupportedFrameRateRanges() const override { return rates; }
    bool lockForConfiguration() override { return lockable; }
    void setActiveVideoMinFrameDuration(FrameDuration d) override { durations.push_back(d); }
    void unlockForConfiguration() override {}
};

// The object space: physical cameras with an input stream each, and the virtual camera with
// its sink stream (capacity 2) that a reader drains.
class Cameras final : public CameraSystem {
  public:
    // Physical cameras take ids from 10 upwards in steps of two, so they stay clear of 100 and 101
    // up to 45 cameras.
    static constexpr cmio::ObjectId kVirtual = 100;
    static constexpr cmio::ObjectId kSinkStream = 101;

    struct Physical {
        std::string uid;
        // The device's id; its input stream is id + 1.
        cmio::ObjectId id;
        std::deque<Sample> ready;
        // The reader's callback, set while its queue is open and empty otherwise.
        QueueAltered altered;
        bool queueOpen = false;
        bool streaming = false;
        bool failStart = false;
        // Counts each attempt, including those that failStart makes fail.
        int starts = 0;
    };

    std::mutex mutex;
    std::vector<Physical> physical;
    bool virtualPresent = true;
    // Makes starting the sink stream fail; its queue can still be opened.
    bool sinkRefuses = false;
    bool sinkStreaming = false;
    std::deque<Sample> sinkQueue;
    // All frames ever accepted by the sink. It does not go down when they are taken or the stream
    // stops.
    int enqueued = 0;

    // The first camera gets id 10, the second 12. The reference holds only until the next camera
    // is added, since the vector may move its elements.
    Physical& addPhysical(const std::string& uid) {
        physical.push_back({uid, cmio::ObjectId(10 + 2 * physical.size()), {}, {}});
        return physical.back();
    }
    // Accepts a device or its stream: 12 and 13 both find the camera with id 12. It takes no lock,
    // because the methods that call it hold the mutex already and locking twice would hang.
    Physical* find(cmio::ObjectId object) {
        for (auto& p : physical) {
            if (p.id == object || p.id + 1 == object) {
                return &p;
            }
        }
        return nullptr;
    }
    // Puts a frame into a camera's stream and tells the reader.
    void arrive(const std::string& uid, Sample sample) {
        // The callback is copied under the lock and called after it, because a reader that answers
        // by calling dequeue locks the same mutex.
        QueueAltered altered;
        {
            std::lock_guard lock(mutex);
            for (auto& p : physical) {
                if (p.uid == uid) {
                    // The frame is moved away, so uids have to be unique. It is queued even if no
                    // reader is there to be told.
                    p.ready.push_back(std::move(sample));
                    altered = p.altered;
                }
            }
        }
        if (altered) {
            altered();
        }
    }
    // The camera says a frame is ready but has none to give (a buffer it marked as broken).
    void signalEmpty(const std::string& uid) {
        // The same signal as in arrive but with nothing added, so a reader that had emptied the
        // stream gets nothing from dequeue.
        QueueAltered altered;
        {
            std::lock_guard lock(mutex);
            for (auto& p : physical) {
                if (p.uid == uid) {
                    altered = p.altered;
                }
            }
        }
        if (altered) {
            altered();
        }
    }
    // A reader takes what is queued.
    int drain() {
        std::lock_guard lock(mutex);
        // The count is taken before clearing and tells the test how many frames were waiting.
        int n = int(sinkQueue.size());
        sinkQueue.clear();
        return n;
    }
    // A reader at its own pace takes the oldest queued frame.
    bool take() {
        std::lock_guard lock(mutex);
        // False tells the test that there was nothing to take.
        if (sinkQueue.empty()) {
            return false;
        }
        sinkQueue.pop_front();
        return true;
    }

    // The one source for both property calls below, so the size and the data always follow the
    // same rules. On an error d stays as it was given.
    cmio::Status read(cmio::ObjectId object, cmio::PropertyAddress a, std::vector<std::byte>& d) {
        std::lock_guard lock(mutex);
        auto put = [&d](const void* p, std::size_t n) {
            d.resize(n);
            // An empty vector may have a null data pointer, which memcpy must not be given.
            if (n) {
                std::memcpy(d.data(), p, n);
            }
        };
        // Physical cameras come in the order they were added and the virtual one last, if present.
        // Each id takes 4 bytes.
        if (object == cmio::kSystemObject && a.selector == cmio::kHardwareDevices) {
            std::vector<cmio::ObjectId> ids;
            for (auto& p : physical) {
                ids.push_back(p.id);
            }
            if (virtualPresent) {
                ids.push_back(kVirtual);
            }
            put(ids.data(), ids.size() * 4);
            return cmio::Status::ok;
        }
        std::string uid;
        std::vector<cmio::ObjectId> streams;
        if (object == kVirtual && virtualPresent) {
            uid = std::string(ids::kDeviceUid);
            // The virtual camera has its stream only in the output scope and a physical one only
            // in the input scope. Another scope is no error and gives an empty list.
            if (a.scope == cmio::kScopeOutput) {
                streams = {kSinkStream};
            }
        } else if (auto* p = find(object); p && p->id == object) {
            // find also accepts stream ids, so the condition compares the id again; asking a
            // stream for these properties ends as an unknown object.
            uid = p->uid;
            if (a.scope == cmio::kScopeInput) {
                streams = {p->id + 1};
            }
        } else {
            return cmio::Status::unknownObject;
        }
        if (a.selector == cmio::kDeviceUID) {
            // The characters only, without a closing zero.
            put(uid.data(), uid.size());
        } else if (a.selector == cmio::kDeviceStreams) {
            put(streams.data(), streams.size() * 4);
        } else {
            return cmio::Status::unknownProperty;
        }
        return cmio::Status::ok;
    }

    cmio::Status propertyDataSize(cmio::ObjectId o, cmio::PropertyAddress a,
                                  std::uint32_t& size) override {
        std::vector<std::byte> d;
        auto s = read(o, a, d);
        // After an error d is empty, so the size is 0.
        size = std::uint32_t(d.size());
        return s;
    }
    cmio::Status propertyData(cmio::ObjectId o, cmio::PropertyAddress a, std::span<std::byte> out,
                              std::uint32_t& written) override {
        std::vector<std::byte> d;
        auto s = read(o, a, d);
        // A buffer that is too small gets the beginning of the data and the status stays ok;
        // written tells how much was copied.
        written = std::uint32_t(std::min(out.size(), d.size()));
        if (written) {
            std::memcpy(out.data(), d.data(), written);
        }
        return s;
    }

    struct InputQueue final : BufferQueue {
        Cameras& owner;
        // An id and not a pointer, as the vector of cameras may move while the queue is open.
        cmio::ObjectId stream;
        InputQueue(Cameras& o, cmio::ObjectId s) : owner(o), stream(s) {}
        ~InputQueue() override {
            std::lock_guard lock(owner.mutex);
            // Closing the queue takes the callback away, so a later arrive queues its frame
            // without calling a reader that is gone.
            if (auto* p = owner.find(stream)) {
                p->queueOpen = false;
                p->altered = nullptr;
            }
        }
        std::size_t count() override { return 0; }
        std::size_t capacity() override { return 4; }
        cmio::Status enqueue(const Sample&) override { return cmio::Status::refused; }
        std::optional<Sample> dequeue() override {
            std::lock_guard lock(owner.mutex);
            auto* p = owner.find(stream);
            // Empty is an ordinary answer here, as after signalEmpty.
            if (!p || p->ready.empty()) {
                return std::nullopt;
            }
            Sample s = p->ready.front();
            p->ready.pop_front();
            return s;
        }
    };
    struct SinkQueue final : BufferQueue {
        Cameras& owner;
        explicit SinkQueue(Cameras& o) : owner(o) {}
        std::size_t count() override {
            std::lock_guard lock(owner.mutex);
            return owner.sinkQueue.size();
        }
        std::size_t capacity() override { return 2; }
        cmio::Status enqueue(const Sample& s) override {
            std::lock_guard lock(owner.mutex);
            // Refuses the third frame, in line with capacity(), and does not count it in enqueued.
            if (owner.sinkQueue.size() >= 2) {
                return cmio::Status::failed;
            }
            owner.sinkQueue.push_back(s);
            ++owner.enqueued;
            return cmio::Status::ok;
        }
        std::optional<Sample> dequeue() override { return std::nullopt; }
    };

    std::unique_ptr<BufferQueue> copyBufferQueue(cmio::ObjectId stream,
                                                 QueueAltered altered) override {
        std::lock_guard lock(mutex);
        if (stream == kSinkStream) {
            // The callback is not used for the sink, so a writer is not told when a reader makes
            // room.
            return virtualPresent ? std::make_unique<SinkQueue>(*this) : nullptr;
        }
        auto* p = find(stream);
        // Only the stream's own id opens a queue; find alone would accept the device's id as well.
        if (!p || p->id + 1 != stream) {
            return nullptr;
        }
        p->queueOpen = true;
        p->altered = std::move(altered);
        return std::make_unique<InputQueue>(*this, stream);
    }
    cmio::Status startStream(cmio::ObjectId device, cmio::ObjectId stream) override {
        std::lock_guard lock(mutex);
        if (stream == kSinkStream) {
            if (!virtualPresent || sinkRefuses) {
                return cmio::Status::refused;
            }
            sinkStreaming = true;
            return cmio::Status::ok;
        }
        auto* p = find(device);
        if (!p) {
            return cmio::Status::unknownObject;
        }
        // Counted before the failure check, so that a test can see repeated tries.
        ++p->starts;
        if (p->failStart) {
            return cmio::Status::failed;
        }
        p->streaming = true;
        return cmio::Status::ok;
    }
    cmio::Status stopStream(cmio::ObjectId device, cmio::ObjectId stream) override {
        std::lock_guard lock(mutex);
        if (stream == kSinkStream) {
            sinkStreaming = false;
            // Frames nobody took are dropped with the stream, but enqueued keeps counting them.
            sinkQueue.clear();
            return cmio::Status::ok;
        }
        if (auto* p = find(device)) {
            // Waiting frames are dropped, while the queue and its callback stay until the queue is
            // destroyed. Stopping an unknown device is reported as ok.
            p->streaming = false;
            p->ready.clear();
        }
        return cmio::Status::ok;
    }
};

// A session whose set-up can be made to fail at any step; frames are handed in by the test.
class Session final : public CaptureSession {
  public:
    enum class FailAt { nothing, input, output, start };
    // Shared by the test and the sessions made from it, so it can be read after a session is gone.
    struct Control {
        FailAt failAt = FailAt::nothing;
        int made = 0;
        int stops = 0;
        bool running = false;
        bool nv12Set = false;
        bool mirroredOff = false;
        bool discards = false;
        Delegate delegate;
        // Not owned; the queue belongs to the code that set the delegate.
        SerialQueue* queue = nullptr;
        // The number of the session that started last; 0 before the first start.
        std::uint64_t output = 0;
    };

    explicit Session(std::shared_ptr<Control> control) : c_(std::move(control)) {
        // Numbers begin at 1 and are never shared between sessions, so no session matches the
        // initial 0 in Control.
        static std::atomic<std::uint64_t> next{1};
        output_ = next++;
    }
    bool addInput(CameraDevice&) override { return c_->failAt != FailAt::input; }
    bool canSetPreset1280x720() override { return true; }
    void setPreset1280x720() override {}
    void setAlwaysDiscardsLateVideoFrames(bool d) override { c_->discards = d; }
    std::vector<PixelFormat> availableVideoPixelFormatTypes() override {
        // NV12 is not first, so nv12Set shows that it was chosen and not simply taken from the
        // front.
        return {PixelFormat::BGRA, PixelFormat::NV12};
    }
    void setVideoPixelFormat(PixelFormat f) override { c_->nv12Set = f == PixelFormat::NV12; }
    bool addOutput() override { return c_->failAt != FailAt::output; }
    bool isVideoMirroringSupported() override { return true; }
    void setVideoMirrored(bool m) override { c_->mirroredOff = !m; }
    void setSampleBufferDelegate(Delegate d, SerialQueue& q) override {
        c_->delegate = std::move(d);
        c_->queue = &q;
    }
    void startRunning() override {
        // A failed start gives no result to the caller, who can learn of it only from isRunning.
        c_->running = c_->failAt != FailAt::start;
        c_->output = output_;
    }
    // Once session 2 has started, session 1 no longer counts as running although both share one
    // Control.
    bool isRunning() override { return c_->running && c_->output == output_; }
    void stopRunning() override {
        // A late stop of an older session is counted but does not end the newer one.
        if (c_->output == output_) {
            c_->running = false;
        }
        ++c_->stops;
    }
    std::uint64_t output() override { return output_; }

    static CaptureSessionFactory factory(std::shared_ptr<Control> control) {
        return [control] {
            // Counted at creation, so a test sees new sessions even if their set-up fails.
            ++control->made;
            return std::make_unique<Session>(control);
        };
    }

  private:
    std::shared_ptr<Control> c_;
    std::uint64_t output_;
};

struct Segmenter final : mistvane::Segmenter {
    std::atomic<int> calls{0};
    // Runs once, inside the next segmentation (set it before the frame is handed in).
    std::function<void()> during;
    PixelBufferPtr segment(const PixelBuffer&) override {
        ++calls;
        // The function is taken out before it is called, so it runs once, and one that it sets
        // itself waits for the next segmentation.
        if (auto f = std::exchange(during, nullptr)) {
            f();
        }
        // A person in the middle third of the picture, background around.
        auto m = PixelBuffer::create(PixelFormat::OneComponent8, 256, 144);
        for (int r = 0; r < 144; ++r) {
            for (int c = 0; c < 256; ++c) {
                // Columns 86 to 169 are 84 of 256, about a third, and the figure reaches from row
                // 21 to the bottom edge.
                m->data(0)[r * m->stride(0) + c] = (c > 85 && c < 170 && r > 20) ? 255 : 0;
            }
        }
        return m;
    }
};

struct Log final : mistvane::Log {
    std::mutex mutex;
    std::vector<std::string> lines;
    Log() : mistvane::Log("video") {}
    void write(Priority, std::string_view text) override {
        // Lines may come from a queue's thread while the test is counting.
        std::lock_guard lock(mutex);
        lines.emplace_back(text);
    }
    int count(std::string_view prefix) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (auto& l : lines) {
            // Searching backwards from position 0 can match only at the start of the line, so this
            // adds 1 for each line that begins with the prefix.
            n += l.rfind(prefix, 0) == 0;
        }
        return n;
    }
};

}  // namespace mistvane::fakes
