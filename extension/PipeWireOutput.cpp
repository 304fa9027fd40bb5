/*
 * Publishes the camera as a PipeWire video source and copies each frame into the buffers PipeWire
 * shares with readers. connect() builds context, core, registry and stream; paramChanged() then
 * settles the pixel layout, and from there send() parks a frame in `pending`, process() copies it
 * into a spare buffer and queues it, and a trigger starts the graph cycle. Registry events run
 * alongside and keep the list of reader names. A lost connection or stream error ends in a posted
 * teardown() and a timed new connect(). PipeWire's loop is turned from the service's event loop,
 * so the shared State has no locks.
 */
#include "extension/PipeWireOutput.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "common/HostClock.h"
#include "extension/FrameFill.h"
#include "extension/PipeWireOutputBuffers.h"
#include "extension/v4l2/FrameConverter.h"

namespace mistvane::extension {

namespace {

// The layouts the node offers, in the order it prefers them: BGRA is the very bytes of the
// camera's pictures, BGRx the same bytes for readers that ignore alpha; the YUV layouts are
// converted once per distinct picture.
struct Layout {
    spa_video_format format;
    const char* name;
    // Absent for BGRA and BGRx alike, so FrameFill sees the two as one layout.
    std::optional<v4l2::LoopbackFormat> converted;
};
// paramChanged() keeps a pointer into this table and compares layouts by address, so the entries
// must stay in static storage and each format may appear only once.
constexpr Layout kLayouts[] = {
    {SPA_VIDEO_FORMAT_BGRA, "BGRA", std::nullopt},
    {SPA_VIDEO_FORMAT_BGRx, "BGRx", std::nullopt},
    {SPA_VIDEO_FORMAT_NV12, "NV12", v4l2::LoopbackFormat::NV12},
    {SPA_VIDEO_FORMAT_I420, "I420", v4l2::LoopbackFormat::I420},
    {SPA_VIDEO_FORMAT_YUY2, "YUY2", v4l2::LoopbackFormat::YUYV},
};

// Rows are packed without padding: 1920 × 4 = 7680 bytes.
constexpr std::uint32_t kBgraStride = kFrameWidth * 4;

std::uint32_t strideOf(const Layout& layout) {
    return layout.converted
               ? static_cast<std::uint32_t>(v4l2::FrameConverter::bytesPerLine(*layout.converted))
               : kBgraStride;
}

// For BGRA this is 7680 × 1080 = 8,294,400 bytes. process() refuses buffers smaller than this
// value, and paramChanged() asks PipeWire for exactly this size.
std::uint32_t sizeOf(const Layout& layout) {
    return layout.converted
               ? static_cast<std::uint32_t>(v4l2::FrameConverter::frameSize(*layout.converted))
               : kBgraStride * kFrameHeight;
}

}  // namespace

// PipeWire's callbacks get a raw pointer to this object and its hooks are linked into PipeWire's
// listener lists, so it must never move while connected; the output holds it through a unique_ptr.
struct PipeWireOutput::State {
    PipeWireOutput& self;
    EventLoop& loop;
    Log& log;
    pw_loop* pwLoop = nullptr;
    EventLoop::Id pwWatch = 0;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    // Who reads: the links from our node, each reader node's client, and what that client
    // calls itself (bound, as a client's name arrives after its global was announced).
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    // Each one lives on the heap because its hook and its address are handed to PipeWire, and both
    // must stay put while the map changes around them.
    struct Client {
        State* state = nullptr;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        std::string name;
    };
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> links;  // out, in node
    std::map<std::uint32_t, std::uint32_t> nodeClients;                      // node -> its client
    std::map<std::uint32_t, std::string> nodeNames;
    // An entry whose proxy is null marks a client that could not be bound; it stays so that
    // binding is not tried again until the id is removed.
    std::map<std::uint32_t, std::unique_ptr<Client>> clients;
    // The list as last announced: sorted and without repeats, so that updateReaders() can compare
    // it directly with a new one.
    std::vector<std::string> readers;
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    // Both available() and hasReaders() are answered from this value alone, so every change to it
    // that flips one of them has to be followed by notifyChanged().
    pw_stream_state streamState = PW_STREAM_STATE_UNCONNECTED;
    // 0 while no reconnect is waiting.
    EventLoop::Id retry = 0;
    // Keeps a long outage to one warning, and lets connect() log the recovery only after an outage
    // was logged.
    bool reportedAbsent = false;
    bool teardownPosted = false;
    // Held only here. The destructor drops it, and a teardown still waiting in the event loop sees
    // its weak reference expire and leaves `this` alone.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    // Holds a reference to the picture, which keeps the writer's buffer from going back to the
    // writer; every path that gives up a frame must reset it, not just clear hasPending.
    OutputFrame pending{};
    bool hasPending = false;
    std::uint64_t sequence = 0;
    // `delivered` counts each filled buffer that was queued, `copied` only those that really had
    // to be written: a picture sent again into a buffer that already holds it raises the first and
    // not the second.
    std::uint64_t delivered = 0;
    std::uint64_t copied = 0;
    // The layout the readers chose, and what fills the buffers in it: each buffer stays
    // mapped and remembers what it holds, so a picture already there (white, a held frame
    // sent again) is not written again and a new one rewrites only what differs.
    const Layout* layout = nullptr;
    // Absent until a first format is agreed.
    std::optional<FrameFill> fill;
    // Which buffers the readers hold: a killed reader's holds are given back. Buffers in
    // `spare` are the node's own and not watched.
    PipeWireOutputBuffers held;
    // Buffers PipeWire handed back, oldest first, taken out of its queue so that the one
    // needing the least rewriting goes next: a picture sent again is often in one of them
    // already (else each new picture would be copied into every buffer in turn).
    std::vector<pw_buffer*> spare;

