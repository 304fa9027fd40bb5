// A hundred readers join the camera and leave, ten at a time, while one reader stays: the
// camera service, the launcher and the video process keep as many descriptors and about as
// much memory as after the first ten, and every reader gets its frames. Readers killed mid-
// stream, and readers that came before the service, get their frames too.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/settings/SettingsStore.h"
#include "tests/system/ProcessRig.h"

namespace mistvane {
namespace {

namespace fs = std::filesystem;

constexpr int kWaves = 10;
constexpr int kPerWave = 10;
// What "flat" allows once a wave's readers are gone. Descriptors: a leak of one per reader
// would show as +90; a couple may still be on their way out (a PipeWire client the service
// has not yet heard leave). Memory: allocators keep some freed memory, so a little growth
// is normal; one reader's frame buffers alone (1920 × 1080 BGRA, 8 MiB) would exceed it.
constexpr int kDescriptorSlack = 2;
constexpr double kMemoryShare = 0.05;
constexpr long kMemoryFloorKiB = 4096;
#ifdef MISTVANE_SANITIZED
// AddressSanitizer keeps freed memory aside (its quarantine, up to 256 MB), so resident memory
// grows with every allocation: only an uninstrumented build can show it flat.
constexpr bool kMemoryCanStayFlat = false;
#else
constexpr bool kMemoryCanStayFlat = true;
#endif

struct Usage {
    int descriptors = 0;
    long residentKiB = 0;  // outside the frame buffers
    int frameBuffers = 0;  // the writer's frame buffers mapped
};

// The writer's pool holds at most four frame buffers, and the service maps no more than the
// writer registers: more would be buffers kept for readers long gone.
constexpr int kMostFrameBuffers = 4;

// Resident memory outside the frame buffers (8 MiB each: how many are in use at once follows
// the frames in flight, which a busy machine keeps longer), and the frame buffers mapped.
std::pair<long, int> residentOutsideFrames(pid_t pid) {
    std::istringstream in(rig::readFile("/proc/" + std::to_string(pid) + "/smaps"));
    long total = 0;
    long frames = 0;
    int buffers = 0;
    bool frame = false;
    bool any = false;
    for (std::string line; std::getline(in, line);) {
        const std::string first = line.substr(0, line.find(' '));
        if (first.empty() || first.back() != ':') {
            // A mapping's own line: "start-end perms offset dev inode path".
            frame = line.find("/memfd:mistvane-frame") != std::string::npos;
            buffers += frame;
        } else if (first == "Rss:") {
            const long kib = std::atol(line.c_str() + first.size());
            total += kib;
            frames += frame ? kib : 0;
            any = true;
        }
    }
    return {any ? total - frames : -1, buffers};
}

// At its lowest over a second: allocators keep and return memory as frames pass, a leak
// raises the floor.
Usage usage(pid_t pid) {
    Usage u;
    u.residentKiB = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
        const auto [resident, buffers] = residentOutsideFrames(pid);
        if (resident > 0 && (u.residentKiB < 0 || resident < u.residentKiB)) {
            u.residentKiB = resident;
        }
        u.frameBuffers = std::max(u.frameBuffers, buffers);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    u.descriptors = rig::descriptorCount(pid);
    return u;
}

long composed(const std::string& log) {
    const auto frames = rig::readerFrames(rig::readFile(log));
    return std::count_if(frames.begin(), frames.end(),
                         [](const rig::ReaderFrame& f) { return f.kind == "other"; });
}

// `killHalf`: every other reader is killed once it has a frame and never says goodbye.
void crowd(bool killHalf) {
    rig::PipeWire pipewire;
    std::string error;
    ASSERT_TRUE(pipewire.start(error)) << error;
    const std::string dir = pipewire.runtimeDir();
    const std::string config = dir + "/config";
    fs::create_directories(config);
    rig::TrayDesktop desktop;
    ASSERT_TRUE(desktop.start(dir, error)) << error;
    FileSettingsStore(config + "/mistvane").writeBool("opened", true);  // no first-run window

    const std::string bin = MISTVANE_BINARY_DIR;
    const std::string reader = bin + "/tests/system/mistvane-test-reader";
    auto service = rig::startCameraService(pipewire, bin + "/app/mistvane");
    ASSERT_TRUE(service) << rig::readFile(dir + "/service.log");
    auto env = pipewire.env();
    env["XDG_CONFIG_HOME"] = config;
    env["QT_QPA_PLATFORM"] = "offscreen";
    env["DBUS_SESSION_BUS_ADDRESS"] = desktop.busAddress();
    const std::string launcherLog = dir + "/launcher.log";
    auto launcher = rig::Child::spawn({bin + "/app/mistvane", "--sample-camera"}, env, launcherLog);
    ASSERT_TRUE(launcher);
    SCOPED_TRACE("service:\n" + rig::readFile(dir + "/service.log"));
    SCOPED_TRACE("launcher and video process:\n" + rig::readFile(launcherLog));

    // The one who stays keeps the video process running all along.
    const std::string stayLog = dir + "/stays.log";
    auto stays = rig::Child::spawn({reader, "--seconds", "600"}, env, stayLog);
    ASSERT_TRUE(stays);
    ASSERT_TRUE(rig::waitFor([&] { return composed(stayLog) >= 30; }, 40000))
        << rig::readFile(stayLog);
    const pid_t video = rig::childOf(launcher->pid(), "--video");
    ASSERT_GT(video, 0);
    const std::array<std::pair<const char*, pid_t>, 3> processes{
        {{"service", service->pid()}, {"launcher", launcher->pid()}, {"video", video}}};

    int joined = 0;
    auto wave = [&](int index) {
        std::vector<std::unique_ptr<rig::Child>> crowd;
        std::vector<std::string> logs;
        for (int i = 0; i < kPerWave; ++i) {
            logs.push_back(dir + "/crowd-" + std::to_string(index) + "-" + std::to_string(i) +
                           ".log");
            crowd.push_back(
                rig::Child::spawn({reader, "--frames", "15", "--seconds", "30"}, env, logs.back()));
            ASSERT_TRUE(crowd.back());
            ++joined;
        }
        for (int i = 1; killHalf && i < kPerWave; i += 2) {
            ASSERT_TRUE(rig::waitFor(
                [&] { return !rig::readerFrames(rig::readFile(logs[i])).empty(); }, 30000))
                << rig::readFile(logs[i]);
            kill(crowd[i]->pid(), SIGKILL);
        }
        for (int i = 0; i < kPerWave; i += killHalf ? 2 : 1) {
            EXPECT_EQ(crowd[i]->wait(40000), 0) << rig::readFile(logs[i]);
            EXPECT_EQ(rig::readerFrames(rig::readFile(logs[i])).size(), 15u);
        }
        for (auto& c : crowd) {
            c->stop();
        }
    };

    // The first wave warms up what is made once (conversion buffers, allocator pools).
    wave(0);
    if (::testing::Test::HasFatalFailure()) {
        return;
    }
    // The start: once the service has let the first wave go (no count changes for 1 s).
    std::array<Usage, 3> start{};
    for (std::size_t p = 0; p < processes.size(); ++p) {
        int previous = -1;
        int steady = 0;
        rig::waitFor(
            [&] {
                const int now = rig::descriptorCount(processes[p].second);
                steady = now == previous ? steady + 1 : 0;
                previous = now;
                return steady >= 50;
            },
            20000);
        start[p] = usage(processes[p].second);
    }
    for (int w = 1; w < kWaves; ++w) {
        wave(w);
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
    EXPECT_EQ(joined, kWaves * kPerWave);

    for (std::size_t p = 0; p < processes.size(); ++p) {
        // Named copies: clang 14 cannot capture structured bindings in the lambda below.
        const char* const name = processes[p].first;
        const pid_t pid = processes[p].second;
        const long allowed =
            std::max(kMemoryFloorKiB, static_cast<long>(kMemoryShare * start[p].residentKiB));
        // Readers that have just gone may still be leaving the service, and allocators give
        // memory back in their own time: a leak never comes back down.
        auto settled = [&](const Usage& u) {
            return u.descriptors <= start[p].descriptors + kDescriptorSlack &&
                   (!kMemoryCanStayFlat || u.residentKiB <= start[p].residentKiB + allowed);
        };
        Usage end = usage(pid);
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
             !settled(end) && std::chrono::steady_clock::now() < until;) {
            end = usage(pid);
        }
        std::printf(
            "%s: descriptors %d -> %d, resident outside frame buffers %ld -> %ld KiB, "
            "frame buffers %d -> %d\n",
            name, start[p].descriptors, end.descriptors, start[p].residentKiB, end.residentKiB,
            start[p].frameBuffers, end.frameBuffers);
        EXPECT_GT(end.descriptors, 0) << name << " is gone";
        EXPECT_LE(end.descriptors, start[p].descriptors + kDescriptorSlack) << name;
        EXPECT_LE(end.frameBuffers, kMostFrameBuffers) << name;
        if (kMemoryCanStayFlat) {
            EXPECT_LE(end.residentKiB, start[p].residentKiB + allowed) << name;
        }
    }
    // The one who stayed had pictures throughout, and the same video process served it.
    EXPECT_TRUE(stays->running());
    EXPECT_EQ(rig::childOf(launcher->pid(), "--video"), video);
    const auto frames = rig::readerFrames(rig::readFile(stayLog));
    std::int64_t longest = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        longest = std::max(longest, frames[i].arrival - frames[i - 1].arrival);
    }
    std::printf("the reader who stayed: %zu frames, longest gap %lld ms\n", frames.size(),
                static_cast<long long>(longest / 1'000'000));
    EXPECT_TRUE(composed(stayLog) > 0);

