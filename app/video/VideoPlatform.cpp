#include "app/video/VideoPlatform.h"

#include "app/pipeline/Renderer.h"
#include "app/pipeline/linux/GstCaptureSession.h"
#include "app/pipeline/linux/XnnpackSegmenter.h"
#include "common/HostClock.h"

namespace mistvane {

namespace {
// The segmentation network's own threads; the renderer has its pool beside it.
constexpr std::size_t kSegmenterThreads = 2;
}  // namespace

VideoPlatform::VideoPlatform(bool sampleCamera)
    : physical_(PhysicalCameras::linuxCameras(sampleCamera)),
      cameras_(physical_, service_),
      segmenter_(XnnpackSegmenter::createInstalled(kSegmenterThreads, log_)),
      store_(FileSettingsStore::defaultDirectory()) {}

Model::Platform VideoPlatform::platform() {
    auto segmenter = segmenter_;
    return Model::Platform{
        Capture::Platform{cameras_, GstCaptureSession::factory(),
                          [segmenter] {
                              Renderer::Options options;
                              options.segmenter = segmenter;
                              return std::make_unique<Renderer>(std::move(options));
                          },
                          [] { return HostClock::seconds(); }, log_},
        [this] { return physical_.devices(); }, access_, store_, segmenter_ != nullptr};
}

}  // namespace mistvane
