/*
 * Supervises the video process from the launcher's event loop. start() yields to a launcher
 * already running or sets up the activation, the status item and the timer; from then on each
 * poll() puts a question to the probe, and polled() turns the answer into a status or a launch().
 * What the child prints or how it ends comes back through queued calls to handleLine() and
 * handleExit(), matched by child id. These steps share status_, active_, cameraID_ and readers_,
 * which menuState() copies for the menu, icon and notices. retryAfter_ holds back starts made by
 * polling, and quitting_ stops every new start.
 */
#include "app/launcher/Delegate.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMetaObject>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <utility>

#include "app/channel/Arguments.h"
#include "app/launcher/DesktopNotifier.h"
#include "app/launcher/LinuxActivation.h"
#include "app/launcher/SingleInstance.h"
#include "app/launcher/StatusItem.h"
#include "app/settings/Texts.h"

namespace mistvane {

namespace {

constexpr std::string_view kIdle = "待機中";
// Stands from a successful spawn until the child's first status line. It matches none of
// kLastingErrors, so a child that exits with 0 without a word leads back to kIdle.
constexpr std::string_view kChecking = "カメラを確認中";
constexpr std::string_view kCannotStart = "映像処理を開始できません";
// Settings key, set before the first preview is launched. Once it is true, a start without the
// preview flag only polls and opens no window.
constexpr std::string_view kOpened = "opened";
// A last status holding one of these names a lasting error: wait before a new start.
constexpr std::array<std::string_view, 3> kLastingErrors = {"許可", "できません", "見つかりません"};
// Binds polled() only: launch() does not look at retryAfter_, so a preview the user asks for
// starts at once.
constexpr auto kRetryDelay = std::chrono::seconds(10);
// How long the service may take to publish its device before a missing v4l2loopback device
// counts as no camera at all.
constexpr auto kOutputGrace = std::chrono::seconds(5);
constexpr int kPollMs = 1000;

// Applied twice it strips the program and its folder: "/usr/bin/mistvane" gives "/usr/bin", then
// "/usr". A path without a slash, or with only a leading one, gives an empty string.
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Fills what the caller left out with the system's own parts.
Delegate::Parts complete(Delegate::Parts parts) {
    if (parts.executable.empty()) {
        parts.executable = std::string(channel::ChildProcess::kOwnExecutable);
    }
    // settings and now are used later without a null check, so they must be filled here.
    // activation, login, item, open and notify may stay empty; their uses test for that.
    if (!parts.settings) {
        parts.settings = std::make_unique<FileSettingsStore>(FileSettingsStore::defaultDirectory());
    }
    if (!parts.now) {
        parts.now = [] { return Delegate::Clock::now(); };
    }
    return parts;
}

}  // namespace

// Leaves cameras unset, so the caller must add it before constructing a Delegate. settings and now
// are left to complete().
Delegate::Parts Delegate::systemParts() {
    Parts parts;
    const std::string self = ownExecutable();
    parts.activation = std::make_unique<CameraActivation>(std::make_unique<LinuxActivationSystem>(),
                                                          std::make_unique<DialogAlerts>());
    parts.login = std::make_unique<LoginItem>(LoginItem::defaultFolder(), self);
    // Both callbacks hold the delegate by reference, so the view must not outlive it; item_ owns
    // the view and keeps to that.
    parts.item = [](Delegate& d) -> std::unique_ptr<StatusView> {
        return std::make_unique<StatusItem>([&d] { return d.menu(); },
                                            [&d](MenuAction a) { d.choose(a); }, true);
    };
    parts.open = [](const std::string& path) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
    };
    // Installed: <prefix>/bin/mistvane and <prefix>/share/mistvane; the build tree has the
    // same shape (app/mistvane and share/mistvane).
    parts.dataFolder = folderOf(folderOf(self)) + "/share/mistvane";
    parts.probeOffMainThread = true;
    parts.notify = [](const Notice& notice) {
        DesktopNotifier::notify(notice.summary, notice.body);
    };
    parts.japanese = DisplayLanguage::japanese();
    // Without a default path the string is empty, and start() then skips the single-instance
    // check.
    parts.instanceSocket = SingleInstance::defaultPath().value_or("");
    return parts;
}

// The lambda runs at once, while the delegated constructor's argument is evaluated, so capturing
// the parameter by reference is sound. systemParts() is static and needs no finished object.
Delegate::Delegate(std::vector<std::string> arguments, std::unique_ptr<CameraSystem> cameras)
    : Delegate(std::move(arguments), [&cameras] {
          Parts parts = systemParts();
          parts.cameras = std::move(cameras);
          return parts;
      }()) {}

