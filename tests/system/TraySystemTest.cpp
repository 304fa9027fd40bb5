// The real launcher on a private X server and a private session bus: a tray host that comes
// late still gets the item; with none the preview window and a notification stand in.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/system/ProcessRig.h"

namespace mistvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Matches may overlap, as the search resumes one character after each hit: "aa" is found twice in
// "aaa".
std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++n;
    }
    return n;
}

// A desktop without a panel: an X server, a session bus, a runtime folder and settings in
// which the app has been opened before (so only the tray decides about the preview).
class Desktop {
  public:
    // Must succeed before run() is used, because env is filled only at the very end. On failure
    // the reason is in `error`, and the destructor still clears up whatever was made.
    bool start(std::string& error) {
        // A writable array, since mkdtemp replaces the XXXXXX in place.
        char templ[] = "/tmp/mistvane-tray-XXXXXX";
        if (::mkdtemp(templ) == nullptr) {
            error = "mkdtemp";
            return false;
        }
        dir = templ;
        fs::create_directories(dir + "/runtime");
        // XDG_RUNTIME_DIR is expected to be accessible to its owner alone (mode 0700).
        fs::permissions(dir + "/runtime", fs::perms::owner_all);
        fs::create_directories(dir + "/config/mistvane");
        std::ofstream(dir + "/config/mistvane/opened") << "true";
        int number = 0;
        xvfb_ = rig::startXvfb("1024x768x24", dir + "/xvfb.log", number);
        if (!xvfb_) {
            error = "xvfb: " + rig::readFile(dir + "/xvfb.log");
            return false;
        }
        const std::optional<int> display = number;
        // With --nofork the daemon stays the spawned process itself, so bus_ holds the real bus
        // and not a parent that has already exited. The address is printed to descriptor 1 and
        // picked up from bus.log below.
        bus_ = rig::Child::spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {},
                                 dir + "/bus.log");
        std::string address;
        rig::waitFor(
            [&] {
                // The log is read afresh on each poll because the daemon writes its address some
                // time after it is spawned. Other lines, such as warnings, are passed over.
                std::istringstream b(rig::readFile(dir + "/bus.log"));
                for (std::string line; std::getline(b, line);) {
                    if (line.starts_with("unix:")) {
                        address = line;
                    }
                }
                return !address.empty();
            },
            10000);
        if (!display || address.empty()) {
            error = "xvfb: " + rig::readFile(dir + "/xvfb.log") +
                    "\nbus: " + rig::readFile(dir + "/bus.log");
            return false;
        }
        // LANG and the empty LANGUAGE keep messages untranslated, which matters because the tests
        // search the logs for English text. The two XDG folders keep the app's settings and
        // sockets inside `dir`, away from the user's own.
        env = {{"DISPLAY", ":" + std::to_string(*display)},
               {"DBUS_SESSION_BUS_ADDRESS", address},
               {"QT_QPA_PLATFORM", "xcb"},
               {"XDG_RUNTIME_DIR", dir + "/runtime"},
               {"XDG_CONFIG_HOME", dir + "/config"},
               {"XDG_CURRENT_DESKTOP", ""},
               {"LANG", "C.UTF-8"},
               {"LANGUAGE", ""}};
        return true;
    }

    std::unique_ptr<rig::Child> run(const std::vector<std::string>& argv, const std::string& log) {
        return rig::Child::spawn(argv, env, dir + "/" + log);
    }
    std::string log(const std::string& name) const { return rig::readFile(dir + "/" + name); }

    // The camera service the launcher started on its own outlives it: end it by its id.
    void endService() {
        // Follows from the XDG_RUNTIME_DIR set in start(); the two must change together.
        const std::string path = dir + "/runtime/mistvane/camera.sock";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path needs room for its terminating zero as well, so one exactly as long as sun_path
        // is already too long.
        if (path.size() >= sizeof address.sun_path) {
            return;
        }
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // The type has to match the listening socket's, or connect() fails and the service is left
        // running.
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ucred peer{};
        socklen_t size = sizeof peer;
        // SO_PEERCRED yields the process id of the listening side, so no pid file is needed. The
        // check for a positive pid matters because kill() with 0 would signal the test's own
        // process group.
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0) {
            ::kill(peer.pid, SIGTERM);
            // The service is not this process's child, so waitpid() cannot be used; its /proc
            // entry disappearing shows that it has ended.
            rig::waitFor([&] { return !fs::exists("/proc/" + std::to_string(peer.pid)); }, 5000);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }

    ~Desktop() {
        // Both processes are let go before the folder is removed, as their logs lie in it.
        bus_.reset();
        xvfb_.reset();
        // `dir` is still empty if mkdtemp failed, and then there is nothing to remove.
        if (!dir.empty() && !keep) {
            fs::remove_all(dir);
        }
    }

    std::string dir;
    std::map<std::string, std::string> env;
    // Set from HasFailure() at the end of a test, so that the logs of a failed run stay on disk.
    bool keep = false;

  private:
    std::unique_ptr<rig::Child> xvfb_;
    std::unique_ptr<rig::Child> bus_;
};

