// The sample camera through the frame driver and the real camera service to a real reader:
// a private PipeWire daemon with WirePlumber, mistvane-camera, the capture program, and
// GStreamer's pipewiresrc.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/system/ProcessRig.h"

namespace mistvane {
namespace {

using rig::Child;

using rig::ReaderFrame;
using rig::waitFor;

TEST(CaptureSystem, TheSampleCameraReachesAReaderComposedAtFullRateAndStopsAfterIt) {
    rig::PipeWire pipewire;
    std::string error;
    ASSERT_TRUE(pipewire.start(error)) << error;
    const std::string bin = MISTVANE_BINARY_DIR;
    const std::string dir = pipewire.runtimeDir();
    const std::string capture = bin + "/tests/system/mistvane-test-capture";

    auto service = rig::startCameraService(pipewire, capture);
    ASSERT_TRUE(service) << rig::readFile(dir + "/service.log");
    auto writer = Child::spawn({capture, "--seconds", "90"}, pipewire.env(), dir + "/capture.log");
    ASSERT_TRUE(writer);
    ASSERT_TRUE(waitFor(
        [&] { return rig::readFile(dir + "/capture.log").find("待機中") != std::string::npos; },
        5000))
        << rig::readFile(dir + "/capture.log");

    // The reader leaves once it has 90 composed frames and the capture its first statistics
    // line, however long a busy machine takes for them.
    auto reader = Child::spawn({bin + "/tests/system/mistvane-test-reader", "--seconds", "60"},
                               pipewire.env(), dir + "/reader.log");
    waitFor(
        [&] {
            return rig::composedFrames(rig::readFile(dir + "/reader.log")) >= 90 &&
                   rig::readFile(dir + "/capture.log").find("log fps=") != std::string::npos;
        },
        60000);
    ASSERT_EQ(reader->stop(), 0) << rig::readFile(dir + "/reader.log");
    const bool idleAgain = waitFor(
        [&] {
            const std::string log = rig::readFile(dir + "/capture.log");
            const auto inUse = log.find("仮想カメラ使用中");
            return inUse != std::string::npos && log.find("待機中", inUse) != std::string::npos;
        },
        8000);
    EXPECT_EQ(writer->stop(), 0);
    EXPECT_EQ(service->stop(), 0);

    const std::string captureLog = rig::readFile(dir + "/capture.log");
    SCOPED_TRACE("capture:\n" + captureLog + "service:\n" + rig::readFile(dir + "/service.log"));
    EXPECT_TRUE(idleAgain) << "the capture never went back to idle after the reader left";
    EXPECT_NE(captureLog.find("log Camera input started"), std::string::npos)
        << "not the raw input";
    EXPECT_NE(captureLog.find("log input size=1280x720"), std::string::npos);
    EXPECT_NE(captureLog.find("log fps="), std::string::npos) << "no statistics line";

    // The composed pictures are neither plain white nor the service's test pattern.
    const auto frames = rig::readerFrames(rig::readFile(dir + "/reader.log"));
    std::vector<ReaderFrame> composed;
    std::copy_if(frames.begin(), frames.end(), std::back_inserter(composed),
                 [](const ReaderFrame& f) { return f.kind == "other"; });
#ifdef MISTVANE_SANITIZED
    // AddressSanitizer's checks on every pixel the renderer writes cost it the full rate (about
    // 10 frames a second): the sanitizer build checks that composed pictures arrive, not how
    // often.
    constexpr std::size_t kLeast = 10;
#else
    constexpr std::size_t kLeast = 90;
#endif
    ASSERT_GE(composed.size(), kLeast) << "frames read: " << frames.size();
    std::vector<std::int64_t> gaps;
    for (std::size_t i = 1; i < composed.size(); ++i) {
        gaps.push_back(composed[i].arrival - composed[i - 1].arrival);
    }
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    const double medianMs = gaps[gaps.size() / 2] / 1e6;
    EXPECT_GT(medianMs, 25.0);
#ifndef MISTVANE_SANITIZED
    EXPECT_LT(medianMs, 42.0);  // full rate
#endif
}

}  // namespace
}  // namespace mistvane
