#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Real processes for system tests and benchmarks: children in their own process groups,
// and a private PipeWire daemon (with WirePlumber on a private D-Bus session) in a fresh
// XDG_RUNTIME_DIR.
namespace mistvane::rig {

class Child {
  public:
    // Starts argv[0] (looked up in PATH) with `env` overriding the environment; standard
    // output and error go to `output` (appended) when given.
    static std::unique_ptr<Child> spawn(const std::vector<std::string>& argv,
                                        const std::map<std::string, std::string>& env,
                                        const std::string& output = {});
    ~Child();
    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the exit; -1 when still running after `timeoutMs`.
    int wait(int timeoutMs);
    // SIGTERM to its group, then SIGKILL if it lingers. Returns the exit status.
    int stop();

  private:
    explicit Child(pid_t pid) : pid_(pid) {}
    pid_t pid_;
    bool reaped_ = false;
    int status_ = -1;
};

class PipeWire {
  public:
    PipeWire();
    ~PipeWire();
    // Starts the daemons; false (with `error`) when they do not come up within a few seconds.
    bool start(std::string& error);
    const std::string& runtimeDir() const { return runtime_; }
    std::map<std::string, std::string> env() const;

  private:
    std::string runtime_;
    std::unique_ptr<Child> pipewire_;
    std::unique_ptr<Child> wireplumber_;
};

// A private D-Bus session with a StatusNotifierWatcher that has a host, as a desktop with a
// tray gives: the launcher then shows its icon and opens no window of its own, so the video
// process ends when its last reader leaves.
class TrayDesktop {
  public:
    ~TrayDesktop();
    // Starts the bus and the watcher (logs in `dir`); false (with `error`) when either does
    // not come up within a few seconds.
    bool start(const std::string& dir, std::string& error);
    // DBUS_SESSION_BUS_ADDRESS for the processes that should see this desktop.
    const std::string& busAddress() const { return address_; }

  private:
    std::string address_;
    std::unique_ptr<Child> bus_;
    std::unique_ptr<Child> watcher_;
};

// A systemd user manager of the test's own, for `runtimeDir` and `configHome` (its units
// and what it starts see them as XDG_RUNTIME_DIR and XDG_CONFIG_HOME; its own session bus in
// `runtimeDir`), as a desktop session has one. Where the machine was not started by systemd (a
// container), root gives it what a booted system would: a private /run/systemd in a mount namespace
// of its own and cgroups of its own.
class UserManager {
  public:
    ~UserManager();
    // False, with the reason, when this machine cannot run one or it did not come up.
    bool start(const std::string& runtimeDir, const std::string& configHome, const std::string& log,
               std::string& reason);
    // systemctl --user against this manager; its exit status, its standard output in `out`.
    int systemctl(const std::vector<std::string>& arguments, std::string* out = nullptr);
    // The main process of a service unit, or 0.
    pid_t mainPid(const std::string& unit);
    pid_t managerPid() const;

  private:
    void stop();
    std::string runtime_;
    std::unique_ptr<Child> manager_;
    std::vector<std::string> cgroups_;
};

// Starts a private X server with one screen of `screen` ("WxHxD"), its output in `log`, and
// returns it with its display number; null when it does not come up within 5 seconds. Servers
// started at the same moment by parallel tests could both take the same free display number,
// so the choice is made one server at a time.
std::unique_ptr<Child> startXvfb(const std::string& screen, const std::string& log, int& display);

// Starts mistvane-camera (from the build) on `pipewire`, trusting `writer` as its writer
// when given, logging to service.log in the runtime folder; null when its socket does not
// appear within 5 seconds.
std::unique_ptr<Child> startCameraService(const PipeWire& pipewire, const std::string& writer);

// Polls `done` every 20 ms; false when it still does not hold after `timeoutMs`.
bool waitFor(const std::function<bool()>& done, int timeoutMs);
bool waitForFile(const std::string& path, int timeoutMs);

// One line "frame <arrival> <kind> [<counter> <writer pts> <forwarded>]" of the test reader.
struct ReaderFrame {
    std::int64_t arrival = 0;
    std::string kind;
    std::uint64_t counter = 0;
    std::int64_t writerPts = 0;
    std::int64_t forwarded = 0;
};
std::vector<ReaderFrame> readerFrames(const std::string& log);
// Frames that are neither plain white nor the test writer's pattern.
int composedFrames(const std::string& log);

// The first child of `parent` whose command line holds the word `argument` (any child when
// empty), or 0.
pid_t childOf(pid_t parent, const std::string& argument = {});
// Open descriptors of a process (/proc/PID/fd); -1 when it is gone.
int descriptorCount(pid_t pid);
// Resident memory (VmRSS) in KiB; -1 when the process is gone.
long residentKiB(pid_t pid);

std::string readFile(const std::string& path);
std::int64_t monotonicNs();
// CPU time (user + system) a process has used so far, in nanoseconds.
std::int64_t cpuTimeNs(pid_t pid);

}  // namespace mistvane::rig
