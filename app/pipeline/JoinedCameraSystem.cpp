/*
 * Presents two camera systems as one: each request goes to the first part, and to the second when
 * the first does not know the object. The device list is the exception, read from both parts and
 * joined anew on every request. Nothing is cached, so the list can change between asking for its
 * size and asking for its data.
 */
#include "app/pipeline/JoinedCameraSystem.h"

#include <cstring>
#include <vector>

namespace mistvane {
namespace {

bool isDeviceList(cmio::ObjectId object, cmio::PropertyAddress address) {
    return object == cmio::kSystemObject && address.selector == cmio::kHardwareDevices;
}

// Other failures of the first part are final and do not reach the second.
bool unknown(cmio::Status s) {
    return s == cmio::Status::unknownObject || s == cmio::Status::unavailable;
}

}  // namespace

JoinedCameraSystem::JoinedCameraSystem(CameraSystem& first, CameraSystem& second)
    : first_(first), second_(second) {}

std::vector<std::byte> JoinedCameraSystem::devices(CameraSystem& part) {
    std::uint32_t size = 0;
    cmio::PropertyAddress address{cmio::kHardwareDevices};
    if (part.propertyDataSize(cmio::kSystemObject, address, size) != cmio::Status::ok ||
        size % sizeof(cmio::ObjectId) != 0) {
        // A part without a readable list counts as having no devices, so the other part's cameras
        // still appear.
        return {};
    }
    std::vector<std::byte> data(size);
    std::uint32_t written = 0;
    if (size == 0 ||
        part.propertyData(cmio::kSystemObject, address, data, written) != cmio::Status::ok) {
        return {};
    }
    // The read may deliver less than the announced size; only whole identifiers are kept.
    data.resize(written - written % sizeof(cmio::ObjectId));
    return data;
}

cmio::Status JoinedCameraSystem::propertyDataSize(cmio::ObjectId object,
                                                  cmio::PropertyAddress address,
                                                  std::uint32_t& size) {
    if (isDeviceList(object, address)) {
        // Measures the lists actually fetched, so a part whose read fails adds nothing.
        size = std::uint32_t(devices(first_).size() + devices(second_).size());
        return cmio::Status::ok;
    }
    auto status = first_.propertyDataSize(object, address, size);
    return unknown(status) ? second_.propertyDataSize(object, address, size) : status;
}

cmio::Status JoinedCameraSystem::propertyData(cmio::ObjectId object, cmio::PropertyAddress address,
                                              std::span<std::byte> out, std::uint32_t& written) {
    if (isDeviceList(object, address)) {
        auto all = devices(first_);
        auto more = devices(second_);
        all.insert(all.end(), more.begin(), more.end());
        written = std::uint32_t(std::min(out.size(), all.size()));
        // A buffer with room for two and a half identifiers gets two.
        written -= written % sizeof(cmio::ObjectId);
        if (written) {
            std::memcpy(out.data(), all.data(), written);
        }
        return cmio::Status::ok;
    }
    auto status = first_.propertyData(object, address, out, written);
    return unknown(status) ? second_.propertyData(object, address, out, written) : status;
}

std::unique_ptr<BufferQueue> JoinedCameraSystem::copyBufferQueue(cmio::ObjectId stream,
                                                                 QueueAltered altered) {
    // Null is the only sign of failure here, whatever its cause, so it leads to the second part.
    // `altered` is copied for this try because the second may still need it.
    if (auto queue = first_.copyBufferQueue(stream, altered)) {
        return queue;
    }
    return second_.copyBufferQueue(stream, std::move(altered));
}

cmio::Status JoinedCameraSystem::startStream(cmio::ObjectId device, cmio::ObjectId stream) {
    auto status = first_.startStream(device, stream);
    return unknown(status) ? second_.startStream(device, stream) : status;
}

cmio::Status JoinedCameraSystem::stopStream(cmio::ObjectId device, cmio::ObjectId stream) {
    auto status = first_.stopStream(device, stream);
    return unknown(status) ? second_.stopStream(device, stream) : status;
}

}  // namespace mistvane
