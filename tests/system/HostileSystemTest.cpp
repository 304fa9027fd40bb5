// The real camera service between a trusted writer and a real reader while other programs of
// the same user misbehave on its socket: the reader's frames never stall.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "tests/system/ProcessRig.h"

namespace mistvane {
namespace {

namespace fs = std::filesystem;
using rig::Child;

// The order matters: service, reader and writer first, then the misbehaving clients once frames
// flow, and the judgement from the logs after the processes have ended.
TEST(CameraServiceUnderHostileClients, TheReaderNeverWaitsLong) {
    rig::PipeWire pipewire;
    std::string error;
    ASSERT_TRUE(pipewire.start(error)) << error;
    const std::string bin = MISTVANE_BINARY_DIR;
    const std::string dir = pipewire.runtimeDir();
    const std::string writerBinary = bin + "/tests/system/mistvane-test-writer";
    const std::string hostile = bin + "/tests/extension/test-hostile-client";
    auto service = rig::startCameraService(pipewire, writerBinary);
    ASSERT_TRUE(service) << rig::readFile(dir + "/service.log");
    const std::string socket = dir + "/mistvane/camera.sock";

    // An executable of 4 GiB (sparse) that asks to write, over and over.
    const std::string huge = dir + "/huge-client";
    fs::copy_file(hostile, huge);
    // Growing the copy adds a hole at its end and leaves the program at its start as it was, so it
    // still runs. The shift is done in uintmax_t because 4 << 30 does not fit an int.
    fs::resize_file(huge, std::uintmax_t{4} << 30);

    auto reader = Child::spawn({bin + "/tests/system/mistvane-test-reader", "--seconds", "8"},
                               pipewire.env(), dir + "/reader.log");
    auto writer = Child::spawn({writerBinary}, pipewire.env(), dir + "/writer.log");
    ASSERT_TRUE(reader && writer);
    // Frames must already be passing before the crowd arrives; otherwise a slow start could be
    // taken for a stall it caused.
    ASSERT_TRUE(rig::waitFor(
        [&] {
            return rig::readFile(dir + "/service.log").find("First frame forwarded") !=
                   std::string::npos;
        },
        10000));

    // Holds the twelve idle clients, two from each of six rounds. A Child stops its process when
    // destroyed, so they must stay in here while the reader is being measured.
    std::vector<std::unique_ptr<Child>> crowd;
    const auto env = pipewire.env();
    for (int i = 0; i < 6; ++i) {
        crowd.push_back(Child::spawn({hostile, socket, "idle", "40"}, env, dir + "/idle.log"));
        crowd.push_back(
            Child::spawn({hostile, socket, "hello-idle", "8"}, env, dir + "/hello.log"));
    }
    const std::string tib = std::to_string(std::uint64_t{1} << 40);
    const std::int64_t until = rig::monotonicNs() + 5'000'000'000;
    int asks = 0;
    // The time is looked at between rounds, so a round begun just before the 5 s are up still runs
    // to its end. A client that hangs for 10 s makes wait() return -1 and fails the check.
    while (rig::monotonicNs() < until) {
        auto start = Child::spawn({huge, socket, "start"}, env, dir + "/huge.log");
        auto big = Child::spawn({hostile, socket, "register", tib}, env, dir + "/register.log");
        EXPECT_EQ(start->wait(10000), 0);
        EXPECT_EQ(big->wait(10000), 0);
        ++asks;
    }
    ASSERT_EQ(reader->wait(20000), 0) << rig::readFile(dir + "/reader.log");
    crowd.clear();
    EXPECT_EQ(writer->stop(), 0) << rig::readFile(dir + "/writer.log");
    EXPECT_EQ(service->stop(), 0) << rig::readFile(dir + "/service.log");

    const auto frames = rig::readerFrames(rig::readFile(dir + "/reader.log"));
    // With no frames the longest gap below would stay 0 and pass, so a fair number of them is
    // required first.
    ASSERT_GT(frames.size(), 100u);
    std::int64_t longest = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        longest = std::max(longest, frames[i].arrival - frames[i - 1].arrival);
    }
    // Counts the frames of kind "pattern". More than half must be of that kind: of 240 frames, at
    // least 121. Short gaps alone would not show that the writer's pictures still got through.
    const auto pattern = std::count_if(frames.begin(), frames.end(), [](const rig::ReaderFrame& f) {
        return f.kind == "pattern";
    });
    SCOPED_TRACE(rig::readFile(dir + "/service.log"));
    EXPECT_GT(asks, 2);
    EXPECT_LT(longest, 200'000'000) << "the reader waited " << longest / 1'000'000 << " ms";
    EXPECT_GT(pattern, static_cast<long>(frames.size() / 2)) << "the writer's frames stopped";
    // Child::spawn appends to its output file, so these two logs hold the replies of all the
    // rounds and one search covers them.
    EXPECT_EQ(rig::readFile(dir + "/register.log").find("\n0\n"), std::string::npos);
    EXPECT_EQ(rig::readFile(dir + "/huge.log").find("0\n"), std::string::npos);
}

}  // namespace
}  // namespace mistvane
