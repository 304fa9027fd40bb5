// The camera service between real peers: a private PipeWire daemon with WirePlumber, the
// real mistvane-camera, the test writer speaking the real protocol, and GStreamer's
// pipewiresrc as the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "tests/system/ProcessRig.h"

namespace mistvane {
namespace {

using rig::Child;

using Frame = rig::ReaderFrame;

// The time on the first line of `log` that starts with `prefix`, or -1.
std::int64_t eventTime(const std::string& log, const std::string& prefix) {
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::atoll(line.substr(line.rfind(' ') + 1).c_str());
        }
    }
    return -1;
}

TEST(CameraServiceSystem, AReaderSeesThePatternThenWhiteAndTheWriterNoticesItLeave) {
    rig::PipeWire pipewire;
    std::string error;
    ASSERT_TRUE(pipewire.start(error)) << error;
    const std::string bin = MISTVANE_BINARY_DIR;
    const std::string dir = pipewire.runtimeDir();
    const std::string writerBinary = bin + "/tests/system/mistvane-test-writer";

    auto service = rig::startCameraService(pipewire, writerBinary);
    ASSERT_TRUE(service) << rig::readFile(dir + "/service.log");

    // A writer of another executable (here: the right protocol from the wrong program) is
    // refused; covered by the host tests. This writer is the one the service trusts.
    auto writer = Child::spawn({writerBinary, "--pause-after", "90", "--pause-for", "0.8"},
                               pipewire.env(), dir + "/writer.log");
    ASSERT_TRUE(writer);
    auto reader = Child::spawn({bin + "/tests/system/mistvane-test-reader", "--seconds", "60"},
                               pipewire.env(), dir + "/reader.log");
    ASSERT_TRUE(reader);
    // The reader leaves once it has seen the writer's frames come back after the pause, and a
    // second of them, however long a busy machine takes to get there.
    const bool resumed = rig::waitFor(
        [&] {
            const auto seen = rig::readerFrames(rig::readFile(dir + "/reader.log"));
            return std::count_if(seen.begin(), seen.end(), [](const Frame& f) {
                       return f.kind == "pattern" && f.counter > 120;
                   }) > 0;
        },
        40000);
    ASSERT_EQ(reader->stop(), 0) << rig::readFile(dir + "/reader.log")
                                 << rig::readFile(dir + "/service.log");
    ASSERT_TRUE(resumed) << rig::readFile(dir + "/reader.log");
    // Give the writer time to notice that nobody reads any more.
    rig::waitFor([&] { return eventTime(rig::readFile(dir + "/writer.log"), "reader 0") >= 0; },
                 5000);
    EXPECT_EQ(writer->stop(), 0) << rig::readFile(dir + "/writer.log");
    EXPECT_EQ(service->stop(), 0) << rig::readFile(dir + "/service.log");

    const std::string readerLog = rig::readFile(dir + "/reader.log");
    const std::string writerLog = rig::readFile(dir + "/writer.log");
    const std::string serviceLog = rig::readFile(dir + "/service.log");
    const auto frames = rig::readerFrames(readerLog);
    SCOPED_TRACE("writer:\n" + writerLog + "service:\n" + serviceLog);
    ASSERT_GT(frames.size(), 60u) << readerLog;
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                            [](const Frame& f) { return f.kind == "other"; }),
              0)
        << "pictures that are neither white nor the intact pattern";
    EXPECT_EQ(frames.front().kind, "white");  // before the writer connects
    EXPECT_NE(serviceLog.find("Input verification pid="), std::string::npos);
    EXPECT_NE(serviceLog.find("verified=true available=true"), std::string::npos);
    EXPECT_NE(serviceLog.find("First frame forwarded"), std::string::npos);

    // The first run of pattern frames: the writer's frames in order, at the clock's rate.
    const auto first = std::find_if(frames.begin(), frames.end(),
                                    [](const Frame& f) { return f.kind == "pattern"; });
    ASSERT_NE(first, frames.end());
    const auto endOfRun =
        std::find_if(first, frames.end(), [](const Frame& f) { return f.kind != "pattern"; });
    ASSERT_NE(endOfRun, frames.end()) << "no white after the writer paused";
    const auto run = std::vector<Frame>(first, endOfRun);
    ASSERT_GE(run.size(), 60u);
    std::uint64_t missing = 0;
    for (std::size_t i = 1; i < run.size(); ++i) {
        ASSERT_GT(run[i].counter, run[i - 1].counter) << "frames out of order";
        missing += run[i].counter - run[i - 1].counter - 1;
    }
    EXPECT_LE(missing, run.size() / 10) << "too many of the writer's frames lost";
    std::vector<std::int64_t> gaps;
    for (std::size_t i = 1; i < run.size(); ++i) {
        gaps.push_back(run[i].arrival - run[i - 1].arrival);
    }
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    const double medianMs = gaps[gaps.size() / 2] / 1e6;
    EXPECT_GT(medianMs, 25.0);
    EXPECT_LT(medianMs, 42.0);

    // The writer paused: white follows the last frame after the 200 ms keep-alive.
    const double whiteAfterMs = (endOfRun->arrival - run.back().arrival) / 1e6;
    EXPECT_EQ(endOfRun->kind, "white");
    EXPECT_GE(whiteAfterMs, 150.0);
    EXPECT_LE(whiteAfterMs, 400.0);
    // Frames come back after the pause.
    EXPECT_TRUE(std::any_of(endOfRun, frames.end(), [&](const Frame& f) {
        return f.kind == "pattern" && f.counter > run.back().counter;
    }));

    // After the reader left, the writer's hasReader() turns false about 1.25 s later.
    const std::int64_t left = eventTime(readerLog, "leaving");
    const std::int64_t noticed = eventTime(writerLog, "reader 0");
    ASSERT_GT(left, 0);
    ASSERT_GT(noticed, 0) << "the writer never noticed";
    const double afterMs = (noticed - left) / 1e6;
    EXPECT_GE(afterMs, 1000.0);
    EXPECT_LE(afterMs, 3000.0);
}

