// Faults with the real processes: the video process killed while a reader reads.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/launcher/Delegate.h"
#include "app/launcher/StatusItem.h"
#include "app/pipeline/linux/ServiceCameraSystem.h"
#include "tests/system/EventWait.h"
#include "tests/system/ProcessRig.h"

namespace mistvane {
namespace {

namespace fs = std::filesystem;
using rig::runFor;

// The video process among this process's children, or 0.
pid_t videoChild() {
    // Process folders in /proc are named by number, so other entries are passed over. The scan
    // ends at the first child that matches.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The command name stands in parentheses and may itself hold spaces or a ')', so the
        // fields are read after the last one: "812 (a b) S 77" gives state S and parent 77.
        const auto close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        int parent = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2 ||
            parent != getpid()) {
            continue;
        }
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string args((std::istreambuf_iterator<char>(cmdline)), {});
        // The length 8 takes in the NUL that ends the argument, so "--video" matches but
        // "--video-x" does not.
        if (args.find(std::string("--video\0", 8)) != std::string::npos) {
            return std::stoi(name);
        }
    }
    return 0;
}

TEST(FaultSystem, AKilledVideoProcessLeavesWhiteAndComesBackAfterItsBackOff) {
    rig::PipeWire pipewire;
    std::string error;
    ASSERT_TRUE(pipewire.start(error)) << error;
    const std::string bin = MISTVANE_BINARY_DIR;
    const std::string app = bin + "/app/mistvane";
    const std::string dir = pipewire.runtimeDir();
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    fs::create_directories(dir + "/config");
    // QApplication keeps a reference to argc and uses argv for as long as it lives, hence the
    // static storage.
    static int argc = 1;
    static char name[] = "test-system-faults";
    static char* argv[] = {name, nullptr};
    QApplication qt(argc, argv);

    auto service = rig::startCameraService(pipewire, app);
    ASSERT_TRUE(service) << rig::readFile(dir + "/service.log");
    Delegate::Parts parts;
    parts.executable = app;
    parts.cameras = std::make_unique<ServiceCameraSystem>(dir + "/mistvane/camera.sock");
    auto settings = std::make_unique<MemorySettingsStore>();
    settings->writeBool("opened", true);
    parts.settings = std::move(settings);
    parts.item = [](Delegate& d) -> std::unique_ptr<StatusView> {
        return std::make_unique<StatusItem>([&d] { return d.menu(); },
                                            [&d](MenuAction a) { d.choose(a); });
    };
    Delegate delegate({"--sample-camera"}, std::move(parts));
    delegate.start();
    SCOPED_TRACE("service:\n" + rig::readFile(dir + "/service.log"));
    const std::string readerLog = dir + "/reader.log";
    auto reader = rig::Child::spawn({bin + "/tests/system/mistvane-test-reader", "--seconds", "60"},
                                    pipewire.env(), readerLog);
    ASSERT_TRUE(reader);
    // Reads the log afresh on each call, so the count grows while the reader runs. The bound is
    // exclusive, and `since` must come from the same monotonic clock as the arrival times.
    auto composedSince = [&](std::int64_t since) {
        const auto frames = rig::readerFrames(rig::readFile(readerLog));
        return std::count_if(frames.begin(), frames.end(), [&](const rig::ReaderFrame& f) {
            return f.kind == "other" && f.arrival > since;
        });
    };
    ASSERT_TRUE(runFor(std::chrono::seconds(30), [&] { return composedSince(0) >= 30; }))
        << delegate.status();
    // The pid must be positive before it goes to kill(): a 0 there would signal this test's whole
    // process group.
    const pid_t video = videoChild();
    ASSERT_GT(video, 0);

    // Taken before the signal, so that a frame stamped at or before this time was received while
    // the video process was still alive.
    const std::int64_t killed = rig::monotonicNs();
    ASSERT_EQ(kill(video, SIGKILL), 0);
    ASSERT_TRUE(runFor(std::chrono::seconds(5), [&] { return !delegate.hasChild(); }));
    EXPECT_EQ(delegate.status(), "映像処理を開始できません");
    // A new child only after the back-off, for the reader that is still there.
    ASSERT_TRUE(runFor(std::chrono::seconds(25), [&] { return delegate.hasChild(); }));
    const std::int64_t restarted = rig::monotonicNs();
    // The lower bound proves the back-off was kept: a child seen 3 s after the kill would fail
    // here, while the 25 s wait above bounds it from the other side.
    EXPECT_GE(restarted - killed, 9'500'000'000);
    EXPECT_TRUE(reader->running());
    EXPECT_TRUE(runFor(std::chrono::seconds(30), [&] { return composedSince(restarted) >= 30; }))
        << delegate.status();

    const auto frames = rig::readerFrames(rig::readFile(readerLog));
    // The backward search finds the last composed frame up to the kill. Its base() points one
    // element further on, so the search for white begins with the very next frame.
    auto last = std::find_if(frames.rbegin(), frames.rend(), [&](const rig::ReaderFrame& f) {
        return f.kind == "other" && f.arrival <= killed;
    });
    ASSERT_NE(last, frames.rend());
    auto white = std::find_if(last.base(), frames.end(),
                              [](const rig::ReaderFrame& f) { return f.kind == "white"; });
    ASSERT_NE(white, frames.end());
    // White follows the keep-alive of 200 ms, at the next tick of the camera's clock.
    EXPECT_LT(white->arrival - last->arrival, 350'000'000);
    // The largest gap between neighbours over the whole run, with the kill, the back-off and the
    // restart in it. Arrivals at 0, 33 and 300 ms would give 267 ms.
    std::int64_t longest = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        longest = std::max(longest, frames[i].arrival - frames[i - 1].arrival);
    }
    EXPECT_LT(longest, 350'000'000) << "the reader went without frames";

    // The reader goes first, then the launcher, and the service last, once the video process has
    // had up to 10 s to go. A service ended by the bare SIGTERM would report 143, so 0 asks that
    // it handles the signal and exits by itself.
    reader->stop();
    delegate.willTerminate();
    runFor(std::chrono::seconds(10), [&] { return videoChild() == 0; });
    EXPECT_EQ(service->stop(), 0);
}

}  // namespace
}  // namespace mistvane
