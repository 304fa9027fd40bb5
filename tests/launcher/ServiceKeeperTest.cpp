/*
 * Kills real child processes and checks that ServiceKeeper notices each end, waits, and starts the
 * next one. Sleepers spawns the processes and cleans them up when it goes, while Quiet collects
 * the log lines that the tests search. The keeper makes progress only while runUntil turns the Qt
 * event loop, so every expectation about a restart has to follow such a wait. The application
 * object made in the suite's set-up must exist before that.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/launcher/ServiceKeeper.h"

extern char** environ;

namespace mistvane {
namespace {

using namespace std::chrono_literals;

// The condition is tested before the clock, so one that already holds returns true without
// handling an event. False means the limit passed first.
bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // The 10 ms bound brings control back to the deadline check even when events keep coming.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Starts real processes (a long sleep stands in for the service) as the launcher's children.
struct Sleepers final : ServiceControl {
    // Every pid spawned here, whether the keeper or a test asked for it, so that the destructor
    // leaves none behind.
    std::vector<int> started;
    // When false, startDirectly returns no pid and spawns nothing.
    bool startWorks = true;
    bool userSystemd() override { return false; }
    std::optional<std::string> readUnit(std::string_view) override { return std::nullopt; }
    bool writeUnit(std::string_view, std::string_view) override { return false; }
    bool removeUnit(std::string_view) override { return false; }
    std::optional<std::string> shippedUnit(std::string_view) override { return std::nullopt; }
    bool systemctl(const std::vector<std::string>&) override { return false; }
    bool serviceAnswers() override { return false; }
    std::optional<int> startDirectly(const std::string&, const std::string&) override {
        if (!startWorks) {
            return std::nullopt;
        }
        char sleep[] = "/bin/sleep";
        // Longer than the 10 s limit of runUntil, so a process does not end by itself during a
        // wait.
        char seconds[] = "60";
        char* argv[] = {sleep, seconds, nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, sleep, nullptr, nullptr, argv, environ) != 0) {
            return std::nullopt;
        }
        started.push_back(pid);
        return pid;
    }
    ~Sleepers() override {
        // The kill comes first because waitpid would otherwise block until the sleep runs out.
        for (const int pid : started) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);  // at once for those the keeper reaped already
        }
    }
};

// Lines are kept in order of arrival, so lines.back() is the newest message.
struct Quiet final : Log {
    Quiet() : Log("launcher") {}
    void write(Priority, std::string_view text) override { lines.emplace_back(text); }
    std::vector<std::string> lines;
};

class ServiceKeeperTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // QCoreApplication keeps references to argc and argv, so these have to live as long as the
        // application does.
        static int argc = 1;
        static char name[] = "test-keeper";
        static char* argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }
};

TEST_F(ServiceKeeperTest, RestartDelaysGrowWhileEndsComeQuickly) {
    // The delay starts at 500 ms and doubles with each quick end: 5 ends give 500 * 32 = 16000.
    // Six would give 32000 and are held at 30000. The 40 shows that a large count does not
    // overflow the doubling, and -1 is treated like 0.
    const std::pair<int, int> cases[] = {{0, 500},   {1, 1000},  {2, 2000},   {3, 4000},
                                         {5, 16000}, {6, 30000}, {40, 30000}, {-1, 500}};
    for (const auto& [ends, ms] : cases) {
        EXPECT_EQ(ServiceKeeper::restartDelay(ends).count(), ms) << ends;
    }
}

// A service that dies is started again and watched again; it is reaped, not left a zombie.
TEST_F(ServiceKeeperTest, AServiceThatEndsIsStartedAgain) {
    Sleepers control;
    Quiet log;
    // The keeper reads this variable through the lambda, so a test can make a life look long
    // without waiting. The restart delay itself still passes in real time.
    auto now = std::chrono::steady_clock::now();
    ServiceKeeper keeper(control, log, [&now] { return now; });
    const auto first = control.startDirectly("/b/mistvane-camera", "/b/mistvane");
    ASSERT_TRUE(first);
    keeper.keep("/b/mistvane-camera", "/b/mistvane", first);
    EXPECT_EQ(keeper.watched(), first);

    now += 60s;  // a long life: the next start comes soon
    ::kill(*first, SIGKILL);
    // Both parts are needed, as the checks below read the new pid as well as the count.
    ASSERT_TRUE(runUntil([&] { return keeper.restarts() == 1 && keeper.watched(); }));
    EXPECT_NE(keeper.watched(), first);
    // For a child already reaped waitpid gives -1. It would give 0 for one still running and the
    // pid for a zombie.
    EXPECT_EQ(::waitpid(*first, nullptr, WNOHANG), -1) << "the ended service was not reaped";
    ASSERT_FALSE(log.lines.empty());
    EXPECT_NE(log.lines.back().find("was ended by signal 9"), std::string::npos)
        << log.lines.back();
    EXPECT_NE(log.lines.back().find("0.5 s"), std::string::npos) << log.lines.back();

    // It ends again at once: the next start waits longer.
    const int second = *keeper.watched();
    ::kill(second, SIGTERM);
    // The clock has not moved since the restart, so this life was zero long and counts as one
    // quick end: restartDelay(1) is 1000 ms, logged as 1.0 s.
    ASSERT_TRUE(runUntil([&] { return keeper.restarts() == 2 && keeper.watched(); }));
    EXPECT_NE(log.lines.back().find("1.0 s"), std::string::npos) << log.lines.back();
}

// A service that was already running (not this launcher's child) is watched as well; a start
// that fails is tried again.
TEST_F(ServiceKeeperTest, ARunningServiceIsAdoptedAndFailedStartsRetried) {
    Sleepers other;
    const auto running = other.startDirectly("", "");
    ASSERT_TRUE(running);
    struct Adopting final : ServiceControl {
        Sleepers& real;
        // The pid that servicePid reports; empty means that no service is found.
        std::optional<int> listening;
        explicit Adopting(Sleepers& r) : real(r) {}
        bool userSystemd() override { return false; }
        std::optional<std::string> readUnit(std::string_view) override { return std::nullopt; }
        bool writeUnit(std::string_view, std::string_view) override { return false; }
        bool removeUnit(std::string_view) override { return false; }
        std::optional<std::string> shippedUnit(std::string_view) override { return std::nullopt; }
        bool systemctl(const std::vector<std::string>&) override { return false; }
        bool serviceAnswers() override { return false; }
        std::optional<int> servicePid() override { return listening; }
        std::optional<int> startDirectly(const std::string& c, const std::string& w) override {
            return real.startDirectly(c, w);
        }
    };
    Sleepers starter;
    starter.startWorks = false;
    Adopting control(starter);
    control.listening = running;
    Quiet log;
    ServiceKeeper keeper(control, log);
    // Without a pid from the caller the keeper has to get it from servicePid.
    keeper.keep("/b/c", "/b/m", std::nullopt);
    EXPECT_EQ(keeper.watched(), running);
    // Cleared before the kill, so the keeper cannot find the dead pid again and adopt it instead
    // of starting a new process.
    control.listening.reset();
    ::kill(*running, SIGKILL);
    // A failed start leaves no pid and no count to wait for, so the log line is the sign that one
    // was tried.
    ASSERT_TRUE(runUntil([&] {
        return std::any_of(log.lines.begin(), log.lines.end(), [](const std::string& l) {
            return l.find("cannot be started") != std::string::npos;
        });
    }));
    EXPECT_FALSE(keeper.watched());
    starter.startWorks = true;
    ASSERT_TRUE(runUntil([&] { return keeper.watched().has_value(); }));
    // The failed tries are not counted, only the start that gave a process.
    EXPECT_EQ(keeper.restarts(), 1);
}

}  // namespace
}  // namespace mistvane