    State(PipeWireOutput& s, EventLoop& l, Log& lg) : self(s), loop(l), log(lg) {}

    void connect();
    void teardown();
    void scheduleRetry();
    void postTeardown();
    void process();
    pw_buffer* dequeue();
    void watch(pw_buffer* buffer);
    void paramChanged(std::uint32_t id, const spa_pod* param);
    void stateChanged(pw_stream_state state, const char* error);
    void global(std::uint32_t id, const char* type, const spa_dict* props);
    void globalRemoved(std::uint32_t id);
    void watchClient(std::uint32_t id);
    void dropClient(std::uint32_t id);
    void updateReaders();
};

namespace {

const pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    // Only a broken pipe on the core itself means the connection is gone. Errors on other objects,
    // such as a client that vanished while being bound, do not cost us the connection.
    e.error = [](void* data, std::uint32_t id, int, int res, const char*) {
        auto* s = static_cast<PipeWireOutput::State*>(data);
        if (id == PW_ID_CORE && res == -EPIPE) {
            s->postTeardown();
        }
    };
    return e;
}();

const char* lookup(const spa_dict* props, const char* key) {
    return props != nullptr ? spa_dict_lookup(props, key) : nullptr;
}

// Reads a property as a decimal id. The whole text must be digits that fit 32 bits: "42" gives 42,
// while "42x", an empty text and "4294967296" give nothing.
std::optional<std::uint32_t> idIn(const spa_dict* props, const char* key) {
    const char* text = lookup(props, key);
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (*end != '\0' || v > 0xffffffffUL) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                  const spa_dict* props) {
        static_cast<PipeWireOutput::State*>(data)->global(id, type, props);
    };
    e.global_remove = [](void* data, std::uint32_t id) {
        static_cast<PipeWireOutput::State*>(data)->globalRemoved(id);
    };
    return e;
}();

