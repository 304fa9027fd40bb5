// The launcher's supervision against the real peers: the real camera service on a private
// PipeWire daemon, a real reader, and the real video process with the sample camera.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QApplication>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/launcher/Delegate.h"
#include "app/launcher/StatusItem.h"
#include "app/pipeline/linux/ServiceCameraSystem.h"
#include "tests/system/EventWait.h"
#include "tests/system/ProcessRig.h"

namespace mistvane {
namespace {

using rig::runFor;

TEST(LauncherSystem, AReaderStartsTheVideoProcessAndItsLeavingEndsIt) {
    rig::PipeWire pipewire;
    std::string error;
    ASSERT_TRUE(pipewire.start(error)) << error;
    const std::string bin = MISTVANE_BINARY_DIR;
    const std::string app = bin + "/app/mistvane";
    const std::string dir = pipewire.runtimeDir();
    // The video process inherits this environment: the private runtime folder, no display,
    // settings of its own.
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::filesystem::create_directories(dir + "/config");
    static int argc = 1;
    static char name[] = "test-system-launcher";
    static char* argv[] = {name, nullptr};
    QApplication qt(argc, argv);

    auto service = rig::startCameraService(pipewire, app);
    ASSERT_TRUE(service) << rig::readFile(dir + "/service.log");

    Delegate::Parts parts;
    parts.executable = app;
    parts.cameras = std::make_unique<ServiceCameraSystem>(dir + "/mistvane/camera.sock");
    parts.probeOffMainThread = true;  // as the product asks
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

    // Found, nobody reads: no video process.
    ASSERT_TRUE(runFor(std::chrono::seconds(10), [&] { return delegate.cameraID().has_value(); }));
    EXPECT_EQ(delegate.status(), "待機中");
    runFor(std::chrono::milliseconds(1500), [] { return false; });
    EXPECT_FALSE(delegate.hasChild());

    auto reader = rig::Child::spawn({bin + "/tests/system/mistvane-test-reader", "--seconds", "6"},
                                    pipewire.env(), dir + "/reader.log");
    ASSERT_TRUE(reader);
    ASSERT_TRUE(runFor(std::chrono::seconds(10), [&] { return delegate.hasChild(); }))
        << "no video process for the reader";
    EXPECT_EQ(delegate.childArguments(), (std::vector<std::string>{"--video", "--sample-camera"}));
    EXPECT_TRUE(runFor(std::chrono::seconds(15), [&] {
        return delegate.active() && delegate.status() == "仮想カメラ使用中";
    })) << delegate.status();
    // The service names its reader, and the tooltip says who reads.
    auto* item = static_cast<StatusItem*>(delegate.item());
    ASSERT_NE(item, nullptr);
    ASSERT_NE(item->tray(), nullptr);
    EXPECT_TRUE(runFor(std::chrono::seconds(5), [&] {
        return item->tray()->toolTip().toStdString().starts_with(
            "Mistvane ・ Virtual camera in use — mistvane-test-reader\n");
    })) << item->tray()->toolTip().toStdString();

    // The reader leaves; the video process ends by itself and the launcher polls again.
    ASSERT_TRUE(runFor(std::chrono::seconds(30), [&] { return !reader->running(); }));
    EXPECT_TRUE(runFor(std::chrono::seconds(20), [&] { return !delegate.hasChild(); }))
        << "the video process did not end after the reader left";
    EXPECT_FALSE(delegate.active());
    EXPECT_EQ(delegate.status(), "待機中");
    EXPECT_GE(rig::composedFrames(rig::readFile(dir + "/reader.log")), 30)
        << rig::readFile(dir + "/reader.log");

    delegate.willTerminate();
    EXPECT_EQ(service->stop(), 0);
}

}  // namespace
}  // namespace mistvane
