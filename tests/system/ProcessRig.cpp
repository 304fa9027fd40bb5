/*
 * Starts the real processes the system tests run against, waits until they are ready and ends them
 * again. Processes start through Child::spawn, which puts each in a process group of its own and
 * can send its output to a log. Readiness is then polled from that log, a socket, a bus name or a
 * probe command. PipeWire has to be started before startCameraService, which takes its runtime
 * folder, environment and log place from it. The functions at the end read logs and /proc, so that
 * tests can measure frames, children, memory, descriptors and CPU time.
 */
#include "tests/system/ProcessRig.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

namespace mistvane::rig {

// The child gets this process's environment with `env` laid over it. `argv` must hold at least the
// program, which is looked up on PATH. With an empty `output` the child keeps this process's
// stdout and stderr. Null means that the spawn failed.
std::unique_ptr<Child> Child::spawn(const std::vector<std::string>& argv,
                                    const std::map<std::string, std::string>& env,
                                    const std::string& output) {
    std::map<std::string, std::string> all;
    // A map keeps one value per name, so an entry from `env` replaces the inherited one instead of
    // standing beside it.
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
    // These two would lead a PipeWire client to another daemon in spite of the private
    // XDG_RUNTIME_DIR. They are erased after the merge, so not even `env` can set them.
    all.erase("PIPEWIRE_REMOTE");
    all.erase("PIPEWIRE_RUNTIME_DIR");
    std::vector<std::string> envText;
    for (const auto& [k, v] : all) {
        envText.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    // The pointers lead into the strings of envText, so that vector must be complete before the
    // first is taken and stay unchanged until the spawn has returned.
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
        // Opened for appending, so several processes can share one log and a later one does not
        // wipe what an earlier one wrote. A caller that wants a single run's output must remove
        // the file or take a new one.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 makes the child the leader of a new group whose id is its own pid. stop() relies on
    // this when it signals -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    // A blocked or ignored signal would be passed on through exec. The empty mask and the default
    // actions make sure SIGTERM from stop() reaches a child that has set up nothing itself.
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

// Blocks while the process group ends: up to 3 s after SIGTERM and up to 3 s more after SIGKILL.
Child::~Child() {
    stop();
}

bool Child::running() {
    return wait(0) == -1;
}

// Gives the exit code, 128 plus the signal number for a process ended by a signal (SIGKILL, 9,
// gives 137), or -1 when the time is up. The process is reaped here, and later calls return the
// stored status.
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
        // Looked at after waitpid, so a timeout of 0 still asks once. running() is built on that.
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int Child::stop() {
    // Once reaped, the pid may belong to another process, so no signal may be sent any more.
    if (reaped_) {
        return status_;
    }
    // The negative pid signals the whole group and so also reaches helpers the child started, such
    // as wireplumber below dbus-run-session.
    kill(-pid_, SIGTERM);
    if (wait(3000) == -1) {
        kill(-pid_, SIGKILL);
        wait(3000);
    }
    return status_;
}

// mkdtemp writes the final name into the array, so it must be writable. On failure runtime_ stays
// empty, and start() reports that.
PipeWire::PipeWire() {
    char templ[] = "/tmp/mistvane-pw.XXXXXX";
    if (mkdtemp(templ) != nullptr) {
        runtime_ = templ;
        chmod(runtime_.c_str(), 0700);
    }
}

PipeWire::~PipeWire() {
    // WirePlumber is a client of the daemon, so it goes first. Both must have ended before the
    // folder with their socket and logs is removed.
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
    // Waits up to about 5 s, in 100 steps of 50 ms, for the daemon to make its socket.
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
    // A running wireplumber process is not enough: the "default" metadata object shows that the
    // session manager has done its work. The probe file is removed before each try because spawn
    // appends, so a try sees its own output.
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
    // The watcher is a client of the bus, so it is stopped before the bus.
    if (watcher_) {
        watcher_->stop();
    }
    if (bus_) {
        bus_->stop();
    }
}

bool TrayDesktop::start(const std::string& dir, std::string& error) {
    const std::string busLog = dir + "/session-bus.log";
    // With --nofork the spawned pid stays that of the daemon, so stop() reaches it. The address is
    // printed to descriptor 1, which is the log read below.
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
                // NameHasOwner answers with a boolean even while nobody owns the name, so the
                // probe can simply be repeated. Its log is removed after reading, so that the next
                // answer stands alone.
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

namespace {

// Ends every process in a cgroup (and its children) and removes it, deepest first.
void removeCgroup(const std::string& path) {
    // The kernel refuses to remove a cgroup that still has child groups or live processes, hence
    // the recursion first. With the error code, a folder that is already gone counts as empty.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
        if (entry.is_directory(ec)) {
            removeCgroup(entry.path().string());
        }
    }
    // A killed process leaves the list only after it has died, so killing and removing are tried
    // again for about 2 s. An empty list ends the loop, and the rmdir below then removes the
    // folder.
    for (int i = 0; i < 100; ++i) {
        std::istringstream procs(readFile(path + "/cgroup.procs"));
        bool any = false;
        for (pid_t pid = 0; procs >> pid;) {
            kill(pid, SIGKILL);
            any = true;
        }
        if (!any || rmdir(path.c_str()) == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    rmdir(path.c_str());
}

// mkdir would also succeed in an ordinary folder and make no cgroup, so the type of the file
// system is checked. With v2Only, /sys/fs/cgroup is refused where it is just a tmpfs holding the
// v1 mounts.
bool cgroupFolder(const std::string& path, bool v2Only) {
    struct statfs fs {};
    if (statfs(path.c_str(), &fs) != 0) {
        return false;
    }
    return fs.f_type == CGROUP2_SUPER_MAGIC || (!v2Only && fs.f_type == CGROUP_SUPER_MAGIC);
}

}  // namespace

UserManager::~UserManager() {
    stop();
}

// There are two ways to run the manager: as root in cgroups made here, or as a user in a delegated
// scope. Where neither is possible it returns false with the cause in `reason`. runtime_ is set
// first because systemctl() needs it while waiting.
bool UserManager::start(const std::string& runtimeDir, const std::string& configHome,
                        const std::string& log, std::string& reason) {
    runtime_ = runtimeDir;
    std::string systemd;
    for (const char* path : {"/usr/lib/systemd/systemd", "/lib/systemd/systemd"}) {
        if (access(path, X_OK) == 0) {
            systemd = path;
            break;
        }
    }
    if (systemd.empty() || access("/usr/bin/systemctl", X_OK) != 0) {
        reason = "systemd is not installed";
        return false;
    }
    const std::vector<std::string> manager{systemd,
                                           "--user",
                                           "--log-target=console",
                                           "--log-level=info",
                                           "--default-standard-output=inherit",
                                           "--default-standard-error=inherit"};
    const std::map<std::string, std::string> session{
        {"XDG_RUNTIME_DIR", runtimeDir},
        {"XDG_CONFIG_HOME", configHome},
        {"HOME", runtimeDir + "/home"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtimeDir + "/bus"}};
    std::filesystem::create_directories(runtimeDir + "/home");
    // Units get the manager's own bus (%t/bus). No desktop portal can start here (no
    // display): masked, asking for it fails at once instead of a PipeWire client's realtime
    // request waiting on its start.
    std::error_code ec;
    // Errors are dropped here, so a link left by an earlier start with the same configHome does no
    // harm.
    std::filesystem::create_directories(configHome + "/systemd/user", ec);
    std::filesystem::create_symlink("/dev/null",
                                    configHome + "/systemd/user/xdg-desktop-portal.service", ec);
    // sd_booted(): what systemd --user asks before it agrees to run.
    const bool booted = access("/run/systemd/system", F_OK) == 0;
    std::vector<std::string> command;
    std::map<std::string, std::string> env = session;
    if (geteuid() == 0) {
        // The pid and the folder name keep test runs apart: pid 1234 with /tmp/mistvane-pw.Ab1
        // gives mistvane-test-1234-mistvane-pw.Ab1.
        const std::string name = "mistvane-test-" + std::to_string(getpid()) + "-" +
                                 std::filesystem::path(runtimeDir).filename().string();
        // The first two places exist where v1 hierarchies are mounted, the third counts where v2
        // is mounted alone. Each folder made is noted in cgroups_, so stop() removes it even when
        // the start fails later.
        for (const auto& [hierarchy, v2Only] :
             {std::pair{"/sys/fs/cgroup/unified", false},
              std::pair{"/sys/fs/cgroup/systemd", false}, std::pair{"/sys/fs/cgroup", true}}) {
            const std::string folder = std::string(hierarchy) + "/" + name;
            if (cgroupFolder(hierarchy, v2Only) && mkdir(folder.c_str(), 0755) == 0) {
                cgroups_.push_back(folder);
            }
        }
        if (cgroups_.empty()) {
            reason = "no cgroup hierarchy here lets root make a cgroup for a user manager";
            return false;
        }
        std::string script = "set -e; ";
        if (!booted) {
            // A mount needs an existing folder to sit on. Without /run/systemd the tmpfs therefore
            // covers /run, and mkdir makes the rest inside it.
            const bool folder = access("/run/systemd", F_OK) == 0;
            script += "mount -t tmpfs -o mode=0755 mistvane-test ";
            script += folder ? "/run/systemd" : "/run";
            script += "; mkdir -p /run/systemd/system; ";
        }
        for (const auto& cgroup : cgroups_) {
            // $$ is the shell's own pid, and the exec that follows keeps it. The manager is thus
            // inside the cgroups from its first instruction.
            script += "echo $$ > '" + cgroup + "/cgroup.procs'; ";
        }
        script += "exec \"$@\"";
        // The mount made by the script stays in a namespace of its own, so the machine's /run is
        // unchanged. unshare execs the shell without forking, so the spawned pid ends up as the
        // manager's.
        if (!booted) {
            command = {"unshare", "--mount", "--propagation", "private"};
        }
        // The last "sh" becomes $0 of the script, so "$@" begins with the manager's path.
        command.insert(command.end(), {"sh", "-c", script, "sh"});
    } else if (booted) {
        // Another user's manager needs a cgroup subtree delegated to it: a scope of the
        // user's own manager (reached through the real runtime folder, so the private
        // values are given to the manager alone).
        env.clear();
        command = {"systemd-run", "--user",       "--scope", "--quiet",
                   "-p",          "Delegate=yes", "--",      "env"};
        for (const auto& [k, v] : session) {
            command.push_back(k + "=" + v);
        }
    } else {
        reason =
            "the machine was not started by systemd and only root can give a user manager a "
            "private /run/systemd and a cgroup of its own";
        return false;
    }
    command.insert(command.end(), manager.begin(), manager.end());
    manager_ = Child::spawn(command, env, log);
    if (!manager_) {
        reason = "cannot start " + command.front();
        return false;
    }
    // A manager that has ended also stops the wait, to save the full 15 s; the check below tells
    // the two cases apart. "degraded" counts as up, since it means that some unit failed while the
    // manager itself runs.
    const bool up = waitFor(
        [&] {
            if (!manager_->running()) {
                return true;
            }
            // Not is-system-running: outside the manager's namespace it sees no booted system.
            std::string state;
            systemctl({"show", "--property=SystemState", "--value"}, &state);
            return state.starts_with("running") || state.starts_with("degraded");
        },
        15000);
    if (!up || !manager_->running()) {
        reason = "the user manager did not come up:\n" + readFile(log);
        stop();
        return false;
    }
    return true;
}

void UserManager::stop() {
    if (manager_) {
        // The manager stops its units on SIGTERM before it ends.
        kill(manager_->pid(), SIGTERM);
        // SIGTERM went to the manager alone, which gives it 10 s to end its units in order. Only
        // after that does stop() signal the whole group.
        if (manager_->wait(10000) == -1) {
            manager_->stop();
        }
        manager_.reset();
    }
    // Done after the manager has gone; removeCgroup kills whatever its units left behind. Clearing
    // the list lets the destructor call stop() again without effect.
    for (const auto& cgroup : cgroups_) {
        removeCgroup(cgroup);
    }
    cgroups_.clear();
}

pid_t UserManager::managerPid() const {
    return manager_ ? manager_->pid() : 0;
}

// Returns systemctl's exit code, or -1 if no temporary file could be made, the spawn failed or 15
// s went by. `out` may be null; it receives stdout and stderr mixed, as spawn sends both to one
// file.
int UserManager::systemctl(const std::vector<std::string>& arguments, std::string* out) {
    std::vector<std::string> argv{"systemctl", "--user", "--no-pager"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    char path[] = "/tmp/mistvane-systemctl.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return -1;
    }
    close(fd);
    auto child = Child::spawn(argv, {{"XDG_RUNTIME_DIR", runtime_}}, path);
    const int status = child ? child->wait(15000) : -1;
    if (out != nullptr) {
        *out = readFile(path);
    }
    unlink(path);
    return status;
}

// 0 stands for a failed query as well as for a unit without a main process, for which systemd
// itself reports 0.
pid_t UserManager::mainPid(const std::string& unit) {
    std::string out;
    if (systemctl({"show", "--property=MainPID", "--value", unit}, &out) != 0) {
        return 0;
    }
    return static_cast<pid_t>(std::atoi(out.c_str()));
}

std::unique_ptr<Child> startXvfb(const std::string& screen, const std::string& log, int& display) {
    // Keeps test processes from picking a display at the same moment. O_CLOEXEC matters: the lock
    // belongs to the open file, so a copy inherited by Xvfb would hold it for as long as the
    // server runs.
    const int lock = ::open("/tmp/mistvane-test-xvfb.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock >= 0) {
        ::flock(lock, LOCK_EX);
    }
    auto xvfb = Child::spawn(
        {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"}, {}, log);
    std::optional<int> number;
    const bool up =
        xvfb && waitFor(
                    [&] {
                        std::istringstream in(readFile(log));
                        for (std::string line; std::getline(in, line);) {
                            // Xvfb's messages land in the same log as the number from -displayfd,
                            // so a line made of digits alone, such as "99", is taken as the
                            // display.
                            if (!line.empty() && std::all_of(line.begin(), line.end(), ::isdigit)) {
                                number = std::stoi(line);
                            }
                        }
                        return number.has_value();
                    },
                    5000);
    if (lock >= 0) {
        ::close(lock);  // releases the lock: the server holds its display now
    }
    if (!up || !xvfb->running()) {
        return nullptr;
    }
    display = *number;
    return xvfb;
}

// An empty `writer` leaves the option out. Null comes back when the spawn fails or the socket is
// not there within about 5 s; a service already spawned is then stopped by its destructor, and
// service.log stays for the caller to show.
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

// Counts rounds, not time: 5000 ms makes 250 rounds of 20 ms, and the time spent in done() comes
// on top. A timeout under 20 ms gives no round, so done() is not called.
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

// Takes lines such as "frame 5000 white" and skips others. Arrival and kind are required; the
// three numbers after them may be missing, and the frame still counts.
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

// Returns the first child found, or 0. An empty `argument` accepts any child. A process that ends
// during the scan leaves an empty stat text and is skipped.
pid_t childOf(pid_t parent, const std::string& argument) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string stat = readFile(entry.path().string() + "/stat");
        const auto close = stat.rfind(')');
        char state = 0;
        int ppid = 0;
        if (close == std::string::npos ||
            std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) {
            continue;
        }
        if (!argument.empty()) {
            // Words of the command line are separated by NUL bytes.
            const std::string args =
                std::string(1, '\0') + readFile(entry.path().string() + "/cmdline");
            // With the NUL put in front, the first word is enclosed on both sides like the rest,
            // so whole words are compared: "--video" finds neither "--video-x" nor "my--video".
            if (args.find(std::string(1, '\0') + argument + std::string(1, '\0')) ==
                std::string::npos) {
                continue;
            }
        }
        return std::atoi(name.c_str());
    }
    return 0;
}

int descriptorCount(pid_t pid) {
    std::error_code ec;
    int n = 0;
    // Stepping with the error code avoids an exception when the process ends halfway; the result
    // is then -1 instead of a partial count.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return ec ? -1 : n;
}

long residentKiB(pid_t pid) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) {
            // The 6 skips "VmRSS:", and atol passes over the blanks and stops at the unit: "VmRSS:
            // 5120 kB" gives 5120. A process that is gone has no such line and gives -1.
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// A file that cannot be opened reads as an empty string, which the polling callers take as "not
// yet". Reading to the end also suits /proc files, which report a size of 0.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// This clock is shared by the processes of the machine, so times from different programs can be
// compared. The seconds are widened before multiplying: 12 s and 5 ns give 12000000005.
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
        // A thread that ended after the listing has no text left and adds nothing. Time of ended
        // threads drops out, so a later total can be smaller than an earlier one.
        if (in >> ns) {
            total += ns;
        }
    }
    return ec ? -1 : total;
}

}  // namespace mistvane::rig