const pw_client_events kClientEvents = [] {
    pw_client_events e{};
    e.version = PW_VERSION_CLIENT_EVENTS;
    // Can come more than once for a client, so the reader list is worked out again only when the
    // name differs. Until the first call the name is empty and updateReaders() falls back to the
    // node's name.
    e.info = [](void* data, const pw_client_info* info) {
        auto* c = static_cast<PipeWireOutput::State::Client*>(data);
        // What the application says it is, else its program's name.
        const char* name = lookup(info->props, PW_KEY_APP_NAME);
        if (name == nullptr || *name == '\0') {
            name = lookup(info->props, PW_KEY_APP_PROCESS_BINARY);
        }
        if (name != nullptr && c->name != name) {
            c->name = name;
            c->state->updateReaders();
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
    e.add_buffer = [](void* data, pw_buffer* buffer) {
        static_cast<PipeWireOutput::State*>(data)->watch(buffer);
    };
    // PipeWire is about to free the buffer, so its pointer must leave all three places that
    // remember it. A later buffer may get the same address, and a stale entry in `fill` would then
    // claim it already holds a picture.
    e.remove_buffer = [](void* data, pw_buffer* buffer) {
        auto* s = static_cast<PipeWireOutput::State*>(data);
        s->held.remove(buffer);
        s->spare.erase(std::remove(s->spare.begin(), s->spare.end(), buffer), s->spare.end());
        if (s->fill) {
            s->fill->forget(buffer);
        }
    };
    return e;
}();

}  // namespace

void PipeWireOutput::State::connect() {
    // The timer that led here has fired; without this reset scheduleRetry() would believe one is
    // still waiting and never set another.
    retry = 0;
    context = pw_context_new(pwLoop, nullptr, 0);
    if (context == nullptr) {
        scheduleRetry();
        return;
    }
    core = pw_context_connect(context, nullptr, 0);
    if (core == nullptr) {
        if (!reportedAbsent) {
            log.warning("PipeWire is not reachable; retrying");
            reportedAbsent = true;
        }
        teardown();
        scheduleRetry();
        return;
    }
    pw_core_add_listener(core, &coreListener, &kCoreEvents, this);
    // Without a registry only the readers' names are lost; frames still flow, since hasReaders()
    // depends on the stream's state.
    registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    if (registry != nullptr) {
        pw_registry_add_listener(registry, &registryListener, &kRegistryEvents, this);
    }
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
        PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, "Mistvane", PW_KEY_NODE_DESCRIPTION,
        "Mistvane", PW_KEY_NODE_NICK, "Mistvane", PW_KEY_DEVICE_ICON_NAME, "camera-web",
        PW_KEY_MEDIA_ICON_NAME, "camera-web", nullptr);
    // The stream takes over `props`, also when it cannot be made, so they are not freed here.
    stream = pw_stream_new(core, "Mistvane", props);
    if (stream == nullptr) {
        teardown();
        scheduleRetry();
        return;
    }
    pw_stream_add_listener(stream, &streamListener, &kStreamEvents, this);

    // One EnumFormat per layout: readers that take only the first of a choice still find
    // theirs. Size and rate are fixed; a reader asking others fails to link and nothing else.
    std::uint8_t buffer[2048];
    // All formats are built one after another in this one buffer and `params` points into it, so
    // it must outlive pw_stream_connect() and have room for every entry of kLayouts.
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle size{kFrameWidth, kFrameHeight};
    spa_fraction rate{30, 1};
    constexpr std::size_t kCount = std::size(kLayouts);
    const spa_pod* params[kCount];
    for (std::size_t i = 0; i < kCount; ++i) {
        params[i] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
            SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_Id(kLayouts[i].format), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
    }
    // As driver the node starts graph cycles itself, which is what pw_stream_trigger_process() in
    // send() relies on. The mapping flag is what gives process() a usable `data` pointer. The
    // real-time flag is left out, so process() runs on this loop and not on a data thread.
    const auto flags =
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS);
    if (pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params,
                          static_cast<std::uint32_t>(kCount)) < 0) {
        teardown();
        scheduleRetry();
        return;
    }
    if (reportedAbsent) {
        log.message("PipeWire reached");
        reportedAbsent = false;
    }
}

