/*
 * Carries out the system side of the activation on Linux: finding and starting the camera service,
 * loading the kernel module with administrator rights, and showing the alerts.
 * SessionServiceControl works on unit files, runs systemctl, probes the service's socket and can
 * fork the service directly. LinuxActivationSystem lends that control to CameraService and then to
 * the keeper, which takes over a service that was started or already running. Module loading runs
 * asynchronously through pkexec, with load_ marking the one load in progress, and its outcome
 * reaches the caller through a callback.
 */
#include "app/launcher/LinuxActivation.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCheckBox>
#include <QMessageBox>
#include <QMetaObject>
#include <QProcess>
#include <QPushButton>
#include <QStringList>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "app/settings/SettingsStore.h"
#include "app/settings/Texts.h"
#include "common/Identifiers.h"

#ifndef MISTVANE_VERSION
#define MISTVANE_VERSION "0"
#endif
#ifndef MISTVANE_LOAD_MODULE
#define MISTVANE_LOAD_MODULE "/usr/libexec/mistvane/mistvane-load-module"
#endif
#ifndef MISTVANE_POLKIT_ACTIONS
// Has to be a string literal, since loadHelperInstalled() joins it with the policy's file name at
// compile time.
#define MISTVANE_POLKIT_ACTIONS "/usr/share/polkit-1/actions"
#endif

