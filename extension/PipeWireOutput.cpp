#include "extension/PipeWireOutput.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace mistvane::extension {

struct PipeWireOutput::State {
    PipeWireOutput& self;
    EventLoop& loop;
    Log& log;
    pw_loop* pwLoop = nullptr;
    EventLoop::Id pwWatch = 0;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    pw_stream_state streamState = PW_STREAM_STATE_UNCONNECTED;
    EventLoop::Id retry = 0;
    bool reportedAbsent = false;
    bool teardownPosted = false;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    OutputFrame pending{};
    bool hasPending = false;
    std::uint64_t sequence = 0;
    std::uint64_t delivered = 0;
    std::uint64_t copied = 0;
    // Which picture (identity, generation) each PipeWire buffer holds, so a picture already
    // in a buffer (white, or a held frame sent again) is not copied again.
    std::map<pw_buffer*, std::pair<std::uint64_t, std::uint64_t>> holds;

    State(PipeWireOutput& s, EventLoop& l, Log& lg) : self(s), loop(l), log(lg) {}

    void connect();
    void teardown();
    void scheduleRetry();
    void postTeardown();
    void process();
    void paramChanged(std::uint32_t id, const spa_pod* param);
    void stateChanged(pw_stream_state state, const char* error);
};

namespace {

const pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = [](void* data, std::uint32_t id, int, int res, const char*) {
        auto* s = static_cast<PipeWireOutput::State*>(data);
        if (id == PW_ID_CORE && res == -EPIPE) {
            s->postTeardown();
        }
    };
    return e;
}();

const pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
        static_cast<PipeWireOutput::State*>(data)->stateChanged(state, error);
    };
    e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
        static_cast<PipeWireOutput::State*>(data)->paramChanged(id, param);
    };
    e.process = [](void* data) { static_cast<PipeWireOutput::State*>(data)->process(); };
    e.remove_buffer = [](void* data, pw_buffer* buffer) {
        static_cast<PipeWireOutput::State*>(data)->holds.erase(buffer);
    };
    return e;
}();

constexpr std::uint32_t kStride = kFrameWidth * 4;

}  // namespace

void PipeWireOutput::State::connect() {
    retry = 0;
    context = pw_context_new(pwLoop, nullptr, 0);
    if (context == nullptr) {
        scheduleRetry();
        return;
    }
    core = pw_context_connect(context, nullptr, 0);
    if (core == nullptr) {
        if (!reportedAbsent) {
            log.message("PipeWire is not reachable; retrying");
            reportedAbsent = true;
        }
        teardown();
        scheduleRetry();
        return;
    }
    pw_core_add_listener(core, &coreListener, &kCoreEvents, this);
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
        PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, "Mistvane", PW_KEY_NODE_DESCRIPTION,
        "Mistvane", nullptr);
    stream = pw_stream_new(core, "Mistvane", props);
    if (stream == nullptr) {
        teardown();
        scheduleRetry();
        return;
    }
    pw_stream_add_listener(stream, &streamListener, &kStreamEvents, this);

    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle size{kFrameWidth, kFrameHeight};
    spa_fraction rate{30, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
    const auto flags =
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS);
    if (pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
        teardown();
        scheduleRetry();
        return;
    }
    if (reportedAbsent) {
        log.message("PipeWire reached");
        reportedAbsent = false;
    }
}

void PipeWireOutput::State::teardown() {
    const bool wasAvailable =
        streamState == PW_STREAM_STATE_PAUSED || streamState == PW_STREAM_STATE_STREAMING;
    if (stream != nullptr) {
        spa_hook_remove(&streamListener);
        pw_stream_destroy(stream);
        stream = nullptr;
    }
    if (core != nullptr) {
        spa_hook_remove(&coreListener);
        pw_core_disconnect(core);
        core = nullptr;
    }
    if (context != nullptr) {
        pw_context_destroy(context);
        context = nullptr;
    }
    streamState = PW_STREAM_STATE_UNCONNECTED;
    hasPending = false;
    pending = {};
    holds.clear();
    if (wasAvailable) {
        self.notifyChanged();
    }
}

void PipeWireOutput::State::scheduleRetry() {
    if (retry == 0) {
        retry = loop.addTimer(kRetryNs, 0, [this] { connect(); });
    }
}

void PipeWireOutput::State::postTeardown() {
    // Not from inside PipeWire's own callbacks: the objects are still in use there.
    if (teardownPosted) {
        return;
    }
    teardownPosted = true;
    std::weak_ptr<bool> weak = alive;
    loop.post([this, weak] {
        if (weak.expired()) {
            return;
        }
        teardownPosted = false;
        teardown();
        scheduleRetry();
    });
}

void PipeWireOutput::State::paramChanged(std::uint32_t id, const spa_pod* param) {
    if (param == nullptr || id != SPA_PARAM_Format) {
        return;  // a cleared format: the node was suspended and its buffers freed
    }
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(kStride * kFrameHeight), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(kStride)));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(stream, params, 2);
}