// Whether a child of `parent` runs as the video process with its window.
bool previewChildOf(pid_t parent) {
    // Scans the numeric entries of /proc once. Processes may come and go meanwhile, so callers
    // expecting a preview poll this through rig::waitFor.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
            continue;
        }
        std::string stat = rig::readFile(entry.path() / "stat");
        // The program name in stat stands in parentheses and may itself hold spaces or
        // parentheses, so fields are counted from the last one. From "71 (a) b) S 40 ..." the rest
        // is "S 40 ...", giving state S and parent 40.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid != parent) {
            continue;
        }
        std::string cmdline = rig::readFile(entry.path() / "cmdline");
        // Arguments in cmdline each end in a zero byte. As spaces they let whole arguments be
        // matched: " --video " is found even when it comes last, but "--video-x" is not.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(" --video ") != std::string::npos &&
            cmdline.find(" --preview ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

const std::string kApp = std::string(MISTVANE_BINARY_DIR) + "/app/mistvane";
const std::string kDesktop =
    std::string(MISTVANE_BINARY_DIR) + "/tests/system/mistvane-test-desktop";

TEST(TraySystem, AStatusNotifierWatcherThatComesLateGetsTheItem) {
    Desktop desktop;
    std::string error;
    ASSERT_TRUE(desktop.start(error)) << error;
    auto launcher = desktop.run({kApp}, "launcher.log");
    ASSERT_TRUE(launcher);
    // The panel comes up three seconds after the app (an autostart race).
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_TRUE(launcher->running()) << desktop.log("launcher.log");
    auto watcher = desktop.run({kDesktop, "--watcher"}, "watcher.log");
    ASSERT_TRUE(watcher);
    // Taken just after the spawn, so the printed time includes the watcher's own start-up.
    const auto appeared = Clock::now();
    // The leading newline ties the match to the start of a line; it works because "ready" is
    // always printed first.
    const bool registered = rig::waitFor(
        [&] { return desktop.log("watcher.log").find("\nitem ") != std::string::npos; }, 10000);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - appeared);
    EXPECT_TRUE(registered) << "watcher:\n"
                            << desktop.log("watcher.log") << "\nlauncher:\n"
                            << desktop.log("launcher.log");
    std::printf("item registered %lld ms after the watcher appeared\n",
                static_cast<long long>(ms.count()));
    // Checked only after the wait above, so it covers the whole time the launcher ran without a
    // tray.
    EXPECT_EQ(desktop.log("launcher.log").find("no system tray"), std::string::npos)
        << "fell back although the tray came in time";
    EXPECT_FALSE(previewChildOf(launcher->pid()));
    // The launcher goes first, then the service it left behind. endService() needs the socket
    // path, so it must run before the destructor deletes the folder.
    launcher->stop();
    desktop.endService();
    desktop.keep = HasFailure();
}

TEST(TraySystem, WithoutATrayHostThePreviewAndANotificationStandIn) {
    Desktop desktop;
    std::string error;
    ASSERT_TRUE(desktop.start(error)) << error;
    auto notifications = desktop.run({kDesktop, "--notifications"}, "notifications.log");
    ASSERT_TRUE(notifications);
    // The server must own its name before the launcher starts, or the notification could be sent
    // with nobody there to record it.
    ASSERT_TRUE(rig::waitFor(
        [&] { return desktop.log("notifications.log").find("ready") != std::string::npos; }, 5000));
    auto launcher = desktop.run({kApp}, "launcher.log");
    ASSERT_TRUE(launcher);
    // An ASSERT, since the preview and notification checks below mean nothing until the launcher
    // has given up on a tray.
    ASSERT_TRUE(rig::waitFor(
        [&] { return desktop.log("launcher.log").find("no system tray") != std::string::npos; },
        15000))
        << desktop.log("launcher.log");
    EXPECT_TRUE(rig::waitFor([&] { return previewChildOf(launcher->pid()); }, 5000))
        << "no preview window opened";
    EXPECT_TRUE(rig::waitFor(
        [&] {
            // Both strings are sought in one reading of the log. "Ctrl+Q" tells the user how to
            // quit when there is no tray icon, and may stand in either the summary or the body
            // line.
            const std::string told = desktop.log("notifications.log");
            return told.find("notify Mistvane") != std::string::npos &&
                   told.find("Ctrl+Q") != std::string::npos;
        },
        5000))
        << desktop.log("notifications.log");

    // A tray that comes even later still gets the icon; nothing is said twice.
    auto watcher = desktop.run({kDesktop, "--watcher"}, "watcher.log");
    EXPECT_TRUE(rig::waitFor(
        [&] { return desktop.log("watcher.log").find("\nitem ") != std::string::npos; }, 10000))
        << desktop.log("watcher.log");
    // The logs hold everything since the start, so a count of one proves that the late tray did
    // not set off the fallback message or the notification again.
    EXPECT_EQ(count(desktop.log("launcher.log"), "no system tray"), 1u);
    EXPECT_EQ(count(desktop.log("notifications.log"), "Ctrl+Q"), 1u);
    launcher->stop();
    desktop.endService();
    desktop.keep = HasFailure();
}

}  // namespace
}  // namespace mistvane
