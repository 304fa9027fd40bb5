/*
 * Presents the cameras of a lister as numbered objects and hands out queues that read them. Each
 * camera takes two consecutive numbers, the device and then its stream, kept in ids_ by unique
 * identifier. A caller lists the devices, asks one for its stream, gets a queue from
 * copyBufferQueue, then uses startStream and stopStream, which find the stream through the
 * registry while that queue lives. listMutex_ guards the list and the registry's mutex the open
 * streams; where both are held, listMutex_ is taken first.
 */
#include "app/pipeline/linux/PhysicalCameras.h"

#include <cstring>

#include "app/pipeline/linux/SampleCamera.h"
#include "app/pipeline/linux/V4l2CaptureKernel.h"
#include "app/pipeline/linux/V4l2Discovery.h"
#include "app/pipeline/linux/V4l2Stream.h"
#include "common/HostClock.h"

namespace mistvane {

// The streams that have a queue, by stream object; shared with the queues so a queue may
// outlive the list safely.
struct PhysicalCameras::Registry {
    // The stream pointer is borrowed from the RawQueue that owns the stream, so an entry must not
    // outlast its queue.
    struct Open {
        RawStream* stream = nullptr;
        QueueAltered altered;
    };
    std::mutex mutex;
    std::map<cmio::ObjectId, Open> open;
};

namespace {

class RawQueue final : public BufferQueue {
  public:
    RawQueue(std::shared_ptr<PhysicalCameras::Registry> registry, cmio::ObjectId id,
             std::unique_ptr<RawStream> stream)
        : registry_(std::move(registry)), id_(id), stream_(std::move(stream)) {}
    ~RawQueue() override {
        // Stopping comes first, so no callback runs for a queue that is going. The entry is then
        // erased before stream_ is destroyed with the members, so a lookup under the lock cannot
        // reach a dead stream.
        stream_->stop();
        std::lock_guard lock(registry_->mutex);
        registry_->open.erase(id_);
    }
    // Samples only come out of this queue: the count stays 0 and enqueue is refused. A reader
    // learns of frames through the altered callback and takes them with dequeue.
    std::size_t count() override { return 0; }
    std::size_t capacity() override { return V4l2Stream::kBuffers; }
    cmio::Status enqueue(const Sample&) override { return cmio::Status::refused; }
    std::optional<Sample> dequeue() override { return stream_->dequeue(); }