// Undoes connect() from any point it reached, as each object is checked for null. The order
// matters: stream and proxies live on the core, and the core lives in the context, so they go in
// that order. The change is announced last, when the handler can see the final state.
void PipeWireOutput::State::teardown() {
    const bool wasAvailable =
        streamState == PW_STREAM_STATE_PAUSED || streamState == PW_STREAM_STATE_STREAMING;
    if (stream != nullptr) {
        // With the listener gone, destroying the stream reports neither a state change nor removed
        // buffers, which is why `spare`, `held` and `fill` are emptied by hand here.
        spa_hook_remove(&streamListener);
        pw_stream_destroy(stream);
        stream = nullptr;
    }
    spare.clear();
    // The bound clients must go before the core: disconnecting destroys the proxies that are left,
    // and the pointers kept here would dangle.
    while (!clients.empty()) {
        dropClient(clients.begin()->first);
    }
    links.clear();
    nodeClients.clear();
    nodeNames.clear();
    const bool hadReaders = !readers.empty();
    readers.clear();
    if (registry != nullptr) {
        spa_hook_remove(&registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        registry = nullptr;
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
    held.clear();
    if (fill) {
        fill->forgetAll();
    }
    if (wasAvailable || hadReaders) {
        self.notifyChanged();
    }
}

// Links and nodes can be announced in any order, so each event just records what it knows and the
// reader list is worked out afresh. Clients are not recorded here; watchClient() binds one when a
// reader node turns out to belong to it.
void PipeWireOutput::State::global(std::uint32_t id, const char* type, const spa_dict* props) {
    if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        const auto out = idIn(props, PW_KEY_LINK_OUTPUT_NODE);
        const auto in = idIn(props, PW_KEY_LINK_INPUT_NODE);
        if (out && in) {
            links[id] = {*out, *in};
            updateReaders();
        }
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        if (const auto client = idIn(props, PW_KEY_CLIENT_ID)) {
            nodeClients[id] = *client;
        }
        if (const char* name = lookup(props, PW_KEY_NODE_NAME)) {
            nodeNames[id] = name;
        }
        updateReaders();
    }
}

void PipeWireOutput::State::globalRemoved(std::uint32_t id) {
    // Has to come before the link is erased below, as the link's entry is the only way to tell
    // that it started at our node.
    if (auto link = links.find(id); link != links.end() && stream != nullptr &&
                                    link->second.first == pw_stream_get_node_id(stream)) {
        held.readerLeft(HostClock::nanoseconds());
    }
    // Ids are reused: whatever this id was, it is gone.
    links.erase(id);
    nodeClients.erase(id);
    nodeNames.erase(id);
    dropClient(id);
    updateReaders();
}

void PipeWireOutput::State::watchClient(std::uint32_t id) {
    if (registry == nullptr || clients.count(id) != 0) {
        return;
    }
    auto client = std::make_unique<Client>();
    client->state = this;
    client->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
    if (client->proxy != nullptr) {
        // The raw pointer stays good after the move into the map below, since moving a unique_ptr
        // does not move the object.
        pw_proxy_add_object_listener(client->proxy, &client->listener, &kClientEvents,
                                     client.get());
    }
    clients[id] = std::move(client);
}

// The hook is unlinked and the proxy destroyed before the entry is erased, because the hook's
// memory is part of the entry.
void PipeWireOutput::State::dropClient(std::uint32_t id) {
    auto it = clients.find(id);
    if (it == clients.end()) {
        return;
    }
    if (it->second->proxy != nullptr) {
        spa_hook_remove(&it->second->listener);
        pw_proxy_destroy(it->second->proxy);
    }
    clients.erase(it);
}

// Works the list out from scratch. With our node 40 and links 70 (40 to 55), 71 (40 to 55) and 72
// (41 to 60), link 72 is skipped and the client behind node 55 is named twice, then once after the
// repeats are removed. A client seen for the first time is bound here; its name arrives later and
// brings another call.
void PipeWireOutput::State::updateReaders() {
    // While the stream has no node id yet, no link can be matched and the list comes out empty.
    const std::uint32_t own = stream != nullptr ? pw_stream_get_node_id(stream) : SPA_ID_INVALID;
    std::vector<std::string> now;
    for (const auto& [link, ends] : links) {
        if (own == SPA_ID_INVALID || ends.first != own) {
            continue;
        }
        std::string name;
        auto client = nodeClients.find(ends.second);
        if (client != nodeClients.end()) {
            watchClient(client->second);
            auto c = clients.find(client->second);
            if (c != clients.end()) {
                name = c->second->name;
            }
        }
        // The client's own name comes first, then its node's name, then "?", so a reader is listed
        // even when nothing is known about it.
        if (name.empty()) {
            auto node = nodeNames.find(ends.second);
            name = node != nodeNames.end() ? node->second : "?";
        }
        now.push_back(std::move(name));
    }
    // Sorting puts repeats side by side, which std::unique needs, and makes the comparison below
    // independent of the order of link ids.
    std::sort(now.begin(), now.end());
    now.erase(std::unique(now.begin(), now.end()), now.end());
    if (now == readers) {
        return;
    }
    readers = std::move(now);
    std::string line = "PipeWire readers:";
    for (const auto& r : readers) {
        line += " " + r;
    }
    log.message(readers.empty() ? "PipeWire readers: none" : line);
    self.notifyChanged();
}

// Several failures in a row share one waiting timer.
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
    // Further errors that arrive before the posted call runs are covered by it.
    teardownPosted = true;
    std::weak_ptr<bool> weak = alive;
    loop.post([this, weak] {
        // Must be checked before anything is touched through `this`, which may already be
        // destroyed.
        if (weak.expired()) {
            return;
        }
        teardownPosted = false;
        teardown();
        scheduleRetry();
    });
}