Delegate::Delegate(std::vector<std::string> arguments, Parts parts, QObject* parent)
    : QObject(parent),
      arguments_(std::move(arguments)),
      parts_(complete(std::move(parts))),
      status_(kIdle) {
    // Moving the detector into the probe leaves parts_.cameras null, and watchNotices() takes that
    // null as the sign that it has nothing to follow.
    if (parts_.probeOffMainThread) {
        // The probe's thread also reads the service's readers notices, and posts them here.
        probe_ = std::make_unique<ThreadedDeviceProbe>(
            std::move(parts_.cameras),
            [this](const std::vector<std::string>& readers) { readersChanged(readers); });
    } else {
        // The detector stays in parts_, which is declared before probe_ and therefore destroyed
        // after it.
        probe_ = std::make_unique<InlineDeviceProbe>(*parts_.cameras);
        // Called inside the detector's own calls: act on it from the event loop.
        parts_.cameras->setReadersHandler([this](const std::vector<std::string>& readers) {
            // The list is copied because the referenced one may be gone when the event runs.
            // Passing this as context makes Qt drop the call if the delegate is destroyed first.
            QMetaObject::invokeMethod(
                this, [this, readers] { readersChanged(readers); }, Qt::QueuedConnection);
        });
    }
    timer_.setInterval(kPollMs);
    timer_.setTimerType(Qt::CoarseTimer);
    connect(&timer_, &QTimer::timeout, this, &Delegate::poll);
    trayTimer_.setSingleShot(true);
    trayTimer_.setInterval(parts_.trayGrace);
    connect(&trayTimer_, &QTimer::timeout, this, &Delegate::checkTray);
}

// Defined here because the header only forward-declares SingleInstance, and unique_ptr needs the
// complete type to delete it.
Delegate::~Delegate() = default;

void Delegate::start() {
    if (!parts_.instanceSocket.empty()) {
        if (SingleInstance::askRunning(parts_.instanceSocket)) {
            // The running launcher opens its preview; this one ends without a trace.
            quitting_ = true;
            // Queued because QCoreApplication::exit() has no effect before the event loop runs.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [] { QCoreApplication::exit(0); },
                Qt::QueuedConnection);
            return;
        }
        instance_ = std::make_unique<SingleInstance>();
        instance_->listen(parts_.instanceSocket, [this] { reopen(); });
    }
    // Set before the first poll, since judgeLoopback() counts kOutputGrace from it.
    startedAt_ = parts_.now();
    if (parts_.activation) {
        parts_.activation->activateAtStart();
    }
    // Must precede any spawn below: writing to a pipe whose reader has ended raises SIGPIPE, which
    // by default would end the launcher along with the child.
    channel::ChildProcess::ignoreBrokenPipe();
    if (parts_.item) {
        item_ = parts_.item(*this);
        // The item may appear late, so checkTray() looks again after trayGrace instead of giving
        // up here.
        if (!item_->shown()) {
            trayTimer_.start();
        }
    }
    updateIcon();
    timer_.start();
    const bool opened = parts_.settings->readBool(kOpened).value_or(false);
    // The preview opens on the very first start or when the flag asks for it; otherwise the first
    // poll runs now rather than a second later.
    if (opened && !channel::hasArgument(arguments_, channel::kPreviewFlag)) {
        poll();
    } else {
        parts_.settings->writeBool(kOpened, true);
        launch(true);
    }
}

void Delegate::poll() {
    if (quitting_) {
        return;
    }
    probe_->ask([this](const DeviceFacts& facts) { polled(facts); });
    watchNotices();
}

void Delegate::polled(const DeviceFacts& facts) {
    // Tested again because the answer can arrive after willTerminate().
    if (quitting_) {
        return;
    }
    // Updated ahead of the early return below, so the menu and the loopback line stay current
    // while a child runs or a wait lasts.
    cameraID_ = facts.device;
    judgeLoopback();
    // While a child runs its lines set the status; while a wait lasts the last error stays.
    if (child_ || parts_.now() < retryAfter_) {
        return;
    }
    if (!cameraID_) {
        setStatus(std::string(Sink::waiting));
        return;
    }
    if (facts.running) {
        launch(false);
        return;
    }
    setStatus(std::string(kIdle));
}

