// The programs' command lines as a person types them: no display, no Qt platform chosen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/Version.h"

namespace mistvane {
namespace {

namespace fs = std::filesystem;

// A status of -1 means the program was never started. Otherwise it is the exit code, or 128 plus
// the signal number if a signal ended it.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// A clean environment: nothing that names a display or a Qt platform.
std::vector<std::string> plainEnvironment(const std::string& home) {
    // This list replaces the test's own environment instead of adding to it, and keeps the home,
    // runtime and configuration folders inside the temporary one.
    return {"PATH=/usr/bin:/bin", "HOME=" + home, "XDG_RUNTIME_DIR=" + home,
            "XDG_CONFIG_HOME=" + home + "/config", "LANG=C.UTF-8"};
}

// The result points into the given strings, so they must outlive it and stay unchanged until the
// spawn. The closing null ends the array, as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// Runs a program to its end (bounded), standard output and error read apart.
Ran run(std::vector<std::string> argv, std::vector<std::string> env) {
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child. The copies made below as
    // descriptors 1 and 2 do not inherit the flag, so they survive the exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A program that reads its input meets end of file at once instead of waiting on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    auto a = pointers(argv);
    auto e = pointers(env);
    const int rc = ::posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    Ran ran;
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return ran;
    }
    // Both pipes are watched together, since a child blocked on a full error pipe would never
    // finish its output. End of file can arrive because the parent has already closed its own
    // write ends.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&ran.out, &ran.err};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        // The 100 ms limit brings a silent program back to the deadline check. A timeout and an
        // interrupted call are both simply tried again.
        if (::poll(fds, 2, 100) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up can come without readable data. The read then returns 0 and the pipe is
            // closed.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[4096];
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    into[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    ::close(fds[i].fd);
                    // poll ignores negative descriptors, so the other pipe can go on being read
                    // with the same array.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) {
            ::close(f.fd);
        }
    }
    // A pipe still open here means the deadline passed. The kill lets the wait below return.
    if (open > 0) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program killed at the deadline gives 128 + 9 = 137, so it cannot pass for a normal 0 or 2.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ran;
}

class CommandLineSystem : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/mistvane-cli-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        home_ = pattern;
        fs::create_directories(home_ + "/config");
    }
    void TearDown() override { fs::remove_all(home_); }
    std::string home_;
    const std::string bin_ = MISTVANE_BINARY_DIR;
};

TEST_F(CommandLineSystem, HelpVersionAndUnknownOptionsWithoutADisplay) {
    struct Program {
        std::string name;
        std::string path;
        const char* helpPiece;  // an option its help must list
    };
    const Program programs[] = {
        {"mistvane", bin_ + "/app/mistvane", "--sample-camera"},
        {"mistvane-camera", bin_ + "/extension/mistvane-camera", "--writer PATH"},
    };
    for (const auto& p : programs) {
        SCOPED_TRACE(p.name);
        const Ran help = run({p.path, "--help"}, plainEnvironment(home_));
        EXPECT_EQ(help.status, 0) << help.err;
        // Searching backwards from position 0 can match only at the start, so the usage line must
        // come first.
        EXPECT_EQ(help.out.rfind("Usage: " + p.name + " ", 0), 0u) << help.out;
        EXPECT_NE(help.out.find(p.helpPiece), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("--verbose"), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");

        const Ran version = run({p.path, "--version"}, plainEnvironment(home_));
        EXPECT_EQ(version.status, 0) << version.err;
        EXPECT_EQ(version.out, p.name + " " + kVersion + "\n");

        // A usage error must leave standard output empty, so a caller reading it from a pipe never
        // takes the message for a result.
        const Ran unknown = run({p.path, "--bogus"}, plainEnvironment(home_));
        EXPECT_EQ(unknown.status, 2);
        EXPECT_EQ(unknown.out, "");
        EXPECT_NE(unknown.err.find(p.name + ": unknown option '--bogus'"), std::string::npos)
            << unknown.err;
        EXPECT_NE(unknown.err.find("--help"), std::string::npos) << unknown.err;
    }
    // The render tool answers the same way.
    const std::string render = bin_ + "/app/mistvane-render";
    const Ran help = run({render, "--help"}, plainEnvironment(home_));
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("mistvane-render IN.png OUT.png"), std::string::npos) << help.out;
    const Ran version = run({render, "--version"}, plainEnvironment(home_));
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("mistvane-render ") + kVersion + "\n");
    const Ran unknown = run({render, "--bogus"}, plainEnvironment(home_));
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("--bogus"), std::string::npos) << unknown.err;

    // A value the service does not know is refused as well.
    const Ran format =
        run({bin_ + "/extension/mistvane-camera", "--v4l2-format", "rgb"}, plainEnvironment(home_));
    EXPECT_EQ(format.status, 2);
    EXPECT_NE(format.err.find("yuyv or i420"), std::string::npos) << format.err;
}

// The launcher starts its video process through /proc/self/exe, whose name is "exe": the
// process must still show as mistvane.
TEST_F(CommandLineSystem, TheVideoProcessIsNamedMistvane) {
    // The kernel names a process after the last part of the path it was started by, not after the
    // link's target. Starting through this link therefore gives the name "exe", as /proc/self/exe
    // does.
    const std::string link = home_ + "/exe";
    fs::create_symlink(bin_ + "/app/mistvane", link);
    // The test holds the write end so that the video process does not see end of input during the
    // name check. Close-on-exec keeps that end out of the child, which would otherwise hold its
    // own input open.
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (home_ + "/video.log").c_str(),
                                     O_WRONLY | O_CREAT, 0600);
    std::vector<std::string> argv{link, "--video"};
    auto env = plainEnvironment(home_);
    // The plain environment names no display, so Qt gets a platform that needs none.
    env.push_back("QT_QPA_PLATFORM=offscreen");
    auto a = pointers(argv);
    auto e = pointers(env);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);

    // Opened afresh on each call to see the current name. If the process is gone the open fails
    // and the name is empty, so the loop below keeps trying until its deadline.
    auto comm = [pid] {
        std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(file, name);
        return name;
    };
    // Named before its first steps; without that it stays "exe" for good.
    std::string name;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((name = comm()) != "mistvane" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(name, "mistvane");
    ::close(input[1]);  // end of its input ends the video process
    int status = 0;
    // Allows about 1000 × 10 ms, 10 seconds, for the process to end by itself.
    for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // If the loop already collected the process, this call returns -1 and the block is skipped.
    // Zero means it is still running, so it is killed and collected to leave nothing behind.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

}  // namespace
}  // namespace mistvane
