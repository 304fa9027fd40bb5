// The video process as the launcher runs it (`mistvane --video --sample-camera`), with the
// real camera service on a private PipeWire daemon and a real reader.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "app/channel/ChildProcess.h"
#include "tests/system/ProcessRig.h"

namespace mistvane {
namespace {

using Clock = std::chrono::steady_clock;

// The video process's status lines and exit, as the launcher sees them.
class Channel {
  public:
    // Both callbacks hold a bare pointer to this object, so a Channel has to outlive the child it
    // is handed to. The tests declare the channel before the child, which makes the child go first
    // at the end of scope. The lock lets the callbacks arrive on another thread than the one
    // waiting in waitLine or waitExit.
    channel::ChildEvents events() {
        return {[this](channel::ChildId, std::string line) {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(std::move(line));
                    changed_.notify_all();
                },
                [this](channel::ChildId, int status) {
                    std::lock_guard lock(mutex_);
                    status_ = status;
                    // Taken when the exit is reported and not when a test gets round to asking, so
                    // a slow waiter does not stretch the measured run time.
                    exitedAt_ = Clock::now();
                    changed_.notify_all();
                }};
    }
    // Matches a whole line, not a part of one, and searches everything received so far, so a line
    // that came before the call counts too. False means the time ran out.
    bool waitLine(const std::string& line, int seconds) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
        });
    }
    std::optional<int> waitExit(int seconds) {
        std::unique_lock lock(mutex_);
        // The result of the wait is not needed: on a timeout status_ is still empty, and that is
        // what the caller gets.
        changed_.wait_for(lock, std::chrono::seconds(seconds),
                          [this] { return status_.has_value(); });
        return status_;
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& l : lines_) {
            out += l + "\n";
        }
        return out;
    }
    // Holds a real time once waitExit has returned a status; before that it is the clock's epoch.
    Clock::time_point exitedAt() {
        std::lock_guard lock(mutex_);
        return exitedAt_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::optional<int> status_;
    Clock::time_point exitedAt_;
};

class VideoSystem : public testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(pipewire_.start(error)) << error;
        dir_ = pipewire_.runtimeDir();
        // The child inherits this process's environment: the private runtime folder, no
        // display, and settings of its own.
        ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        std::filesystem::create_directories(dir_ + "/config");
        service_ = rig::startCameraService(pipewire_, app_);
        ASSERT_TRUE(service_) << rig::readFile(dir_ + "/service.log");
    }
    void TearDown() override {
        // gtest runs TearDown even when an assertion in SetUp failed, and then there may be no
        // service to stop.
        if (service_) {
            EXPECT_EQ(service_->stop(), 0);
        }
    }

    // Members are built in the order they stand here: app_ needs bin_ first, and service_ comes
    // after pipewire_ so that it is destroyed before the daemon it runs on.
    const std::string bin_ = MISTVANE_BINARY_DIR;
    const std::string app_ = bin_ + "/app/mistvane";
    rig::PipeWire pipewire_;
    std::string dir_;
    std::unique_ptr<rig::Child> service_;
};

TEST_F(VideoSystem, WithoutAReaderItEndsByItselfAfterTheIdleTime) {
    Channel channel;
    // Read before the spawn, so the start-up of the process counts towards the run time and cannot
    // make the lower bound below fail.
    const auto started = Clock::now();
    auto child =
        channel::ChildProcess::spawn(app_, {"--video", "--sample-camera"}, 1, channel.events());
    ASSERT_TRUE(child);
    const auto status = channel.waitExit(20);
    ASSERT_TRUE(status) << "still running with its input open:\n" << channel.text();
    EXPECT_EQ(*status, 0);
    // Idle all along, whichever idle status (the service's device may come up late).
    const std::string text = channel.text();
    // With no lines at all the loop below would check nothing and pass.
    EXPECT_FALSE(text.empty());
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // An idle status line starts with "0", a live one with "1" as in the next test. An empty
        // line gives an empty string here and fails.
        EXPECT_EQ(line.substr(0, 1), "0") << text;
    }
    EXPECT_GE(channel.exitedAt() - started, std::chrono::milliseconds(1900))
        << "ended before the idle time";
}

TEST_F(VideoSystem, AReaderGetsComposedFramesAndItsLeavingEndsTheProcess) {
    // The reader leaves after 30 composed frames, however long a busy machine takes for them.
    auto reader = rig::Child::spawn(
        {bin_ + "/tests/system/mistvane-test-reader", "--composed", "30", "--seconds", "60"},
        pipewire_.env(), dir_ + "/reader.log");
    ASSERT_TRUE(reader);
    Channel channel;
    auto child =
        channel::ChildProcess::spawn(app_, {"--video", "--sample-camera"}, 1, channel.events());
    ASSERT_TRUE(child);
    // Kept for later instead of asserted at once: the reader and the process are waited for first,
    // so that a failure is reported with their complete output.
    const bool live = channel.waitLine("1仮想カメラ使用中", 15);
    // The wait of 70 s is longer than the 60 s given to the reader, which can thus end by itself
    // and leave its own log.
    EXPECT_EQ(reader->wait(70000), 0) << rig::readFile(dir_ + "/reader.log");
    const auto status = channel.waitExit(20);
    // Attached to the failures of the checks that follow, so it has to stand before them and after
    // the waits.
    SCOPED_TRACE("video:\n" + channel.text() + "service:\n" + rig::readFile(dir_ + "/service.log"));
    ASSERT_TRUE(live);
    EXPECT_GE(rig::composedFrames(rig::readFile(dir_ + "/reader.log")), 30);
    ASSERT_TRUE(status) << "did not end after the reader left";
    EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace mistvane