// A writer that is not the executable the service trusts never gets its frames read.
TEST(CameraServiceSystem, AnotherExecutableIsRefusedAsWriter) {
    rig::PipeWire pipewire;
    std::string error;
    ASSERT_TRUE(pipewire.start(error)) << error;
    const std::string bin = MISTVANE_BINARY_DIR;
    const std::string dir = pipewire.runtimeDir();
    auto service = rig::startCameraService(pipewire, "/bin/true");
    ASSERT_TRUE(service) << rig::readFile(dir + "/service.log");
    auto writer = Child::spawn({bin + "/tests/system/mistvane-test-writer"}, pipewire.env(),
                               dir + "/writer.log");
    auto reader = Child::spawn({bin + "/tests/system/mistvane-test-reader", "--seconds", "60"},
                               pipewire.env(), dir + "/reader.log");
    // The reader stays until the writer has tried and been refused, and 30 frames longer.
    rig::waitFor(
        [&] {
            const std::int64_t refused = eventTime(rig::readFile(dir + "/writer.log"), "refused");
            const auto seen = rig::readerFrames(rig::readFile(dir + "/reader.log"));
            return refused > 0 && std::count_if(seen.begin(), seen.end(), [&](const Frame& f) {
                                      return f.arrival > refused;
                                  }) >= 30;
        },
        30000);
    ASSERT_EQ(reader->stop(), 0) << rig::readFile(dir + "/reader.log");
    EXPECT_EQ(writer->stop(), 0);
    EXPECT_EQ(service->stop(), 0);
    const auto frames = rig::readerFrames(rig::readFile(dir + "/reader.log"));
    const std::string serviceLog = rig::readFile(dir + "/service.log");
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(std::all_of(frames.begin(), frames.end(),
                            [](const Frame& f) { return f.kind == "white"; }));
    EXPECT_NE(rig::readFile(dir + "/writer.log").find("refused"), std::string::npos);
    EXPECT_NE(serviceLog.find("Dynamic check: 2"), std::string::npos) << serviceLog;
    EXPECT_NE(serviceLog.find("verified=false available=true"), std::string::npos);
    EXPECT_EQ(serviceLog.find("First frame forwarded"), std::string::npos);
}

// The command line reader an application user would try first.
TEST(CameraServiceSystem, GstLaunchReadsWhiteWithoutAWriter) {
    rig::PipeWire pipewire;
    std::string error;
    ASSERT_TRUE(pipewire.start(error)) << error;
    const std::string bin = MISTVANE_BINARY_DIR;
    const std::string dir = pipewire.runtimeDir();
    auto service = rig::startCameraService(pipewire, {});
    ASSERT_TRUE(service) << rig::readFile(dir + "/service.log");
    const std::string out = dir + "/frames.raw";
    auto gst = Child::spawn(
        {"gst-launch-1.0", "-q", "pipewiresrc", "target-object=Mistvane", "num-buffers=5",
         "stream-properties=props,media.type=Video", "!",
         "video/x-raw,format=BGRx,width=1920,height=1080", "!", "filesink", "location=" + out},
        pipewire.env(), dir + "/gst.log");
    ASSERT_EQ(gst->wait(20000), 0) << rig::readFile(dir + "/gst.log");
    EXPECT_EQ(service->stop(), 0) << rig::readFile(dir + "/service.log");
    const std::string data = rig::readFile(out);
    EXPECT_EQ(data.size(), 5u * 1920 * 1080 * 4);
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](char c) { return c == '\xff'; }));
}

