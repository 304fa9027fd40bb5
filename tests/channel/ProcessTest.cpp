/*
 * Starts real child processes and checks the lines, commands, exit statuses and descriptors that
 * pass between them and ChildProcess. Most tests run a small helper program whose first argument
 * selects its behaviour; the last two that start a process run the application itself. Events from
 * a child are stored in a Collector under its mutex, and the test thread waits there before it
 * compares. The stored lines are final only after the exit has been reported, so tests wait for
 * the exit before they read the complete list.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/channel/Arguments.h"
#include "app/channel/ChildProcess.h"
#include "app/channel/Utf8.h"

namespace mistvane::channel {
namespace {

using Lines = std::vector<std::string>;

// Collects what one child reports, as the launcher's main thread would receive it.
class Collector {
  public:
    // The callbacks hold a pointer to this object, so it must outlive the child. The tests declare
    // the Collector before the child, which makes the child go first on destruction.
    ChildEvents events() {
        return {[this](ChildId child, std::string line) {
                    std::lock_guard lock(mutex_);
                    // The exit has to be the last event; a line delivered after it could be missed
                    // by a test that has already stopped waiting.
                    EXPECT_FALSE(status_.has_value()) << "line after exit";
                    children_.push_back(child);
                    lines_.push_back(std::move(line));
                    changed_.notify_all();
                },
                [this](ChildId child, int status) {
                    std::lock_guard lock(mutex_);
                    // The exit records its id as well, so a child that prints nothing still leaves
                    // one entry to check.
                    children_.push_back(child);
                    status_ = status;
                    changed_.notify_all();
                }};
    }

    // Waits (bounded, so a broken channel fails instead of hanging) for the exit.
    std::optional<int> waitExit() {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so an exit that came earlier returns at once.
        // After a timeout the result is nullopt, which compares unequal to any expected status.
        changed_.wait_for(lock, std::chrono::seconds(20), [this] { return status_.has_value(); });
        return status_;
    }
    // True once at least n lines have arrived, false after 20 seconds without them.
    bool waitLines(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return lines_.size() >= n; });
    }
    // Returns a copy made under the lock, so the caller can compare it while events still arrive.
    Lines lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<ChildId> children() {
        std::lock_guard lock(mutex_);
        return children_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Lines lines_;
    std::vector<ChildId> children_;
    std::optional<int> status_;
};

std::unique_ptr<ChildProcess> helper(const Lines& arguments, Collector& collector, ChildId id = 1) {
    return ChildProcess::spawn(CHANNEL_TEST_CHILD, arguments, id, collector.events());
}

// Runs the helper to its end and returns its lines; its exit status must be 0.
Lines runHelper(const Lines& arguments) {
    Collector collector;
    auto child = helper(arguments, collector);
    EXPECT_NE(child, nullptr);
    if (!child) {
        return {};
    }
    // A helper that reads its input ends only at end of input, so this must come before the wait.
    child->closeCommands();
    EXPECT_EQ(collector.waitExit(), 0);
    return collector.lines();
}

struct LinesCase {
    const char* name;
    Lines arguments;
    Lines lines;
};

TEST(ChildChannel, OutputLinesAcrossProcesses) {
    // The helper pauses 20 ms after each chunk, so the two halves of a split line normally arrive
    // in separate reads. The flood line is 1000001 bytes with its flag; it is dropped whole and
    // the line after it still gets through.
    const std::vector<LinesCase> cases = {
        {"several lines in one chunk",
         {"lines", "0待機中\n1仮想カメラ使用中\nquit\n"},
         {"0待機中", "1仮想カメラ使用中", "quit"}},
        {"line split over two writes", {"lines", "1仮想カ", "メラ使用中\n"}, {"1仮想カメラ使用中"}},
        {"no final line feed", {"lines", "0done\n", "1rest"}, {"0done"}},
        {"other words dropped", {"lines", "Quit\nhello\n\n0\n"}, {"0"}},
        {"invalid UTF-8", {"lines", "1\xFF\n"}, {"1\xEF\xBF\xBD"}},
        {"very long line", {"flood", "1000000"}, {"0after"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runHelper(c.arguments), c.lines) << c.name;
    }
}

TEST(ChildChannel, StatusLinesWrittenOnlyWhenChanged) {
    // Only a status equal to the last written status is suppressed. In 0x, quit, 0x the quit line
    // leaves the remembered status alone, so the second 0x is still a repeat and is not written. A
    // bare "0" is a flag with empty text.
    const std::vector<LinesCase> cases = {
        {"same status twice", {"status", "0待機中", "0待機中"}, {"0待機中"}},
        {"flag changed", {"status", "0待機中", "1待機中"}, {"0待機中", "1待機中"}},
        {"compared with the last line only", {"status", "1a", "0a", "1a"}, {"1a", "0a", "1a"}},
        {"quit never de-duplicated", {"status", "quit", "quit"}, {"quit", "quit"}},
        {"quit not remembered", {"status", "0x", "quit", "0x"}, {"0x", "quit"}},
        {"empty status", {"status", "0", "0", "1"}, {"0", "1"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runHelper(c.arguments), c.lines) << c.name;
    }
}

TEST(ChildChannel, GarbageNeverBreaksTheReader) {
    // The seed fixes the helper's pseudo-random bytes, so a failing run can be repeated. The
    // helper puts a line feed before "0end", which keeps the garbage from joining that last line.
    for (const char* seed : {"1", "2", "3"}) {
        const auto lines = runHelper({"garbage", seed, "300000"});
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "0end");
        for (const auto& line : lines) {
            EXPECT_TRUE(OutputReader::passes(line));
            // Lossy decoding leaves valid UTF-8 unchanged, so a line that differs after a second
            // pass still held invalid bytes.
            EXPECT_EQ(decodeUtf8Lossy(line), line) << "not valid UTF-8";
        }
    }
}

TEST(ChildChannel, PreviewCommandsThenEndOfInputEndsTheChild) {
    Collector collector;
    auto child = helper({"commands"}, collector);
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->sendPreview());
    EXPECT_TRUE(child->sendPreview());
    // Two answers prove that both commands were handled, so the next check finds a child that is
    // still waiting for input rather than one that is still starting.
    ASSERT_TRUE(collector.waitLines(2));
    EXPECT_TRUE(child->running());
    child->closeCommands();
    EXPECT_FALSE(child->commandsOpen());
    EXPECT_FALSE(child->sendPreview());
    EXPECT_EQ(collector.waitExit(), 0);
    EXPECT_EQ(collector.lines(), (Lines{"1preview", "1preview", "0end"}));
    EXPECT_FALSE(child->running());
}

TEST(ChildChannel, ExitStatusAndReaping) {
    // A normal exit gives its exit code and a killed child gives the bare signal number, so
    // SIGKILL is reported as 9 and not as the 137 a shell would show.
    const std::vector<std::pair<Lines, int>> cases = {
        {{"exit", "0"}, 0},
        {{"exit", "3"}, 3},
        {{"kill"}, SIGKILL},
    };
    for (const auto& [arguments, status] : cases) {
        Collector collector;
        auto child = helper(arguments, collector, 42);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(collector.waitExit(), status) << arguments[0];
        // Reaped: no zombie is left behind under this pid.
        EXPECT_EQ(::kill(child->pid(), 0), -1);
        // Signal 0 only tests whether the pid exists, and it still succeeds on a zombie. ESRCH
        // therefore means that the child had been waited for by the time its exit was reported.
        EXPECT_EQ(errno, ESRCH);
        for (const auto id : collector.children()) {
            EXPECT_EQ(id, 42u);
        }
    }
}

TEST(ChildChannel, PreviewToAGoneChildFailsWithoutSignal) {
    // Writing to a channel that has no reader left raises SIGPIPE, which by default would end the
    // whole test program before sendPreview could return false.
    ChildProcess::ignoreBrokenPipe();
    Collector collector;
    auto child = helper({"exit", "0"}, collector);
    ASSERT_NE(child, nullptr);
    // Waiting here makes sure that the reading end is gone before the command is sent.
    ASSERT_EQ(collector.waitExit(), 0);
    EXPECT_FALSE(child->sendPreview());
}

TEST(ChildChannel, StartFailureIsReported) {
    Collector collector;
    // A program that cannot be executed makes spawn itself return null, rather than giving a child
    // that exits with an error.
    EXPECT_EQ(ChildProcess::spawn("/nonexistent/mistvane", {"--video"}, 1, collector.events()),
              nullptr);
}

TEST(ChildChannel, ChildInheritsOnlyItsThreeStandardDescriptors) {
    // A descriptor the launcher holds without close-on-exec must not reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    const auto lines = runHelper({"fds"});
    ::close(leaked);
    // The first 0 is the line's flag and "0,1,2" is the list. The helper leaves out the descriptor
    // it opens to read that list.
    EXPECT_EQ(lines, (Lines{"00,1,2"}));
}

TEST(ChildChannel, VideoProcessReportsIdleAndEndsWithItsInput) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    Collector collector;
    auto child = ChildProcess::spawn(MISTVANE_EXECUTABLE, videoArguments(false, false), 5,
                                     collector.events());
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(collector.waitLines(1));
    EXPECT_TRUE(child->sendPreview());
    child->closeCommands();
    EXPECT_EQ(collector.waitExit(), 0);
    // Idle; which idle status depends on whether the camera service runs.
    const auto lines = collector.lines();
    // One line exactly: neither the preview command nor the shutdown may add another status.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 1), "0");
}

// Processes whose parent is parent, with their arguments after argv[0].
std::vector<std::pair<pid_t, Lines>> childrenOf(pid_t parent) {
    std::vector<std::pair<pid_t, Lines>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        // Only all-digit names in /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream statFile(entry.path() / "stat");
        const std::string stat{std::istreambuf_iterator<char>(statFile), {}};
        const auto close = stat.rfind(')');
        // A process can end while /proc is being scanned. Its stat file then reads as empty, and
        // the entry is skipped.
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        int ppid = 0;
        // The command name stands in parentheses and may itself contain spaces or a closing
        // parenthesis, so parsing starts after the last one. For "12 (a) b) S 7" this reads state
        // S and parent 7.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) {
            continue;
        }
        std::ifstream cmdline(entry.path() / "cmdline");
        Lines arguments;
        // The arguments in cmdline are separated by NUL bytes, not by spaces.
        for (std::string argument; std::getline(cmdline, argument, '\0');) {
            arguments.push_back(argument);
        }
        if (!arguments.empty()) {
            arguments.erase(arguments.begin());
        }
        found.emplace_back(std::stoi(name), arguments);
    }
    return found;
}

TEST(ChildChannel, LauncherStartsTheVideoProcessWhichEndsWithTheLauncher) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The video process is orphaned when its launcher dies; adopt it so its exit is seen.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Collector collector;
    auto launcher = ChildProcess::spawn(MISTVANE_EXECUTABLE, {"--sample-camera", "--preview"}, 9,
                                        collector.events());
    ASSERT_NE(launcher, nullptr);
    // Until the started process has replaced the launcher's image with the video role.
    std::vector<std::pair<pid_t, Lines>> video;
    // At most 2000 rounds of 10 ms, about 20 seconds. Until exec the child still shows the
    // launcher's own arguments, which lack --video, so finding one child is not enough.
    for (int i = 0; i < 2000; ++i) {
        video = childrenOf(launcher->pid());
        if (video.size() == 1 && hasArgument(video[0].second, kVideoFlag)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(video.size(), 1u);
    // The launcher was given these two options in the opposite order; the video process gets them
    // in the order that videoArguments builds.
    EXPECT_EQ(video[0].second, (Lines{"--video", "--preview", "--sample-camera"}));

    ASSERT_EQ(::kill(launcher->pid(), SIGTERM), 0);
    EXPECT_EQ(collector.waitExit(), SIGTERM);
    EXPECT_TRUE(collector.lines().empty()) << "the launcher wrote to its output";
    int status = -1;
    // Works only because this process is the subreaper and so became the orphan's parent. An exit
    // status of 0 shows that the video process ended by itself and was not killed along with the
    // launcher.
    ASSERT_EQ(::waitpid(video[0].first, &status, 0), video[0].first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace mistvane::channel