// Called when a format is agreed or cleared. It notes the layout, makes `fill` match it and
// answers with the buffers and metadata wanted.
void PipeWireOutput::State::paramChanged(std::uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format) {
        return;
    }
    if (param == nullptr) {
        // While this is null process() sends nothing. `fill` may keep its old entries, as the next
        // format clears them before any use.
        layout = nullptr;  // a cleared format: the node was suspended and its buffers freed
        return;
    }
    spa_video_info_raw info{};
    const Layout* chosen = nullptr;
    if (spa_format_video_raw_parse(param, &info) >= 0) {
        for (const Layout& l : kLayouts) {
            if (l.format == info.format) {
                chosen = &l;
            }
        }
    }
    // `chosen` is also null when the format could not be parsed. The error puts the stream in its
    // error state, and stateChanged() then has it torn down and connected again.
    if (chosen == nullptr || info.size.width != kFrameWidth || info.size.height != kFrameHeight) {
        pw_stream_set_error(stream, -EINVAL, "unsupported format");
        return;
    }
    if (layout != chosen) {
        log.message(std::string("PipeWire readers take ") + chosen->name);
    }
    layout = chosen;
    // New buffers follow a new format: nothing in them is known.
    if (!fill || fill->layout() != chosen->converted) {
        fill.emplace(chosen->converted);
    }
    // Needed even when `fill` was kept, for instance on a change from BGRA to BGRx, where the
    // conversion is the same but the buffers are new.
    fill->forgetAll();
    const std::uint32_t stride = strideOf(*chosen);
    const std::uint32_t frameSize = sizeOf(*chosen);
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[2];
    // Asks for 4 buffers and accepts 2 to 8. There is one block per buffer, so a YUV frame's
    // planes lie together in the same memory and process() only looks at datas[0].
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(frameSize), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(stride)));
    // Asks for room for the header in which process() passes on the presentation time and sequence
    // number.
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    pw_stream_update_params(stream, params, 2);
}

// Compares what available() and hasReaders() said before and after. Going from paused to streaming
// leaves the first true and flips the second, which gives one notification.
void PipeWireOutput::State::stateChanged(pw_stream_state state, const char* error) {
    const bool wasAvailable =
        streamState == PW_STREAM_STATE_PAUSED || streamState == PW_STREAM_STATE_STREAMING;
    const bool wasReading = streamState == PW_STREAM_STATE_STREAMING;
    streamState = state;
    if (state == PW_STREAM_STATE_ERROR) {
        log.error(std::string("PipeWire stream error: ") + (error ? error : "unknown"));
        postTeardown();
    }
    const bool isAvailable = state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING;
    const bool isReading = state == PW_STREAM_STATE_STREAMING;
    // No one will take the waiting frame now, so its picture is let go instead of being held until
    // the next one.
    if (!isReading) {
        hasPending = false;
        pending = {};
    }
    if (wasAvailable != isAvailable || wasReading != isReading) {
        self.notifyChanged();
    }
}

