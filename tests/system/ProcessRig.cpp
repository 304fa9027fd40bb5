#include "tests/system/ProcessRig.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace mistvane::rig {

std::unique_ptr<Child> Child::spawn(const std::vector<std::string>& argv,
                                    const std::map<std::string, std::string>& env,
                                    const std::string& output) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) {
            all[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& [k, v] : env) {
        all[k] = v;
    }
    all.erase("PIPEWIRE_REMOTE");
    all.erase("PIPEWIRE_RUNTIME_DIR");
    std::vector<std::string> envText;
    for (const auto& [k, v] : all) {
        envText.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& s : envText) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) {
        argp.push_back(s.data());
    }
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        return nullptr;
    }
    return std::unique_ptr<Child>(new Child(pid));
}

Child::~Child() {
    stop();
}

bool Child::running() {
    return wait(0) == -1;
}

int Child::wait(int timeoutMs) {
    if (reaped_) {
        return status_;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int Child::stop() {
    if (reaped_) {
        return status_;
    }
    kill(-pid_, SIGTERM);
    if (wait(3000) == -1) {
        kill(-pid_, SIGKILL);
        wait(3000);
    }
    return status_;
}

PipeWire::PipeWire() {
    char templ[] = "/tmp/mistvane-pw.XXXXXX";
    if (mkdtemp(templ) != nullptr) {
        runtime_ = templ;
        chmod(runtime_.c_str(), 0700);
    }
}

PipeWire::~PipeWire() {
    wireplumber_.reset();
    pipewire_.reset();
    if (!runtime_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(runtime_, ec);
    }
}

std::map<std::string, std::string> PipeWire::env() const {
    return {{"XDG_RUNTIME_DIR", runtime_}};
}

bool PipeWire::start(std::string& error) {
    if (runtime_.empty()) {
        error = "no runtime folder";
        return false;
    }
    pipewire_ = Child::spawn({"pipewire"}, env(), runtime_ + "/pipewire.log");
    if (!pipewire_) {
        error = "cannot start pipewire";
        return false;
    }
    const std::string socket = runtime_ + "/pipewire-0";
    for (int i = 0; i < 100 && access(socket.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (access(socket.c_str(), F_OK) != 0) {
        error = "pipewire did not start: " + readFile(runtime_ + "/pipewire.log");
        return false;
    }
    // WirePlumber needs a session bus; a private one keeps the test apart from the desktop.
    wireplumber_ = Child::spawn({"dbus-run-session", "--", "wireplumber"}, env(),
                                runtime_ + "/wireplumber.log");
    if (!wireplumber_) {
        error = "cannot start wireplumber";
        return false;
    }
    const std::string probe = runtime_ + "/probe.txt";
    for (int i = 0; i < 50; ++i) {
        std::filesystem::remove(probe);
        auto cli = Child::spawn({"timeout", "2", "pw-cli", "ls", "Metadata"}, env(), probe);
        if (cli) {
            cli->wait(3000);
        }
        if (readFile(probe).find("metadata.name = \"default\"") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    error = "wireplumber did not start: " + readFile(runtime_ + "/wireplumber.log");
    return false;
}

TrayDesktop::~TrayDesktop() {
    if (watcher_) {
        watcher_->stop();
    }
    if (bus_) {
        bus_->stop();
    }
}

bool TrayDesktop::start(const std::string& dir, std::string& error) {
    const std::string busLog = dir + "/session-bus.log";
    bus_ = Child::spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, busLog);
    const bool up = bus_ && waitFor(
                                [&] {
                                    std::istringstream in(readFile(busLog));
                                    for (std::string line; std::getline(in, line);) {
                                        if (line.starts_with("unix:")) {
                                            address_ = line;
                                        }
                                    }
                                    return !address_.empty();
                                },
                                5000);
    if (!up) {
        error = "the session bus did not start: " + readFile(busLog);
        return false;
    }
    const std::string watcherLog = dir + "/tray-watcher.log";
    watcher_ = Child::spawn(
        {std::string(MISTVANE_BINARY_DIR) + "/tests/system/mistvane-test-desktop", "--watcher"},
        {{"DBUS_SESSION_BUS_ADDRESS", address_}}, watcherLog);
    // The watcher is there once its name answers on the bus.
    const bool named =
        watcher_ &&
        waitFor(
            [&] {
                auto probe = Child::spawn(
                    {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                     "string:org.kde.StatusNotifierWatcher"},
                    {{"DBUS_SESSION_BUS_ADDRESS", address_}}, dir + "/tray-probe.log");
                probe->wait(2000);
                const std::string reply = readFile(dir + "/tray-probe.log");
                std::filesystem::remove(dir + "/tray-probe.log");
                return reply.find("boolean true") != std::string::npos;
            },
            5000);
    if (!named) {
        error = "the tray watcher did not start: " + readFile(watcherLog);
        return false;
    }
    return true;
}

std::unique_ptr<Child> startCameraService(const PipeWire& pipewire, const std::string& writer) {
    std::vector<std::string> argv{std::string(MISTVANE_BINARY_DIR) + "/extension/mistvane-camera"};
    if (!writer.empty()) {
        argv.insert(argv.end(), {"--writer", writer});
    }
    const std::string dir = pipewire.runtimeDir();
    auto service = Child::spawn(argv, pipewire.env(), dir + "/service.log");
    if (!service || !waitForFile(dir + "/mistvane/camera.sock", 5000)) {
        return nullptr;
    }
    return service;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    for (int i = 0; i < timeoutMs / 20; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool waitForFile(const std::string& path, int timeoutMs) {
    return waitFor([&path] { return access(path.c_str(), F_OK) == 0; }, timeoutMs);
}

std::vector<ReaderFrame> readerFrames(const std::string& log) {
    std::vector<ReaderFrame> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string word;
        ReaderFrame f;
        if (words >> word && word == "frame" && words >> f.arrival >> f.kind) {
            words >> f.counter >> f.writerPts >> f.forwarded;
            out.push_back(f);
        }
    }
    return out;
}

int composedFrames(const std::string& log) {
    int n = 0;
    for (const auto& f : readerFrames(log)) {
        n += f.kind == "other" ? 1 : 0;
    }
    return n;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t cpuTimeNs(pid_t pid) {
    // Every thread's time on a CPU, in nanoseconds (schedstat), summed.
    std::int64_t total = 0;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        std::istringstream in(readFile(entry.path().string() + "/schedstat"));
        long long ns = 0;
        if (in >> ns) {
            total += ns;
        }
    }
    return ec ? -1 : total;
}

}  // namespace mistvane::rig