void Delegate::judgeLoopback() {
    CameraActivation* activation = parts_.activation.get();
    if (activation == nullptr) {
        return;
    }
    // Must come before missingLoopback() is read, or a module loaded since the last poll would
    // still be reported.
    activation->recheckLoopback();
    loopbackLine_ = activation->missingLoopback() && cameraID_;
    if (!activation->missingLoopback()) {
        return;
    }
    if (cameraID_) {
        // Some apps can read the camera: a menu line and one notification, no alert.
        if (!loopbackNoticed_) {
            // Set even when there is no notifier. It is not reset, so the notice comes once per
            // run and also rules out the alert if the device disappears later.
            loopbackNoticed_ = true;
            if (parts_.notify) {
                parts_.notify(loopbackNotice(menuState()));
            }
        }
    } else if (!loopbackExplained_ && !loopbackNoticed_ &&
               parts_.now() >= startedAt_ + kOutputGrace) {
        // No app could read the camera: the alert, after the poll has returned.
        loopbackExplained_ = true;
        // The flag above is set before queuing, so polls that fire while the modal alert is open
        // do not queue a second one.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!quitting_ && parts_.activation) {
                    parts_.activation->explainMissing();
                }
            },
            Qt::QueuedConnection);
    }
}

void Delegate::checkTray() {
    if (quitting_ || !item_ || item_->shown() || trayFallback_) {
        return;
    }
    trayFallback_ = true;
    std::fprintf(
        stderr, "%s\n",
        std::string(parts_.japanese
                        ? "mistvane: トレイ（StatusNotifierWatcher も XEmbed "
                          "のトレイも）が見つからないため、プレビューのウィンドウを開きます。"
                          "もう一度開くには mistvane を起動し、終了するにはウィンドウで Ctrl+Q "
                          "を押してください。"
                        : "mistvane: no system tray (neither a StatusNotifierWatcher nor an "
                          "XEmbed tray) was found, so the preview window is opened instead. "
                          "Start mistvane again to reopen it; Ctrl+Q in the window quits.")
            .c_str());
    std::fflush(stderr);
    if (parts_.notify) {
        parts_.notify(trayFallbackNotice(menuState()));
    }
    // The icon still appears if a tray host shows up later.
    launch(true);
}

void Delegate::setStatus(std::string status) {
    status_ = std::move(status);
    updateIcon();
}

void Delegate::launch(bool preview) {
    if (quitting_) {
        return;
    }
    if (child_) {
        // The request cannot be delivered when the child has ended but handleExit() has not run
        // yet, its command channel is closed or the send fails. It is then remembered, and
        // handleExit() starts a new child with the preview.
        if (preview && !(child_->running() && child_->commandsOpen() && child_->sendPreview())) {
            pendingPreview_ = true;
        }
        return;
    }
    // Counts up even when the spawn fails, so ids are not reused and late events of an earlier
    // child can be told apart. The first id is 1, leaving 0 to mean no child.
    const auto id = ++lastChild_;
    // These callbacks run on the child's thread, so they touch no member and only post. Qt
    // delivers events posted to one object in order, so lines posted before the exit are handled
    // before it.
    channel::ChildEvents events{
        [this](channel::ChildId child, std::string line) {
            QMetaObject::invokeMethod(
                this, [this, child, line = std::move(line)] { handleLine(child, line); },
                Qt::QueuedConnection);
        },
        [this](channel::ChildId child, int status) {
            QMetaObject::invokeMethod(
                this, [this, child, status] { handleExit(child, status); }, Qt::QueuedConnection);
        },
    };
    const bool sample = channel::hasArgument(arguments_, channel::kSampleCameraFlag);
    const bool verbose = channel::hasArgument(arguments_, channel::kVerboseFlag);
    auto arguments = channel::videoArguments(preview, sample, verbose);
    child_ = channel::ChildProcess::spawn(parts_.executable, arguments, id, std::move(events));
    if (child_) {
        childArguments_ = std::move(arguments);
        setStatus(std::string(kChecking));
    } else {
        // Without this wait the next poll would try the failing spawn again a second later.
        retryAfter_ = parts_.now() + kRetryDelay;
        setStatus(std::string(kCannotStart));
    }
}

void Delegate::willTerminate() {
    // Comes first so that an exit handled from now on cannot start another child, even with
    // pendingPreview_ set: launch() returns at once.
    quitting_ = true;
    timer_.stop();
    if (child_) {
        child_->closeCommands();
    }
}

void Delegate::reopen() {
    show();
}

void Delegate::handleLine(channel::ChildId child, const std::string& line) {
    // The empty test also protects substr(1) below, which throws on an empty string.
    if (!child_ || child_->id() != child || line.empty()) {
        return;  // an earlier child's line
    }
    if (line == "quit") {
        QCoreApplication::quit();
        return;
    }
    // The first character is the activity flag and the rest is the status: "1abc" sets active_ and
    // the status "abc", while "0abc" clears active_ with the same text.
    active_ = line.starts_with('1');
    status_ = line.substr(1);
    updateIcon();
}

