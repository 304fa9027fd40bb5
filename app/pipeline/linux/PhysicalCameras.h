#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/pipeline/CameraDevice.h"
#include "app/pipeline/CameraSystem.h"
#include "app/pipeline/linux/RawStream.h"

namespace mistvane {

// A camera as the object space lists it: the device, and how to open its own capture stream.
struct PhysicalCamera {
    std::shared_ptr<CameraDevice> device;
    std::function<std::unique_ptr<RawStream>()> openStream;
};

// The physical cameras in the camera object space: each is a device with its unique
// identifier and one input-scope stream whose buffer queue reads the camera directly.
// Object identifiers stay the same for a camera (by unique identifier) for the life of this
// object; they start at kFirstObject, clear of the virtual camera's. Safe from any thread.
class PhysicalCameras final : public CameraSystem {
  public:
    static constexpr cmio::ObjectId kFirstObject = 0x10000;
    using Lister = std::function<std::vector<PhysicalCamera>()>;

    explicit PhysicalCameras(Lister lister);
    ~PhysicalCameras() override;

    // The V4L2 cameras, and the sample camera first when `sampleCamera` is set, playing
    // `photo` (empty: SampleCamera::findPhoto()).
    static Lister linuxCameras(bool sampleCamera, std::string photo = {});

    // Lists the cameras anew. The object space reuses the last list for up to kListSeconds, so
    // that lookups once a second do not open every camera node each time.
    std::vector<std::shared_ptr<CameraDevice>> devices();
    static constexpr double kListSeconds = 2.0;

    cmio::Status propertyDataSize(cmio::ObjectId object, cmio::PropertyAddress address,
                                  std::uint32_t& size) override;
    cmio::Status propertyData(cmio::ObjectId object, cmio::PropertyAddress address,
                              std::span<std::byte> out, std::uint32_t& written) override;
    std::unique_ptr<BufferQueue> copyBufferQueue(cmio::ObjectId stream,
                                                 QueueAltered altered) override;
    cmio::Status startStream(cmio::ObjectId device, cmio::ObjectId stream) override;
    cmio::Status stopStream(cmio::ObjectId device, cmio::ObjectId stream) override;

    struct Registry;

  private:
    struct Known {
        PhysicalCamera camera;
        cmio::ObjectId id = 0;
    };
    void refresh();
    void refreshIfOld();
    const Known* byObject(cmio::ObjectId object) const;
    cmio::Status property(cmio::ObjectId object, cmio::PropertyAddress address,
                          std::vector<std::byte>& data);

    Lister lister_;
    // The list is read by discovery on the model's thread and by lookups on the frame
    // driver's queue.
    mutable std::mutex listMutex_;
    std::map<std::string, cmio::ObjectId> ids_;
    std::vector<Known> current_;
    std::optional<double> listedAt_;
    std::shared_ptr<Registry> registry_;
};

}  // namespace mistvane
