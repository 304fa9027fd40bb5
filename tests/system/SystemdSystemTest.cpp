// The camera service under a systemd user manager, as on a desktop: the real launcher
// installs its units and starts the socket, a reader's demand starts the service through it,
// and a service killed with SIGKILL is started again by systemd while the video process finds
// its way back to it. Skipped where no user manager can run (the reason is printed).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/settings/SettingsStore.h"
#include "tests/system/ProcessRig.h"

namespace mistvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSocket = "mistvane-camera.socket";
constexpr const char* kService = "mistvane-camera.service";

// Composed frames (neither white nor a test pattern) in a reader's log.
long composedAfter(const std::string& log, std::int64_t since) {
    const auto frames = rig::readerFrames(rig::readFile(log));
    return std::count_if(frames.begin(), frames.end(), [&](const rig::ReaderFrame& f) {
        return f.kind == "other" && f.arrival > since;
    });
}

// Whether the PipeWire daemon has a node of that name.
bool nodeNamed(const rig::PipeWire& pipewire, const std::string& name) {
    const std::string out = pipewire.runtimeDir() + "/nodes.txt";
    auto cli = rig::Child::spawn({"timeout", "2", "pw-cli", "ls", "Node"}, pipewire.env(), out);
    if (cli) {
        cli->wait(3000);
    }
    const std::string text = rig::readFile(out);
    fs::remove(out);
    return text.find("node.name = \"" + name + "\"") != std::string::npos;
}

pid_t parentOf(pid_t pid) {
    const std::string stat = rig::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    char state = 0;
    int ppid = 0;
    if (close == std::string::npos ||
        std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) {
        return 0;
    }
    return ppid;
}

TEST(SystemdSystem, AKilledServiceIsStartedAgainThroughItsSocketAndTheVideoProcessReconnects) {
    rig::PipeWire pipewire;
    std::string error;
    ASSERT_TRUE(pipewire.start(error)) << error;
    const std::string dir = pipewire.runtimeDir();
    const std::string config = dir + "/config";
    fs::create_directories(config);
    rig::TrayDesktop desktop;
    ASSERT_TRUE(desktop.start(dir, error)) << error;
    rig::UserManager manager;
    std::string reason;
    if (!manager.start(dir, config, dir + "/user-manager.log", reason)) {
        GTEST_SKIP() << "no systemd user manager here: " << reason;
    }
    FileSettingsStore(config + "/mistvane").writeBool("opened", true);  // no first-run window
    // The test's own drop-in: the service's output in a file (there is no journal here).
    const std::string serviceLog = dir + "/service.log";
    fs::create_directories(config + "/systemd/user/" + kService + ".d");
    std::ofstream(config + "/systemd/user/" + kService + ".d/test-log.conf")
        << "[Service]\nStandardOutput=append:" << serviceLog << "\nStandardError=inherit\n";

    const std::string bin = MISTVANE_BINARY_DIR;
    auto env = pipewire.env();
    env["XDG_CONFIG_HOME"] = config;
    env["QT_QPA_PLATFORM"] = "offscreen";
    env["DBUS_SESSION_BUS_ADDRESS"] = desktop.busAddress();
    const std::string launcherLog = dir + "/launcher.log";
    auto launcher = rig::Child::spawn({bin + "/app/mistvane", "--sample-camera"}, env, launcherLog);
    ASSERT_TRUE(launcher);
    auto logs = [&] {
        std::string units;
        manager.systemctl({"status", "--full", "--lines=20", kSocket, kService}, &units);
        return "\nlauncher and video process:\n" + rig::readFile(launcherLog) +
               "\nuser manager:\n" + rig::readFile(dir + "/user-manager.log") + "\nservice:\n" +
               rig::readFile(serviceLog) + "\nunits:\n" + units;
    };

    // The launcher writes its units for this build and starts the socket; nothing runs the
    // service until someone connects.
    ASSERT_TRUE(rig::waitFor(
        [&] {
            return manager.systemctl({"is-active", "--quiet", kSocket}) == 0;
        },
        20000));
    EXPECT_TRUE(fs::exists(config + "/systemd/user/" + kSocket));
    EXPECT_TRUE(fs::exists(config + "/systemd/user/" + kService));

    // The launcher's poll connects; the socket starts the service, which publishes its node.
    ASSERT_TRUE(rig::waitFor([&] { return nodeNamed(pipewire, "Mistvane"); }, 20000)) << logs();
    const std::string firstLog = dir + "/reader-1.log";
    auto first = rig::Child::spawn({bin + "/tests/system/mistvane-test-reader", "--seconds", "60"},
                                   env, firstLog);
    ASSERT_TRUE(first);
    ASSERT_TRUE(rig::waitFor([&] { return composedAfter(firstLog, 0) >= 30; }, 40000))
        << rig::readFile(firstLog) << logs();
    const pid_t service = manager.mainPid(kService);
    ASSERT_GT(service, 0) << logs();
    // systemd's, not a copy the launcher started itself.
    EXPECT_EQ(parentOf(service), manager.managerPid());
    EXPECT_EQ(rig::childOf(launcher->pid(), "--writer"), 0);
    const pid_t video = rig::childOf(launcher->pid(), "--video");
    ASSERT_GT(video, 0);

    const std::int64_t killed = rig::monotonicNs();
    ASSERT_EQ(kill(service, SIGKILL), 0);
    pid_t again = 0;
    ASSERT_TRUE(rig::waitFor(
        [&] {
            again = manager.mainPid(kService);
            return again > 0 && again != service;
        },
        15000))
        << logs();
    const std::int64_t back = rig::monotonicNs();
    std::printf("systemd started the service again %lld ms after the kill\n",
                static_cast<long long>((back - killed) / 1'000'000));
    EXPECT_EQ(parentOf(again), manager.managerPid());
    // The reader's node went with the killed service; a meeting app opens the camera again.
    first->stop();
    ASSERT_TRUE(rig::waitFor([&] { return nodeNamed(pipewire, "Mistvane"); }, 20000)) << logs();
    const std::string secondLog = dir + "/reader-2.log";
    auto second = rig::Child::spawn({bin + "/tests/system/mistvane-test-reader", "--seconds", "60"},
                                    env, secondLog);
    ASSERT_TRUE(second);
    ASSERT_TRUE(rig::waitFor([&] { return composedAfter(secondLog, 0) >= 30; }, 40000))
        << rig::readFile(secondLog) << logs();
    std::printf("composed frames again %lld ms after the kill, from %s video process\n",
                static_cast<long long>((rig::monotonicNs() - killed) / 1'000'000),
                rig::childOf(launcher->pid(), "--video") == video ? "the same" : "a new");
    EXPECT_TRUE(launcher->running());
    EXPECT_EQ(manager.mainPid(kService), again);
    EXPECT_EQ(rig::childOf(launcher->pid(), "--writer"), 0)
        << "the launcher started a service of its own beside systemd's";

    second->stop();
    launcher->stop();
}

}  // namespace
}  // namespace mistvane
