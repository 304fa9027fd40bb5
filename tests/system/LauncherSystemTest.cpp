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

// The launcher in this process beside a tray (as on a desktop: it opens no window of its own),
// the real camera service on a private PipeWire, and the real video process it starts.
class LauncherSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(pipewire_.start(error)) << error;
        dir_ = pipewire_.runtimeDir();
        ASSERT_TRUE(desktop_.start(dir_, error)) << error;
        // The video process inherits this environment: the private runtime folder and session
        // bus, no display, settings of its own.
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop_.busAddress().c_str(), 1);
        std::filesystem::create_directories(dir_ + "/config");
        static int argc = 1;
        static char name[] = "test-system-launcher";
        static char* argv[] = {name, nullptr};
        qt_ = std::make_unique<QApplication>(argc, argv);

        service_ = rig::startCameraService(pipewire_, app_);
        ASSERT_TRUE(service_) << rig::readFile(dir_ + "/service.log");

        Delegate::Parts parts;
        parts.executable = app_;
        parts.cameras = std::make_unique<ServiceCameraSystem>(dir_ + "/mistvane/camera.sock");
        parts.probeOffMainThread = true;  // as the product asks
        auto settings = std::make_unique<MemorySettingsStore>();
        settings->writeBool("opened", true);
        parts.settings = std::move(settings);
        parts.item = [](Delegate& d) -> std::unique_ptr<StatusView> {
            return std::make_unique<StatusItem>([&d] { return d.menu(); },
                                                [&d](MenuAction a) { d.choose(a); });
        };
        delegate_ = std::make_unique<Delegate>(std::vector<std::string>{"--sample-camera"},
                                               std::move(parts));
        delegate_->start();
    }

    void TearDown() override {
        if (delegate_) {
            delegate_->willTerminate();
        }
        if (service_) {
            EXPECT_EQ(service_->stop(), 0);
        }
        delegate_.reset();
        qt_.reset();
    }

    // Found, nobody reads, no video process.
    void expectIdle() {
        ASSERT_TRUE(
            runFor(std::chrono::seconds(10), [&] { return delegate_->cameraID().has_value(); }));
        EXPECT_EQ(delegate_->status(), "待機中");
        EXPECT_FALSE(delegate_->hasChild());
    }

    std::unique_ptr<rig::Child> reader(const std::vector<std::string>& args,
                                       const std::string& log) {
        std::vector<std::string> argv{bin_ + "/tests/system/mistvane-test-reader"};
        argv.insert(argv.end(), args.begin(), args.end());
        return rig::Child::spawn(argv, pipewire_.env(), dir_ + "/" + log);
    }

    const std::string bin_ = MISTVANE_BINARY_DIR;
    const std::string app_ = bin_ + "/app/mistvane";
    rig::PipeWire pipewire_;
    rig::TrayDesktop desktop_;
    std::string dir_;
    std::unique_ptr<QApplication> qt_;
    std::unique_ptr<rig::Child> service_;
    std::unique_ptr<Delegate> delegate_;
};

TEST_F(LauncherSystem, AReaderStartsTheVideoProcessAndItsLeavingEndsIt) {
    SCOPED_TRACE("service:\n" + rig::readFile(dir_ + "/service.log"));
    expectIdle();
    runFor(std::chrono::milliseconds(1500), [] { return false; });
    EXPECT_FALSE(delegate_->hasChild());

    auto one = reader({"--seconds", "60"}, "reader.log");
    ASSERT_TRUE(one);
    ASSERT_TRUE(runFor(std::chrono::seconds(10), [&] { return delegate_->hasChild(); }))
        << "no video process for the reader";
    EXPECT_EQ(delegate_->childArguments(),
              (std::vector<std::string>{"--video", "--sample-camera"}));
    EXPECT_TRUE(runFor(std::chrono::seconds(15), [&] {
        return delegate_->active() && delegate_->status() == "仮想カメラ使用中";
    })) << delegate_->status();
    // The service names its reader, and the tooltip says who reads.
    auto* item = static_cast<StatusItem*>(delegate_->item());
    ASSERT_NE(item, nullptr);
    ASSERT_NE(item->tray(), nullptr);
    EXPECT_TRUE(runFor(std::chrono::seconds(5), [&] {
        return item->tray()->toolTip().toStdString().starts_with(
            "Mistvane ・ Virtual camera in use — mistvane-test-reader\n");
    })) << item->tray()->toolTip().toStdString();

    // The reader leaves once it has 30 composed frames, however long a busy machine takes for
    // them; the video process ends by itself and the launcher polls again.
    runFor(std::chrono::seconds(40),
           [&] { return rig::composedFrames(rig::readFile(dir_ + "/reader.log")) >= 30; });
    ASSERT_EQ(one->stop(), 0) << rig::readFile(dir_ + "/reader.log");
    EXPECT_TRUE(runFor(std::chrono::seconds(20), [&] { return !delegate_->hasChild(); }))
        << "the video process did not end after the reader left";
    EXPECT_FALSE(delegate_->active());
    EXPECT_EQ(delegate_->status(), "待機中");
    EXPECT_GE(rig::composedFrames(rig::readFile(dir_ + "/reader.log")), 30)
        << rig::readFile(dir_ + "/reader.log");
}

