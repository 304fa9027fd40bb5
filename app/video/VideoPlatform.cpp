/*
 * Builds the parts the model needs once, at construction, and hands them out as references and
 * factories bound to this object. Its construction also logs how long the process took to get that
 * far.
 */
#include "app/video/VideoPlatform.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "app/pipeline/Renderer.h"
#include "app/pipeline/linux/GstCaptureSession.h"
#include "app/pipeline/linux/XnnpackSegmenter.h"
#include "common/HostClock.h"
#include "common/ThreadCounts.h"

namespace mistvane {

namespace {
// Seconds since this process started (its start time in /proc is in clock ticks since boot).
double processAgeSeconds() {
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name in parentheses may itself contain spaces or parentheses, so fields are
    // counted from the last one.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 0; i < 20 && fields >> field; ++i) {
    }  // state … starttime is the 20th after the name
    // This clock includes time spent suspended, as the start time does, so the two can be
    // subtracted.
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    // With 100 ticks a second, 12345 ticks mean a start 123.45 s after boot.
    const double started = std::atof(field.c_str()) / double(sysconf(_SC_CLK_TCK));
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9 - started;
}
}  // namespace

// Members initialise in declaration order: the log before the segmenter that writes to it, both
// camera sources before the system joining them.
VideoPlatform::VideoPlatform(bool sampleCamera)
    : physical_(PhysicalCameras::linuxCameras(sampleCamera)),
      cameras_(physical_, service_),
      segmenter_(XnnpackSegmenter::createInstalled(
          std::size_t(ThreadCounts::forThisProcess().segmenter), log_)),
      store_(FileSettingsStore::defaultDirectory()) {
    char text[96];
    // Measured after the initialisers, so the figure includes loading the model.
    std::snprintf(text, sizeof text, "start: model loaded %.0f ms after the process started",
                  processAgeSeconds() * 1e3);
    log_.message(text);
}

Model::Platform VideoPlatform::platform() {
    auto segmenter = segmenter_;
    return Model::Platform{
        Capture::Platform{cameras_, GstCaptureSession::factory(),
                          [segmenter] {
                              Renderer::Options options;
                              // Every renderer the factory makes shares the one loaded model, and
                              // the captured pointer keeps it alive.
                              options.segmenter = segmenter;
                              return std::make_unique<Renderer>(std::move(options));
                          },
                          [] { return HostClock::seconds(); }, log_},
        [this] { return physical_.devices(); }, access_, store_, segmenter_ != nullptr};
}

}  // namespace mistvane