// Runs both from send() and on PipeWire's own process event. Whichever comes first uses up the
// pending frame, and the other finds nothing to do.
void PipeWireOutput::State::process() {
    if (!hasPending || stream == nullptr || layout == nullptr) {
        return;
    }
    // Buffers handed back below are appended, so indexes under `kept` are those that were already
    // waiting before this call.
    const std::size_t kept = spare.size();
    while (pw_buffer* b = dequeue()) {
        // The buffer is ours again and no longer counts as held by a reader.
        held.remove(b);
        spare.push_back(b);
    }
    // The frame stays pending here, so a later process event can still send it if no newer one
    // replaces it first.
    if (spare.empty()) {
        return;  // every buffer is with the readers; the next frame tries again
    }
    const std::uint32_t stride = strideOf(*layout);
    const std::uint32_t frameSize = sizeOf(*layout);
    // The cheapest to rewrite, the oldest of equals. Not one handed back since the last frame
    // while older ones wait: sending such a buffer at once lost every other frame at the reader
    // (GStreamer's pipewiresrc, PipeWire 0.3.65).
    const std::size_t candidates = kept > 0 ? kept : spare.size();
    std::size_t chosen = 0;
    std::size_t least = SIZE_MAX;
    // Without a `fill` the loop is skipped and the oldest buffer is taken.
    for (std::size_t i = 0; fill && i < candidates; ++i) {
        const spa_data& d = spare[i]->buffer->datas[0];
        // A buffer that is unmapped or too small costs SIZE_MAX - 1, more than any real one, so it
        // is taken only when no usable buffer is among the candidates.
        const std::size_t cost =
            d.data != nullptr && d.maxsize >= frameSize
                ? fill->cost(spare[i], static_cast<const std::uint8_t*>(d.data), *pending.picture)
                : SIZE_MAX - 1;
        // Strictly less, so that of two equal costs the earlier index, the older buffer, wins.
        if (cost < least) {
            least = cost;
            chosen = i;
        }
    }
    pw_buffer* b = spare[chosen];
    spare.erase(spare.begin() + static_cast<std::ptrdiff_t>(chosen));
    spa_buffer* buf = b->buffer;
    spa_data& d = buf->datas[0];
    bool filled = false;
    if (fill && d.data != nullptr && d.maxsize >= frameSize) {
        // The counter moves by one if the picture was written and not at all if the buffer held it
        // already. Taking the difference also keeps `copied` right when a new layout replaced
        // `fill` and its count began again at 0.
        const std::uint64_t before = fill->fills();
        filled = fill->fill(b, static_cast<std::uint8_t*>(d.data), *pending.picture);
        copied += fill->fills() - before;
    } else if (fill) {
        fill->forget(b);
    }
    if (filled) {
        d.chunk->offset = 0;
        d.chunk->size = frameSize;
        d.chunk->stride = static_cast<std::int32_t>(stride);
        d.chunk->flags = 0;
        // The header is there only if it was negotiated; a buffer without one still goes out, just
        // with no time or sequence number.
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
        // An empty chunk tells readers there is no picture in it. The buffer is queued all the
        // same, because one that was dequeued and never queued would be lost to the stream.
        d.chunk->size = 0;
    }
    pw_stream_queue_buffer(stream, b);
    watch(b);  // with the readers again
    // The copy is made: the writer's buffer is free again.
    hasPending = false;
    pending = {};
}

// Starts watching a buffer, both when PipeWire first adds it and each time it is queued; process()
// ends the watch when the buffer comes back. The busy counter is optional, and null is passed
// where a buffer has none.
void PipeWireOutput::State::watch(pw_buffer* buffer) {
    auto* busy = static_cast<spa_meta_busy*>(
        spa_buffer_find_meta_data(buffer->buffer, SPA_META_Busy, sizeof(spa_meta_busy)));
    held.add(buffer, busy != nullptr ? &busy->count : nullptr, HostClock::nanoseconds());
}