// Every layout the node offers, as GStreamer readers ask for them one after another on the
// same node: white while nobody writes, the writer's pattern while it does, nothing else.
// A reader asking a size the node does not offer fails to link and leaves the service as it was.
TEST(CameraServiceSystem, ReadersOfEveryFormatSeeCorrectFrames) {
    rig::PipeWire pipewire;
    std::string error;
    ASSERT_TRUE(pipewire.start(error)) << error;
    const std::string bin = MISTVANE_BINARY_DIR;
    const std::string dir = pipewire.runtimeDir();
    const std::string writerBinary = bin + "/tests/system/mistvane-test-writer";
    auto service = rig::startCameraService(pipewire, writerBinary);
    ASSERT_TRUE(service) << rig::readFile(dir + "/service.log");

    for (const std::string format : {"NV12", "I420", "YUY2", "BGRA", "BGRx"}) {
        SCOPED_TRACE(format);
        const std::string log = dir + "/reader-" + format + ".log";
        auto reader = Child::spawn(
            {bin + "/tests/system/mistvane-test-reader", "--seconds", "60", "--format", format},
            pipewire.env(), log);
        ASSERT_TRUE(
            rig::waitFor([&] { return rig::readerFrames(rig::readFile(log)).size() >= 5; }, 10000))
            << rig::readFile(log) << rig::readFile(dir + "/service.log");
        auto writer = Child::spawn({writerBinary, "--frames", "45"}, pipewire.env(),
                                   dir + "/writer-" + format + ".log");
        // The reader stays until the writer's 45 frames are over and white is back.
        rig::waitFor(
            [&] {
                const auto seen = rig::readerFrames(rig::readFile(log));
                const auto last = std::find_if(seen.rbegin(), seen.rend(),
                                               [](const Frame& f) { return f.kind == "pattern"; });
                return last != seen.rend() && last - seen.rbegin() >= 5;
            },
            30000);
        ASSERT_EQ(reader->stop(), 0) << rig::readFile(log);
        writer->stop();
        const auto frames = rig::readerFrames(rig::readFile(log));
        std::vector<std::uint64_t> places;
        int white = 0;
        int other = 0;
        for (const auto& f : frames) {
            other += f.kind == "other" ? 1 : 0;
            white += f.kind == "white" ? 1 : 0;
            if (f.kind == "pattern") {
                places.push_back(f.counter);
            }
        }
        EXPECT_EQ(other, 0) << "pictures neither white nor the intact pattern";
        EXPECT_GE(white, 5);
        EXPECT_GE(places.size(), 20u);
        // The bar moves from frame to frame: these are the writer's successive pictures.
        std::sort(places.begin(), places.end());
        EXPECT_GE(std::unique(places.begin(), places.end()) - places.begin(), 15);
        EXPECT_NE(rig::readFile(dir + "/service.log").find("PipeWire readers take " + format),
                  std::string::npos);
    }

    auto wrongSize = Child::spawn({"gst-launch-1.0", "-q", "pipewiresrc", "target-object=Mistvane",
                                   "num-buffers=5", "stream-properties=props,media.type=Video", "!",
                                   "video/x-raw,width=1280,height=720", "!", "fakesink"},
                                  pipewire.env(), dir + "/wrong-size.log");
    const int status = wrongSize->wait(10000);
    if (status == -1) {
        wrongSize->stop();
    }
    EXPECT_NE(status, 0) << "a 1280x720 reader got frames";
    EXPECT_TRUE(service->running());
    auto after = Child::spawn({bin + "/tests/system/mistvane-test-reader", "--frames", "10"},
                              pipewire.env(), dir + "/after.log");
    EXPECT_EQ(after->wait(15000), 0)
        << rig::readFile(dir + "/after.log") << rig::readFile(dir + "/service.log");
    EXPECT_EQ(service->stop(), 0) << rig::readFile(dir + "/service.log");
}

}  // namespace
}  // namespace mistvane