    stays->stop();
    launcher->stop();
    EXPECT_EQ(service->stop(), 0);
}

TEST(CrowdSystem, AHundredReadersJoiningAndLeavingLeaveDescriptorsAndMemoryFlat) {
    crowd(false);
}

// A killed reader never gives back the buffers it held: the service's PipeWire node must not
// wait for them, or the readers still there get a few frames more and then none.
TEST(CrowdSystem, ReadersKilledMidStreamLeaveTheOthersTheirFrames) {
    crowd(true);
}

// Readers that began waiting for the camera before the camera service ran (it is started on
// demand) get their frames once its node appears.
TEST(CrowdSystem, ReadersWaitingBeforeTheServiceStartsGetItsFrames) {
    rig::PipeWire pipewire;
    std::string error;
    ASSERT_TRUE(pipewire.start(error)) << error;
    const std::string dir = pipewire.runtimeDir();
    const std::string reader =
        std::string(MISTVANE_BINARY_DIR) + "/tests/system/mistvane-test-reader";
    std::vector<std::unique_ptr<rig::Child>> readers;
    std::vector<std::string> logs;
    for (int i = 0; i < 3; ++i) {
        logs.push_back(dir + "/early-" + std::to_string(i) + ".log");
        readers.push_back(rig::Child::spawn({reader, "--frames", "10", "--seconds", "30"},
                                            pipewire.env(), logs.back()));
        ASSERT_TRUE(readers.back());
    }
    // Each is a PipeWire client already, asking for a camera that is not there.
    const std::string probe = dir + "/clients.txt";
    auto connected = [&](pid_t pid) {
        std::filesystem::remove(probe);
        if (auto cli = rig::Child::spawn({"timeout", "2", "pw-dump"}, pipewire.env(), probe)) {
            cli->wait(3000);
        }
        const std::string text = rig::readFile(probe);
        const std::string key = "\"application.process.id\": " + std::to_string(pid);
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            if (!std::isdigit(static_cast<unsigned char>(text[at + key.size()]))) {
                return true;
            }
        }
        return false;
    };
    for (const auto& r : readers) {
        ASSERT_TRUE(rig::waitFor([&] { return connected(r->pid()); }, 10000));
    }
    auto service = rig::startCameraService(pipewire, {});
    ASSERT_TRUE(service) << rig::readFile(dir + "/service.log");
    SCOPED_TRACE("service:\n" + rig::readFile(dir + "/service.log"));
    for (std::size_t i = 0; i < readers.size(); ++i) {
        EXPECT_EQ(readers[i]->wait(30000), 0) << rig::readFile(logs[i]);
        EXPECT_EQ(rig::readerFrames(rig::readFile(logs[i])).size(), 10u);
    }
    EXPECT_EQ(service->stop(), 0);
}

}  // namespace
}  // namespace mistvane
