#pragma once

#include "app/pipeline/CameraSystem.h"

namespace mistvane {

// One object space made of two: the system object's device list is the first part's devices
// followed by the second's; every other object is answered by the part that knows it. The two
// parts must use distinct object identifiers.
class JoinedCameraSystem final : public CameraSystem {
  public:
    JoinedCameraSystem(CameraSystem& first, CameraSystem& second);

    cmio::Status propertyDataSize(cmio::ObjectId object, cmio::PropertyAddress address,
                                  std::uint32_t& size) override;
    cmio::Status propertyData(cmio::ObjectId object, cmio::PropertyAddress address,
                              std::span<std::byte> out, std::uint32_t& written) override;
    std::unique_ptr<BufferQueue> copyBufferQueue(cmio::ObjectId stream,
                                                 QueueAltered altered) override;
    cmio::Status startStream(cmio::ObjectId device, cmio::ObjectId stream) override;
    cmio::Status stopStream(cmio::ObjectId device, cmio::ObjectId stream) override;

  private:
    std::vector<std::byte> devices(CameraSystem& part);
    CameraSystem& first_;
    CameraSystem& second_;
};

}  // namespace mistvane
