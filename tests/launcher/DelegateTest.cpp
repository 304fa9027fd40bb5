#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "app/launcher/Delegate.h"

namespace mistvane {
namespace {

// Runs the main thread's queued work until done() holds (bounded, so a fault fails
// instead of hanging).
bool runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

class DelegateTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "test-launcher";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }
};

TEST_F(DelegateTest, FollowsTheVideoProcessAndEndsItAtTermination) {
    // With its window open the child stays although nothing reads the camera.
    Delegate delegate({"--preview"}, MISTVANE_EXECUTABLE);
    delegate.start();
    ASSERT_TRUE(delegate.hasChild());
    EXPECT_EQ(delegate.status(), "カメラを確認中");
    ASSERT_TRUE(runUntil([&] { return delegate.status() != "カメラを確認中"; }));
    EXPECT_FALSE(delegate.active());

    const auto current = delegate.childId();
    const auto first = delegate.status();
    delegate.handleLine(current + 1, "1仮想カメラ使用中");
    EXPECT_EQ(delegate.status(), first) << "line of another child taken";
    delegate.handleLine(current, "1仮想カメラ使用中");
    EXPECT_TRUE(delegate.active());
    EXPECT_EQ(delegate.status(), "仮想カメラ使用中");
    delegate.handleLine(current, "0");
    EXPECT_FALSE(delegate.active());
    EXPECT_EQ(delegate.status(), "");

    // A preview request reaches the running child without starting another.
    delegate.launch(true);
    EXPECT_EQ(delegate.childId(), current);

    delegate.willTerminate();
    ASSERT_TRUE(runUntil([&] { return !delegate.hasChild(); }));
    EXPECT_EQ(delegate.status(), "待機中");
    delegate.launch(false);
    EXPECT_FALSE(delegate.hasChild()) << "started a child while quitting";
}

TEST_F(DelegateTest, FailedStartOrFailedExitIsReported) {
    Delegate missing({}, "/nonexistent/mistvane");
    missing.start();
    EXPECT_FALSE(missing.hasChild());
    EXPECT_EQ(missing.status(), "映像処理を開始できません");

    // /bin/false ignores the arguments and exits with status 1.
    Delegate failing({}, "/bin/false");
    failing.start();
    ASSERT_TRUE(failing.hasChild());
    ASSERT_TRUE(runUntil([&] { return !failing.hasChild(); }));
    EXPECT_EQ(failing.status(), "映像処理を開始できません");
}

}  // namespace
}  // namespace mistvane