namespace mistvane {

namespace {

QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The regular-file test matters because a directory can pass the X_OK check too.
bool executableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// "/a/b" gives "/a"; both "/a" and a name without a slash give an empty string.
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string configHome() {
    auto folder = FileSettingsStore::defaultDirectory();  // <config home>/mistvane
    return folderOf(folder);
}

constexpr int kSystemctlTimeoutMs = 10000;

}  // namespace

std::vector<std::string> loadModuleCommand(bool helperInstalled, bool atBoot) {
    if (helperInstalled) {
        std::vector<std::string> command{MISTVANE_LOAD_MODULE};
        if (atBoot) {
            command.emplace_back("--at-boot");
        }
        return command;
    }
    return {std::string(kModprobe), "v4l2loopback", "card_label=Mistvane", "exclusive_caps=1"};
}

bool loadHelperInstalled() {
    struct stat st {};
    return executableFile(MISTVANE_LOAD_MODULE) &&
           ::stat(MISTVANE_POLKIT_ACTIONS "/app.mistvane.Mistvane.policy", &st) == 0;
}

std::string ownExecutable() {
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string SessionServiceControl::unitFolder() {
    return configHome() + "/systemd/user";
}

bool SessionServiceControl::userSystemd() {
    const auto service = ids::serviceDirectory();  // <runtime>/mistvane
    if (!service || !executableFile(std::string(kSystemctl))) {
        return false;
    }
    struct stat st {};
    // The sibling of our own runtime folder: /run/user/1000/mistvane leads to
    // /run/user/1000/systemd/private, the socket of the user's systemd instance. Without it
    // systemctl --user has nothing to talk to.
    const std::string bus = folderOf(*service) + "/systemd/private";
    return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::optional<std::string> SessionServiceControl::readUnit(std::string_view name) {
    return FileSettingsStore(unitFolder()).read(name);
}

bool SessionServiceControl::writeUnit(std::string_view name, std::string_view text) {
    return FileSettingsStore(unitFolder()).write(name, text);
}

bool SessionServiceControl::removeUnit(std::string_view name) {
    const std::string path = unitFolder() + "/" + std::string(name);
    // A unit that was never there counts as removed, so calling this twice succeeds both times.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::optional<std::string> SessionServiceControl::shippedUnit(std::string_view name) {
    // systemd's order: the local administrator's installs first.
    for (const char* folder : {"/usr/local/lib/systemd/user", "/usr/lib/systemd/user"}) {
        if (auto text = FileSettingsStore(folder).read(name)) {
            return text;
        }
    }
    return std::nullopt;
}

// Blocks the caller until systemctl ends, for at most about eleven seconds: ten for the command
// and one more to reap it after the kill.
bool SessionServiceControl::systemctl(const std::vector<std::string>& arguments) {
    QStringList list{QStringLiteral("--user")};
    for (const auto& a : arguments) {
        list << q(a);
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(q(kSystemctl), list);
    // Also false when systemctl could not be started; the kill then has no effect.
    if (!process.waitForFinished(kSystemctlTimeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

namespace {

// A connection to the camera service's socket; invalid when nothing listens.
int connectService() {
    const auto path = ids::serviceSocketPath();
    if (!path) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero has to fit as well: with Linux's 108-byte sun_path the longest usable
    // path has 107 characters.
    if (path->size() >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// An accepted connection is the whole test; it is closed again without sending anything.
bool SessionServiceControl::serviceAnswers() {
    const int fd = connectService();
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

std::optional<int> SessionServiceControl::servicePid() {
    const int fd = connectService();
    if (fd < 0) {
        return std::nullopt;
    }
    // The kernel's word: the credentials of the process that listens.
    ucred peer{};
    socklen_t size = sizeof peer;
    // A listener under another user id is refused, and so is pid 0, which the kernel reports when
    // the peer has no pid in our namespace.
    const bool ok = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0 &&
                    peer.uid == ::getuid();
    ::close(fd);
    return ok ? std::optional<int>(peer.pid) : std::nullopt;
}

std::optional<int> SessionServiceControl::startDirectly(const std::string& camera,
                                                        const std::string& writer) {
    // Everything the child needs is made before fork; between fork and exec only
    // async-signal-safe calls run.
    std::string flag = "--writer";
    // execv wants writable char pointers, so the const arguments are copied into strings that live
    // until the exec.
    std::string program = camera;
    std::string app = writer;
    char* argv[] = {program.data(), flag.data(), app.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) {
        return std::nullopt;
    }
    if (pid == 0) {
        // A session of its own: the terminal's hangup and the launcher's end leave it running
        // (reparented); while the launcher lives it watches and reaps it.
        ::setsid();
        // Only standard input is replaced; output and errors still go where the launcher's go. The
        // close_range below closes this descriptor along with the others from 3 up, so the service
        // does not hold on to the launcher's files and sockets.
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
        }
        ::close_range(3, ~0U, 0);
        // Blocked and ignored signals survive an exec, so the mask is emptied and SIGPIPE set back
        // to its default before the service takes over.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    // Shows only that the fork worked: if the exec fails, the child ends with status 127, which is
    // seen when the pid is waited for.
    return pid;
}

LinuxActivationSystem::LinuxActivationSystem()
    : log_("launcher"), keeper_(control_, log_), executable_(ownExecutable()) {}

LinuxActivationSystem::~LinuxActivationSystem() {
    // The process is a child of this object and is deleted with it. Cutting the connections first
    // keeps its last signals from running finish on an object that is being torn down.
    if (load_ != nullptr) {
        load_->disconnect(this);
    }
}

std::optional<std::string> LinuxActivationSystem::serviceExecutable() {
    if (executable_.empty()) {
        return std::nullopt;
    }
    // If our own path is /b/app/x, the candidates are /b/app/mistvane-camera and
    // /b/extension/mistvane-camera, and the first executable one wins.
    const std::string folder = folderOf(executable_);
    // Installed side by side; in the build tree the service lies in its own folder.
    for (const std::string& candidate :
         {folder + "/mistvane-camera", folderOf(folder) + "/extension/mistvane-camera"}) {
        if (executableFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

bool LinuxActivationSystem::provideService(const std::string& executable, std::string& error) {
    if (!ids::serviceSocketPath()) {
        error = "XDG_RUNTIME_DIR";  // the service has nowhere to put its socket
        return false;
    }
    CameraService service(control_, MISTVANE_VERSION);
    const auto outcome = service.provide(executable, executable_, error);
    // Only these two outcomes go to the keeper; any other outcome except failed still returns
    // true, but the service is not watched from here.
    if (outcome == CameraService::Outcome::started || outcome == CameraService::Outcome::running) {
        keeper_.keep(executable, executable_, service.startedPid());
    }
    return outcome != CameraService::Outcome::failed;
}

Loopback LinuxActivationSystem::loopback() {
    return probe_.probe();
}

std::string LinuxActivationSystem::addDeviceCommand() {
    return probe_.addDeviceCommand();
}

bool LinuxActivationSystem::canLoadAtBoot() {
    return loadHelperInstalled();
}

void LinuxActivationSystem::loadModule(bool atBoot,
                                       std::function<void(LoadResult, int status)> done) {
    if (!executableFile(std::string(kPkexec))) {
        // Here done runs before loadModule returns; once the process is launched, it runs from one
        // of the process's signals.
        done(LoadResult::noPkexec, 0);
        return;
    }
    if (load_ != nullptr) {
        return;  // one load at a time; the activation allows no second request anyway
    }
    QStringList arguments;
    for (const auto& a : loadModuleCommand(loadHelperInstalled(), atBoot)) {
        arguments << q(a);
    }
    load_ = new QProcess(this);
    load_->setProcessChannelMode(QProcess::ForwardedChannels);
    // Runs inside a signal of the process, hence deleteLater instead of delete. load_ is cleared
    // before done is called, so done may start another load.
    auto finish = [this, done](LoadResult result, int status) {
        load_->deleteLater();
        load_ = nullptr;
        done(result, status);
    };
    connect(load_, &QProcess::finished, this, [finish](int code, QProcess::ExitStatus how) {
        if (how != QProcess::NormalExit) {
            // After a crash the exit code means nothing, so it is not compared with the values
            // below.
            finish(LoadResult::failed, code);
        } else if (code == 0) {
            finish(LoadResult::loaded, 0);
        } else if (code == 126) {
            finish(LoadResult::dismissed, code);  // the user closed the password dialog
        } else if (code == 127) {
            // pkexec's own status for a missing authorization or an error on its side.
            finish(LoadResult::notAuthorized, code);
        } else {
            // Other codes come from the program that pkexec ran, and are passed on as the status.
            finish(LoadResult::failed, code);
        }
    });
    connect(load_, &QProcess::errorOccurred, this, [this, finish](QProcess::ProcessError error) {
        // A process that never started emits no finished signal, so it is reported here. Other
        // errors, such as a crash, are left to the finished handler; reporting them here as well
        // would call done twice.
        if (error == QProcess::FailedToStart && load_ != nullptr) {
            finish(LoadResult::noPkexec, 0);
        }
    });
    load_->start(q(kPkexec), arguments);
}

// Queued even when called from this object's own thread, so the work starts only after control
// returns to the event loop, and is dropped if this object is destroyed first.
void LinuxActivationSystem::later(std::function<void()> work) {
    QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

void DialogAlerts::show(Kind, const std::string& informative) {
    QMessageBox box;
    box.setIcon(QMessageBox::Information);
    box.setWindowTitle(q(appName()));
    box.setText(q(kProductName));
    box.setInformativeText(q(informative));
    box.setStandardButtons(QMessageBox::Ok);
    // Runs a nested event loop until the box is closed, so timers and queued calls can still run
    // in the meantime.
    box.exec();
}

// Closing the window or pressing Escape counts as the reject button, so everything but a click on
// load, or Enter on it as the default, gives close.
LoadChoice DialogAlerts::askToLoad(const std::string& informative, bool offerBoot) {
    QMessageBox box;
    box.setIcon(QMessageBox::Information);
    box.setWindowTitle(q(appName()));
    box.setText(q(kProductName));
    box.setInformativeText(q(informative));
    QPushButton* load = box.addButton(q(mistvane::tr("モジュールを読み込む", "Load Module")),
                                      QMessageBox::AcceptRole);
    box.addButton(q(mistvane::tr("閉じる", "Close")), QMessageBox::RejectRole);
    box.setDefaultButton(load);
    QCheckBox* boot = nullptr;
    if (offerBoot) {
        // Off unless chosen: loading a kernel module at every boot is the user's decision.
        boot =
            new QCheckBox(q(mistvane::tr("起動するたびに読み込む", "Load it at every start-up")));
        // The box takes ownership of the check box, which therefore can still be read after exec()
        // while the box is in scope.
        box.setCheckBox(boot);
    }
    box.exec();
    if (box.clickedButton() != load) {
        return LoadChoice::close;
    }
    // boot stays null when the choice was not offered, and the answer is then a plain load.
    return boot != nullptr && boot->isChecked() ? LoadChoice::loadAtBoot : LoadChoice::load;
}

}  // namespace mistvane