// Takes one free buffer, or returns null. If every try finds a buffer busy, `held` is asked to
// reclaim some, and only if it got any back is a second round made.
pw_buffer* PipeWireOutput::State::dequeue() {
    // A buffer a reader holds goes to the back of the line: try each once before giving up.
    for (int round = 0; round < 2; ++round) {
        // One try more than there are held buffers: with 3 held, up to 4 tries, and with none held
        // still one.
        for (std::size_t i = 0; i <= held.size(); ++i) {
            if (pw_buffer* b = pw_stream_dequeue_buffer(stream)) {
                return b;
            }
            // Any other error, such as an empty queue, will not change by asking again.
            if (errno != EBUSY) {
                return nullptr;
            }
        }
        if (round == 0 && held.reclaim(HostClock::nanoseconds()) == 0) {
            return nullptr;
        }
    }
    return nullptr;
}

PipeWireOutput::PipeWireOutput(EventLoop& loop, Log& log)
    : state_(std::make_unique<State>(*this, loop, log)) {
    // A static local, so the library is initialised once per process however many outputs are
    // made.
    static const bool initialised = [] {
        pw_init(nullptr, nullptr);
        return true;
    }();
    (void)initialised;
    auto& s = *state_;
    s.pwLoop = pw_loop_new(nullptr);
    // The output then stays unavailable for good: there is no stream, so send() returns at once,
    // and the destructor skips what was never made.
    if (s.pwLoop == nullptr) {
        log.error("PipeWire loop cannot be made");
        return;
    }
    pw_loop_enter(s.pwLoop);
    // The PipeWire loop has a single descriptor that becomes readable when any of its sources is
    // ready. The timeout of 0 handles what is due without ever blocking the service's loop.
    s.pwWatch = loop.addFd(pw_loop_get_fd(s.pwLoop), EPOLLIN,
                           [&s](std::uint32_t) { pw_loop_iterate(s.pwLoop, 0); });
    s.connect();
}

// First whatever could still call in is disarmed, the posted teardown and the retry timer. Then
// the PipeWire objects go while their loop still exists, and the descriptor is unwatched before
// the loop that owns it is destroyed.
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

// Paused counts as available: the node is in the graph and can be linked, though nobody is taking
// frames.
bool PipeWireOutput::available() const {
    return state_->streamState == PW_STREAM_STATE_PAUSED ||
           state_->streamState == PW_STREAM_STATE_STREAMING;
}

bool PipeWireOutput::hasReaders() const {
    return state_->streamState == PW_STREAM_STATE_STREAMING;
}

// A frame still waiting from an earlier call is replaced and not queued behind the new one, so
// readers that fall behind skip pictures instead of lagging. Nothing is kept when nobody is
// streaming.
void PipeWireOutput::send(const OutputFrame& frame) {
    auto& s = *state_;
    if (s.stream == nullptr || s.streamState != PW_STREAM_STATE_STREAMING || !frame.picture) {
        return;
    }
    s.pending = frame;
    s.hasPending = true;
    s.held.observe(HostClock::nanoseconds());
    // Filled here rather than on the next turn of the PipeWire loop: the frame then leaves
    // with this graph cycle, and no extra wake-up is needed to copy it.
    s.process();
    // Comes after the copy, so that the cycle it starts finds the buffer already queued.
    pw_stream_trigger_process(s.stream);
}

// Lets go of the picture so that the writer gets its buffer back. What the PipeWire buffers hold
// stays on record, so they need not be rewritten in full when the source runs again.
void PipeWireOutput::sourceStopped() {
    state_->hasPending = false;
    state_->pending = {};
}

// Built from the registry's links, while hasReaders() follows the stream's state, so the two can
// briefly disagree as a reader comes or goes.
std::vector<std::string> PipeWireOutput::readers() const {
    return state_->readers;
}

std::uint64_t PipeWireOutput::delivered() const {
    return state_->delivered;
}

}  // namespace mistvane::extension