  private:
    std::shared_ptr<PhysicalCameras::Registry> registry_;
    cmio::ObjectId id_;
    std::unique_ptr<RawStream> stream_;
};

void put(std::vector<std::byte>& data, const void* bytes, std::size_t size) {
    data.resize(size);
    // An empty vector may give a null data pointer, which memcpy must not be handed even for zero
    // bytes.
    if (size) {
        std::memcpy(data.data(), bytes, size);
    }
}

}  // namespace

PhysicalCameras::PhysicalCameras(Lister lister)
    : lister_(std::move(lister)), registry_(std::make_shared<Registry>()) {}

PhysicalCameras::~PhysicalCameras() = default;

PhysicalCameras::Lister PhysicalCameras::linuxCameras(bool sampleCamera, std::string photo) {
    return [sampleCamera, photo] {
        std::vector<PhysicalCamera> cameras;
        if (sampleCamera) {
            // With no photo given, one is looked for when the stream is opened, not when the
            // cameras are listed.
            cameras.push_back({std::make_shared<SampleCameraDevice>(), [photo] {
                                   return std::make_unique<SampleCamera>(
                                       photo.empty() ? SampleCamera::findPhoto() : photo);
                               }});
        }
        V4l2CaptureKernel& kernel = V4l2CaptureKernel::system();
        for (auto& device : V4l2Discovery(kernel).devices()) {
            // The opener keeps its own copy of the path and does not depend on the device object.
            std::string path = device->path();
            cameras.push_back(
                {device, [&kernel, path] { return std::make_unique<V4l2Stream>(kernel, path); }});
        }
        return cameras;
    };
}

void PhysicalCameras::refresh() {
    std::vector<Known> fresh;
    for (auto& camera : lister_()) {
        if (!camera.device) {
            continue;
        }
        const std::string uid = camera.device->uniqueID();
        auto it = ids_.find(uid);
        if (it == ids_.end()) {
            // The first camera seen gets 0x10000 with stream 0x10001, the second 0x10002 with
            // 0x10003. Entries stay in ids_ after a camera leaves, so its number goes to no other
            // camera and is found again on its return.
            it = ids_.emplace(uid, cmio::ObjectId(kFirstObject + 2 * ids_.size())).first;
        }
        fresh.push_back({std::move(camera), it->second});
    }
    current_ = std::move(fresh);
    listedAt_ = HostClock::seconds();
}

void PhysicalCameras::refreshIfOld() {
    const double now = HostClock::seconds();
    // A clock reading before the last listing counts as old, so a step back in time cannot keep a
    // stale list in use.
    if (!listedAt_ || now < *listedAt_ || now - *listedAt_ >= kListSeconds) {
        refresh();
    }
}

std::vector<std::shared_ptr<CameraDevice>> PhysicalCameras::devices() {
    std::lock_guard hold(listMutex_);
    refresh();
    std::vector<std::shared_ptr<CameraDevice>> list;
    for (const auto& k : current_) {
        list.push_back(k.camera.device);
    }
    return list;
}

// Matches either number of a camera, so callers compare with id to tell device from stream. The
// pointer leads into current_: it needs listMutex_ held and lasts until the next refresh.
const PhysicalCameras::Known* PhysicalCameras::byObject(cmio::ObjectId object) const {
    for (const auto& k : current_) {
        if (k.id == object || k.id + 1 == object) {
            return &k;
        }
    }
    return nullptr;
}

cmio::Status PhysicalCameras::property(cmio::ObjectId object, cmio::PropertyAddress address,
                                       std::vector<std::byte>& data) {
    std::lock_guard hold(listMutex_);
    if (object == cmio::kSystemObject) {
        if (address.selector != cmio::kHardwareDevices) {
            return cmio::Status::unknownProperty;
        }
        // Among the properties only this one renews the list. Lookups of a device or stream use it
        // as it stands, so before the first listing they end in unknownObject.
        refreshIfOld();
        std::vector<cmio::ObjectId> ids;
        for (const auto& k : current_) {
            ids.push_back(k.id);
        }
        put(data, ids.data(), ids.size() * sizeof(cmio::ObjectId));
        return cmio::Status::ok;
    }
    const Known* known = byObject(object);
    if (!known) {
        return cmio::Status::unknownObject;
    }
    if (object != known->id) {
        return cmio::Status::unknownProperty;  // streams have no properties we answer
    }
    switch (address.selector) {
        case cmio::kDeviceUID: {
            std::string uid = known->camera.device->uniqueID();
            put(data, uid.data(), uid.size());
            return cmio::Status::ok;
        }
        case cmio::kDeviceRunningSomewhere: {
            std::uint32_t running = 0;
            {
                std::lock_guard lock(registry_->mutex);
                auto it = registry_->open.find(known->id + 1);
                // Tells of streams opened through this object; one without a queue counts as not
                // running. The lock is held while the stream is asked, so its queue cannot destroy
                // it meanwhile.
                running = it != registry_->open.end() && it->second.stream->running();
            }
            put(data, &running, sizeof running);
            return cmio::Status::ok;
        }
        case cmio::kDeviceStreams: {
            if (address.scope == cmio::kScopeInput) {
                cmio::ObjectId stream = known->id + 1;
                put(data, &stream, sizeof stream);
            } else {
                // Other scopes have no streams, which is an empty value and not an error.
                data.clear();
            }
            return cmio::Status::ok;
        }
        default:
            return cmio::Status::unknownProperty;
    }
}

cmio::Status PhysicalCameras::propertyDataSize(cmio::ObjectId object, cmio::PropertyAddress address,
                                               std::uint32_t& size) {
    // The whole value is built just to measure it. The list may be renewed before propertyData is
    // called, so the size holds for this moment.
    std::vector<std::byte> data;
    auto status = property(object, address, data);
    size = status == cmio::Status::ok ? std::uint32_t(data.size()) : 0;
    return status;
}

cmio::Status PhysicalCameras::propertyData(cmio::ObjectId object, cmio::PropertyAddress address,
                                           std::span<std::byte> out, std::uint32_t& written) {
    std::vector<std::byte> data;
    written = 0;
    auto status = property(object, address, data);
    if (status != cmio::Status::ok) {
        return status;
    }
    if (out.size() < data.size() && address.selector == cmio::kDeviceUID) {
        return cmio::Status::badSize;  // a cut identifier would name another camera
    }
    // Other values are cut to the room given: the 4-byte running flag asked for with 2 bytes
    // reports 2 written.
    written = std::uint32_t(std::min(out.size(), data.size()));
    if (written) {
        std::memcpy(out.data(), data.data(), written);
    }
    return cmio::Status::ok;
}

std::unique_ptr<BufferQueue> PhysicalCameras::copyBufferQueue(cmio::ObjectId stream,
                                                              QueueAltered altered) {
    // The opener is copied out so that opening a stream does not hold up lookups in the list.
    std::function<std::unique_ptr<RawStream>()> open;
    {
        std::lock_guard hold(listMutex_);
        const Known* known = byObject(stream);
        if (!known || known->id + 1 != stream || !known->camera.openStream) {
            return nullptr;
        }
        open = known->camera.openStream;
    }
    auto raw = open();
    if (!raw) {
        return nullptr;
    }
    std::lock_guard lock(registry_->mutex);
    // Checked and entered under one lock, so two callers racing for a camera cannot both get a
    // queue. The loser's stream is destroyed without having been started.
    if (registry_->open.count(stream)) {
        return nullptr;  // one reader at a time
    }
    registry_->open[stream] = {raw.get(), std::move(altered)};
    return std::make_unique<RawQueue>(registry_, stream, std::move(raw));
}

// Needs a living queue from copyBufferQueue, and a stream number one above the device's. An empty
// callback is replaced by one that does nothing, since calling an empty std::function throws.
cmio::Status PhysicalCameras::startStream(cmio::ObjectId device, cmio::ObjectId stream) {
    RawStream* raw = nullptr;
    QueueAltered altered;
    {
        std::lock_guard lock(registry_->mutex);
        auto it = registry_->open.find(stream);
        if (it == registry_->open.end() || stream != device + 1) {
            return cmio::Status::unknownObject;
        }
        raw = it->second.stream;
        altered = it->second.altered;
    }
    // Started outside the lock: the queue that owns the stream is the caller's.
    return raw->start(altered ? altered : [] {}) ? cmio::Status::ok : cmio::Status::failed;
}

cmio::Status PhysicalCameras::stopStream(cmio::ObjectId device, cmio::ObjectId stream) {
    std::lock_guard lock(registry_->mutex);
    auto it = registry_->open.find(stream);
    if (it == registry_->open.end() || stream != device + 1) {
        return cmio::Status::unknownObject;
    }
    // The lock stays held through the stop, so the queue cannot destroy the stream in the middle
    // of it.
    it->second.stream->stop();
    return cmio::Status::ok;
}

}  // namespace mistvane