void PipeWireOutput::State::stateChanged(pw_stream_state state, const char* error) {
    const bool wasAvailable =
        streamState == PW_STREAM_STATE_PAUSED || streamState == PW_STREAM_STATE_STREAMING;
    const bool wasReading = streamState == PW_STREAM_STATE_STREAMING;
    streamState = state;
    if (state == PW_STREAM_STATE_ERROR) {
        log.message(std::string("PipeWire stream error: ") + (error ? error : "unknown"));
        postTeardown();
    }
    const bool isAvailable = state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING;
    const bool isReading = state == PW_STREAM_STATE_STREAMING;
    if (!isReading) {
        hasPending = false;
        pending = {};
    }
    if (wasAvailable != isAvailable || wasReading != isReading) {
        self.notifyChanged();
    }
}

void PipeWireOutput::State::process() {
    if (!hasPending || stream == nullptr) {
        return;
    }
    pw_buffer* b = pw_stream_dequeue_buffer(stream);
    if (b == nullptr) {
        return;  // every buffer is with the readers; the next frame tries again
    }
    spa_buffer* buf = b->buffer;
    spa_data& d = buf->datas[0];
    const Picture& pic = *pending.picture;
    if (d.data != nullptr && d.maxsize >= kStride * kFrameHeight &&
        pic.size >= static_cast<std::size_t>(pic.stride) * kFrameHeight) {
        auto* out = static_cast<std::uint8_t*>(d.data);
        const std::pair<std::uint64_t, std::uint64_t> key{pic.identity, pic.generation};
        auto held = holds.find(b);
        if (held != holds.end() && held->second == key) {
            // Already there.
        } else if (pic.stride == kStride) {
            std::memcpy(out, pic.data, static_cast<std::size_t>(kStride) * kFrameHeight);
        } else {
            for (std::uint32_t y = 0; y < kFrameHeight; ++y) {
                std::memcpy(out + y * kStride, pic.data + static_cast<std::size_t>(y) * pic.stride,
                            kStride);
            }
        }
        if (held == holds.end() || held->second != key) {
            holds[b] = key;
            ++copied;
        }
        d.chunk->offset = 0;
        d.chunk->size = kStride * kFrameHeight;
        d.chunk->stride = static_cast<std::int32_t>(kStride);
        d.chunk->flags = 0;
        if (auto* h = static_cast<spa_meta_header*>(
                spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)))) {
            h->flags = 0;
            h->offset = 0;
            h->pts = pending.hostTimeNs;
            h->dts_offset = 0;
            h->seq = ++sequence;
        }
        ++delivered;
    } else if (d.chunk != nullptr) {
        d.chunk->size = 0;
    }
    pw_stream_queue_buffer(stream, b);
    // The copy is made: the writer's buffer is free again.
    hasPending = false;
    pending = {};
}

PipeWireOutput::PipeWireOutput(EventLoop& loop, Log& log)
    : state_(std::make_unique<State>(*this, loop, log)) {
    static const bool initialised = [] {
        pw_init(nullptr, nullptr);
        return true;
    }();
    (void)initialised;
    auto& s = *state_;
    s.pwLoop = pw_loop_new(nullptr);
    if (s.pwLoop == nullptr) {
        log.message("PipeWire loop cannot be made");
        return;
    }
    pw_loop_enter(s.pwLoop);
    s.pwWatch = loop.addFd(pw_loop_get_fd(s.pwLoop), EPOLLIN,
                           [&s](std::uint32_t) { pw_loop_iterate(s.pwLoop, 0); });
    s.connect();
}

PipeWireOutput::~PipeWireOutput() {
    auto& s = *state_;
    s.alive.reset();
    if (s.retry != 0) {
        s.loop.cancelTimer(s.retry);
    }
    s.teardown();
    if (s.pwWatch != 0) {
        s.loop.removeFd(s.pwWatch);
    }
    if (s.pwLoop != nullptr) {
        pw_loop_leave(s.pwLoop);
        pw_loop_destroy(s.pwLoop);
    }
}

bool PipeWireOutput::available() const {
    return state_->streamState == PW_STREAM_STATE_PAUSED ||
           state_->streamState == PW_STREAM_STATE_STREAMING;
}

bool PipeWireOutput::hasReaders() const {
    return state_->streamState == PW_STREAM_STATE_STREAMING;
}

void PipeWireOutput::send(const OutputFrame& frame) {
    auto& s = *state_;
    if (s.stream == nullptr || s.streamState != PW_STREAM_STATE_STREAMING || !frame.picture) {
        return;
    }
    s.pending = frame;
    s.hasPending = true;
    // Filled here rather than on the next turn of the PipeWire loop: the frame then leaves
    // with this graph cycle, and no extra wake-up is needed to copy it.
    s.process();
    pw_stream_trigger_process(s.stream);
}

void PipeWireOutput::sourceStopped() {
    state_->hasPending = false;
    state_->pending = {};
}

std::uint64_t PipeWireOutput::delivered() const {
    return state_->delivered;
}

}  // namespace mistvane::extension
