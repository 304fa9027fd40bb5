#pragma once

#include <memory>

#include "app/pipeline/JoinedCameraSystem.h"
#include "app/pipeline/Segmenter.h"
#include "app/pipeline/linux/DeviceNodeAccess.h"
#include "app/pipeline/linux/PhysicalCameras.h"
#include "app/pipeline/linux/ServiceCameraSystem.h"
#include "app/settings/SettingsStore.h"
#include "app/video/Model.h"
#include "common/Log.h"

namespace mistvane {

// The Linux pieces the video process's model runs on: V4L2 cameras (and the sample camera
// when asked for), the camera service, the installed segmentation model, the per-user
// settings. Must outlive the model made from it.
class VideoPlatform {
  public:
    explicit VideoPlatform(bool sampleCamera);
    VideoPlatform(const VideoPlatform&) = delete;
    VideoPlatform& operator=(const VideoPlatform&) = delete;

    Model::Platform platform();

  private:
    Log log_{"video"};
    PhysicalCameras physical_;
    ServiceCameraSystem service_;
    JoinedCameraSystem cameras_;
    std::shared_ptr<Segmenter> segmenter_;
    DeviceNodeAccess access_;
    FileSettingsStore store_;
};

}  // namespace mistvane