void Delegate::handleExit(channel::ChildId child, int status) {
    if (!child_ || child_->id() != child) {
        return;
    }
    // Released first, because launch() further down would otherwise find a child and only mark the
    // preview as pending again.
    child_.reset();
    active_ = false;
    const auto now = parts_.now();
    if (status != 0) {
        status_ = kCannotStart;
        // With a failure at 100 s, polls up to just before 110 s leave the error in place, and the
        // first one from 110 s on may start a child again.
        retryAfter_ = now + kRetryDelay;
    } else if (std::ranges::any_of(kLastingErrors, [this](std::string_view error) {
                   return status_.find(error) != std::string::npos;
               })) {
        // A clean exit after a lasting error keeps the child's own text in status_, so the user
        // can read the cause during the wait.
        retryAfter_ = now + kRetryDelay;
    } else {
        status_ = kIdle;
    }
    // The icon and tooltip show the status just decided, not the ended child's last one.
    updateIcon();
    // A preview asked for while the old child was ending is started now, regardless of the wait
    // just set.
    if (pendingPreview_) {
        pendingPreview_ = false;
        parts_.settings->writeBool(kOpened, true);
        launch(true);
    }
}

void Delegate::show() {
    parts_.settings->writeBool(kOpened, true);
    launch(true);
}

void Delegate::activateCamera() {
    if (parts_.activation) {
        parts_.activation->activate();
    }
}

void Delegate::toggle() {
    if (!parts_.login) {
        return;
    }
    std::string error;
    // The direction is taken from the entry's status at the moment of the click, by the same test
    // that fills loginEnabled in menuState().
    const bool ok = parts_.login->status() == LoginItem::Status::enabled
                        ? parts_.login->unregisterItem(error)
                        : parts_.login->registerItem(error);
    // An autostart entry needs no approval, so there is no settings page to open.
    if (!ok && item_) {
        item_->showError(error);
    }
}

void Delegate::openPrivacy() {
    if (!parts_.open || parts_.dataFolder.empty()) {
        return;
    }
    const std::string path =
        parts_.dataFolder + (parts_.japanese ? "/Privacy.txt" : "/Privacy-en.txt");
    struct stat st {};
    // stat() follows symbolic links, so a link to a regular file is opened too; for a missing file
    // or a folder nothing happens.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        parts_.open(path);
    }
}

void Delegate::choose(MenuAction action) {
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when MenuAction grows.
    switch (action) {
        case MenuAction::none:
            return;
        case MenuAction::show:
            show();
            return;
        case MenuAction::activateCamera:
            activateCamera();
            return;
        case MenuAction::toggleLogin:
            toggle();
            return;
        case MenuAction::openPrivacy:
            openPrivacy();
            return;
        case MenuAction::quit:
            QCoreApplication::quit();
            return;
    }
}

// Built anew on each call, which also asks the login item for its status every time the icon is
// refreshed.
MenuState Delegate::menuState() const {
    MenuState state;
    state.status = status_;
    state.active = active_;
    state.cameraFound = cameraID_.has_value();
    state.loopbackMissing = loopbackLine_;
    state.loginEnabled = parts_.login && parts_.login->status() == LoginItem::Status::enabled;
    state.japanese = parts_.japanese;
    state.appName = appName();
    state.readers = readers_;
    return state;
}

std::vector<MenuEntry> Delegate::menu() const {
    return menuEntries(menuState());
}

void Delegate::readersChanged(std::vector<std::string> readers) {
    readers_ = std::move(readers);
    // Each notice is a change of who reads (a reader without a name sends an empty list):
    // look now rather than at the next poll, which stays as the fallback.
    poll();
    // Needed besides the poll: with a child running, polled() returns before setStatus(), and the
    // new reader names would not reach the tooltip.
    updateIcon();
}

void Delegate::watchNotices() {
    if (!parts_.cameras) {
        return;  // the probe's thread owns the detector and reads its notices
    }
    const int fd = parts_.cameras->noticeFd();
    // The usual case on each poll: the descriptor is unchanged and its notifier stays.
    if (notices_ != nullptr && notices_->socket() == fd) {
        return;
    }
    if (notices_ != nullptr) {
        // Deletion waits for the event loop, so the old notifier is switched off now to keep it
        // from firing on a descriptor no longer followed.
        notices_->setEnabled(false);
        notices_->deleteLater();  // it may be the one whose signal is running
        notices_ = nullptr;
    }
    if (fd < 0) {
        return;
    }
    notices_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notices_, &QSocketNotifier::activated, this, [this] {
        parts_.cameras->readNotices();
        // Reading may change the connection and with it the descriptor, so it is compared again
        // here instead of at the next poll.
        watchNotices();
    });
}

void Delegate::updateIcon() {
    if (item_) {
        item_->setLook(iconLook(menuState()));
    }
}

}  // namespace mistvane