// A reader that opens the camera and leaves at once (an app that checks the camera, a page
// reloaded) may start the video process; it then ends within the idle rules after the later
// of the reader's leaving and its own start: the sink client's 1.25 s without a taken frame,
// the model's refresh (1 s, 0.15 s late at most) and the 2 s idle exit, 4.4 s, plus a margin
// of 3 s for the process's start and end on a busy machine. No back-off follows, and the next
// reader is served.
TEST_F(LauncherSystem, AReaderThatLeavesAtOnceLeavesNothingRunning) {
    SCOPED_TRACE("service:\n" + rig::readFile(dir_ + "/service.log"));
    expectIdle();
    constexpr std::int64_t kIdleRulesNs = 4'400'000'000;
    constexpr std::int64_t kMarginNs = 3'000'000'000;
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    int started = 0;
    int index = 0;
    for (const Case& c : {Case{"one frame", {"--frames", "1"}}, Case{"0.3 s", {"--seconds", "0.3"}},
                          Case{"one frame again", {"--frames", "1"}}}) {
        SCOPED_TRACE(c.name);
        const std::string log = "short" + std::to_string(index++) + ".log";
        auto quick = reader(c.args, log);
        ASSERT_TRUE(quick);
        std::int64_t childSeen = 0, childGone = 0, readerGone = 0;
        runFor(std::chrono::seconds(40), [&] {
            const std::int64_t now = rig::monotonicNs();
            if (!childSeen && delegate_->hasChild()) {
                childSeen = now;
            }
            if (childSeen && !childGone && !delegate_->hasChild()) {
                childGone = now;
            }
            if (!readerGone && !quick->running()) {
                readerGone = now;
            }
            // Done once the child has gone, or when none came within 3 s of the reader leaving.
            return readerGone && (childGone || (!childSeen && now - readerGone > 3'000'000'000));
        });
        ASSERT_NE(readerGone, 0) << "the reader did not end";
        // The reader's own word for when it left, else when it was seen gone.
        std::int64_t left = readerGone;
        const std::string said = rig::readFile(dir_ + "/" + log);
        if (const auto at = said.rfind("leaving "); at != std::string::npos) {
            left = std::stoll(said.substr(at + 8));
        }
        if (childSeen) {
            ++started;
            ASSERT_NE(childGone, 0) << "the video process still runs 40 s after it started";
            const std::int64_t from = std::max(left, childSeen);
            EXPECT_LE(childGone - from, kIdleRulesNs + kMarginNs)
                << "the video process ended " << double(childGone - from) / 1e9
                << " s after the later of the reader leaving and its start";
        }
        EXPECT_FALSE(delegate_->hasChild());
        EXPECT_EQ(delegate_->status(), "待機中");
        EXPECT_LE(delegate_->retryAfter(), Delegate::Clock::now())
            << "a back-off after a short reader";
    }
    // The service tells the launcher of each reader at once, so at least one of them had the
    // video process started; otherwise this test looked at nothing.
    EXPECT_GE(started, 1);

    // Back to polling: a reader that stays is served again.
    auto stays = reader({"--seconds", "60"}, "stays.log");
    ASSERT_TRUE(stays);
    EXPECT_TRUE(runFor(std::chrono::seconds(20), [&] {
        return rig::composedFrames(rig::readFile(dir_ + "/stays.log")) > 0;
    })) << "no composed frame for the next reader";
    stays->stop();
    EXPECT_TRUE(runFor(std::chrono::seconds(20), [&] { return !delegate_->hasChild(); }));
}

}  // namespace
}  // namespace mistvane
