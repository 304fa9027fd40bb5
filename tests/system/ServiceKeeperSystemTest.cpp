// Without a systemd user instance the launcher starts the camera service itself; killed, it
// is back within a few seconds, with its device for the apps.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <string>

#include "app/launcher/LinuxActivation.h"
#include "app/launcher/ServiceKeeper.h"
#include "app/pipeline/Sink.h"
#include "app/pipeline/linux/ServiceCameraSystem.h"
#include "tests/system/EventWait.h"
#include "tests/system/ProcessRig.h"

namespace mistvane {
namespace {

using Clock = std::chrono::steady_clock;

using rig::runFor;

// Kills the service twice with SIGKILL and passes only if each kill leads to a different process,
// a visible device and exactly one more counted restart.
TEST(ServiceKeeperSystem, AKilledServiceIsBackWithinAFewSeconds) {
    rig::PipeWire pipewire;
    std::string error;
    ASSERT_TRUE(pipewire.start(error)) << error;
    const std::string dir = pipewire.runtimeDir();
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    // QCoreApplication keeps references to argc and argv, so both must outlive it; static storage
    // ensures that.
    static int argc = 1;
    static char name[] = "test-system-keeper";
    static char* argv[] = {name, nullptr};
    QCoreApplication qt(argc, argv);

    const std::string bin = MISTVANE_BINARY_DIR;
    const std::string camera = bin + "/extension/mistvane-camera";
    const std::string app = bin + "/app/mistvane";
    SessionServiceControl control;
    // With a user systemd present, the direct start below would not be the case under test.
    ASSERT_FALSE(control.userSystemd()) << "the private runtime folder has a systemd";
    Log log("launcher");
    // Held by pointer so that the watch can end before the service does.
    auto keeper = std::make_unique<ServiceKeeper>(control, log);
    const auto first = control.startDirectly(camera, app);
    ASSERT_TRUE(first);
    keeper->keep(camera, app, first);

    ServiceCameraSystem cameras(dir + "/mistvane/camera.sock");
    Sink detector(cameras);
    auto deviceFound = [&] { return detector.find(Sink::uid).has_value(); };
    ASSERT_TRUE(runFor(std::chrono::seconds(10), deviceFound)) << "no device from the service";
    // The pid is still the first one, so the device appeared without a restart in between.
    EXPECT_EQ(control.servicePid(), first);

    for (int round = 0; round < 2; ++round) {
        // Read anew each round, so round 1 kills the replacement that round 0 brought up.
        const auto killed = keeper->watched();
        ASSERT_TRUE(killed);
        ::kill(*killed, SIGKILL);
        const auto start = Clock::now();
        ASSERT_TRUE(runFor(std::chrono::seconds(10),
                           [&] {
                               // No pid yet, or still the killed one, counts as not back, even if
                               // the device is found.
                               const auto now = control.servicePid();
                               return now && now != killed && deviceFound();
                           }))
            << "round " << round;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        std::printf("round %d: the device was back %lld ms after the kill\n", round,
                    static_cast<long long>(ms));
        // The count runs across rounds: 1 after round 0, 2 after round 1.
        EXPECT_EQ(keeper->restarts(), round + 1);
    }

    // The keeper ends its watch, not the service; the test ends the service itself.
    const auto last = keeper->watched();
    // The pid is read before this, while the keeper exists, and SIGTERM comes after it, so the
    // keeper cannot answer that exit with another restart.
    keeper.reset();
    ASSERT_TRUE(last);
    ::kill(*last, SIGTERM);
    ::waitpid(*last, nullptr, 0);
}

}  // namespace
}  // namespace mistvane
