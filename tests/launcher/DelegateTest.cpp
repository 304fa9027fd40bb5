/*
 * Runs the launcher's Delegate over a fake camera object space, settings in memory and, in most
 * tests, a real child process. makeDelegate() hands the fakes to the delegate, while a Rig keeps
 * handles to them, so a test can still change the device or the clock afterwards. Such a change
 * takes effect at a poll(), at a notice from announce() or when runUntil() turns the event loop. A
 * child's lines and exit come either from the process itself or from the test through handleLine()
 * and handleExit(). The Rig must outlive its delegate, which calls back into it.
 */
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QLocalSocket>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/launcher/Delegate.h"
#include "app/launcher/StatusItem.h"
#include "common/Identifiers.h"

namespace mistvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the main thread's queued work until done() holds (bounded, so a fault fails
// instead of hanging).
bool runUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The condition is asked before any event is handled, so one that already holds returns at
    // once and leaves the queue untouched.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The virtual device as the camera service publishes it: present or not, read or not.
// Its answers can be held back, as a camera service that is stopped or busy holds them.
struct Cameras final : CameraSystem {
    // Shared between the fake, which the delegate comes to own, and the test, which goes on
    // changing it. The two flags are atomic because a probe may read them on another thread.
    struct State {
        std::atomic<bool> present = true;
        std::atomic<bool> running = false;
        // The service's readers notice: `announce` makes the notice fd readable.
        std::vector<std::string> readers;
        // Non-blocking, so reading without a pending notice fails at once and does not stop the
        // main thread.
        int noticeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ~State() { close(noticeFd); }
        void announce(std::vector<std::string> names) {
            // The names are stored before the descriptor becomes readable, so whoever wakes up
            // finds the new list. Two announcements before one read add up in the counter and
            // reach the handler as one call with the later list.
            readers = std::move(names);
            const std::uint64_t one = 1;
            EXPECT_EQ(::write(noticeFd, &one, sizeof one), 8);
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        int waiting = 0;  // questions being held

        void hold(bool on) {
            std::lock_guard lock(mutex);
            held = on;
            // Wakes the questions being held, so that after hold(false) they answer at once and do
            // not sit out their time limit.
            changed.notify_all();
        }
        int held_back() {
            std::lock_guard lock(mutex);
            return waiting;
        }
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    ReadersHandler handler;

    void setReadersHandler(ReadersHandler h) override { handler = std::move(h); }
    int noticeFd() const override { return state->noticeFd; }
    void readNotices() override {
        std::uint64_t count = 0;
        // Reading an eventfd returns its count and sets it back to zero, so a notice is handled
        // once; the failed read when nothing is pending calls no handler.
        if (::read(state->noticeFd, &count, sizeof count) == 8 && handler) {
            handler(state->readers);
        }
    }

    // The one place that answers property questions; the size and the data call both go through it
    // and so cannot disagree for the same state. An unknown object or selector, or the device
    // while it is absent, gives unknownObject.
    std::vector<std::byte> read(cmio::ObjectId object, cmio::PropertyAddress a, cmio::Status& s) {
        {
            // Bounded, so that a caller that waits fails the test instead of hanging it.
            std::unique_lock lock(state->mutex);
            // Counted under the mutex, which wait_for() gives up while it sleeps. held_back() and
            // hold() can therefore get in while a question waits.
            ++state->waiting;
            state->changed.wait_for(lock, std::chrono::seconds(5), [this] { return !state->held; });
            --state->waiting;
        }
        std::vector<std::byte> out;
        auto put = [&out](const void* p, std::size_t n) {
            out.resize(n);
            if (n != 0) {  // an empty vector's data() may be null
                std::memcpy(out.data(), p, n);
            }
        };
        s = cmio::Status::ok;
        if (object == cmio::kSystemObject && a.selector == cmio::kHardwareDevices) {
            const cmio::ObjectId device = 2;
            // An absent device makes an empty list with status ok, not an error: the object space
            // is there, it just has no device in it.
            put(&device, state->present ? 4 : 0);
        } else if (object == 2 && state->present && a.selector == cmio::kDeviceUID) {
            put(ids::kDeviceUid.data(), ids::kDeviceUid.size());
        } else if (object == 2 && state->present && a.selector == cmio::kDeviceRunningSomewhere) {
            const std::uint32_t running = state->running ? 1 : 0;
            put(&running, 4);
        } else {
            s = cmio::Status::unknownObject;
        }
        return out;
    }
    cmio::Status propertyDataSize(cmio::ObjectId o, cmio::PropertyAddress a,
                                  std::uint32_t& size) override {
        cmio::Status s;
        size = std::uint32_t(read(o, a, s).size());
        return s;
    }
    cmio::Status propertyData(cmio::ObjectId o, cmio::PropertyAddress a, std::span<std::byte> out,
                              std::uint32_t& written) override {
        cmio::Status s;
        const auto d = read(o, a, s);
        // Copies no more than the caller's buffer takes and reports that length, with the status
        // unchanged if something was cut off.
        written = std::uint32_t(std::min(out.size(), d.size()));
        std::memcpy(out.data(), d.data(), written);
        return s;
    }
    std::unique_ptr<BufferQueue> copyBufferQueue(cmio::ObjectId, QueueAltered) override {
        return nullptr;
    }
    cmio::Status startStream(cmio::ObjectId, cmio::ObjectId) override {
        return cmio::Status::refused;
    }
    cmio::Status stopStream(cmio::ObjectId, cmio::ObjectId) override {
        return cmio::Status::refused;
    }
};

// What a test keeps in hand of a delegate built by makeDelegate(). The settings pointer refers to
// an object the delegate owns, so it may be used only while that delegate lives.
struct Rig {
    std::shared_ptr<Cameras::State> cameras;
    MemorySettingsStore* settings = nullptr;
    // The delegate reads this clock instead of the real one. Adding ten seconds to it ends a
    // waiting period without the test having to wait.
    std::shared_ptr<Delegate::Clock::time_point> now =
        std::make_shared<Delegate::Clock::time_point>(Delegate::Clock::now());
    std::vector<std::string> opened;  // files the delegate asked to open
};

// A delegate over fakes; `opened` is the stored first-run mark (absent: never set).
std::unique_ptr<Delegate> makeDelegate(Rig& rig, std::optional<bool> opened,
                                       std::vector<std::string> arguments = {},
                                       std::string executable = FAKE_VIDEO,
                                       const std::function<void(Delegate::Parts&)>& adjust = {}) {
    Delegate::Parts parts;
    parts.executable = std::move(executable);
    auto cameras = std::make_unique<Cameras>();
    // The shared state has to be taken here, before the fake itself is moved into the parts.
    rig.cameras = cameras->state;
    parts.cameras = std::move(cameras);
    auto settings = std::make_unique<MemorySettingsStore>();
    // An absent value leaves the key unwritten, which is a different input from a stored false;
    // the first-run test covers both.
    if (opened) {
        settings->writeBool("opened", *opened);
    }
    rig.settings = settings.get();
    parts.settings = std::move(settings);
    parts.now = [now = rig.now] { return *now; };
    parts.open = [&rig](const std::string& path) { rig.opened.push_back(path); };
    // Runs after the defaults are in place, so a test can replace any of the parts set above.
    if (adjust) {
        adjust(parts);
    }
    return std::make_unique<Delegate>(std::move(arguments), std::move(parts));
}

// The item as the delegate sets it: every look, and whether a tray shows it.
struct RecordingView final : StatusView {
    // The whole history and not just the latest look, so a test can also rule out a wrong state
    // that was shown only for a moment.
    std::vector<IconLook> looks;
    // Set to false to play a session where no tray displays the item.
    bool visible = true;
    void setLook(const IconLook& look) override { looks.push_back(look); }
    void showError(const std::string&) override {}
    bool shown() const override { return visible; }
};

class DelegateTest : public testing::Test {
  protected:
    // One application serves all tests of the suite. The platform has to be chosen before it is
    // constructed, and argc and argv are static because QApplication keeps referring to them.
    static void SetUpTestSuite() {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "test-launcher";
        static char* argv[] = {name, nullptr};
        static QApplication app(argc, argv);
    }
};

TEST_F(DelegateTest, FollowsTheVideoProcessAndEndsItAtTermination) {
    // With its window open the child stays although nothing reads the camera.
    Rig rig;
    auto made = makeDelegate(rig, true, {"--preview"}, MISTVANE_EXECUTABLE);
    Delegate& delegate = *made;
    delegate.start();
    ASSERT_TRUE(delegate.hasChild());
    // Set by the delegate at the start; the child's first line replaces it, which is what the wait
    // below looks for.
    EXPECT_EQ(delegate.status(), "カメラを確認中");
    ASSERT_TRUE(runUntil([&] { return delegate.status() != "カメラを確認中"; }));
    EXPECT_FALSE(delegate.active());

    const auto current = delegate.childId();
    const auto first = delegate.status();
    // Lines carry the id of the child they came from, so a late line of one that has ended cannot
    // change the state of its successor.
    delegate.handleLine(current + 1, "1仮想カメラ使用中");
    EXPECT_EQ(delegate.status(), first) << "line of another child taken";
    // The first character is the active flag and the rest is the status: "1" with text gives
    // active and that text, a bare "0" gives inactive and an empty status.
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
    EXPECT_FALSE(delegate.polling());
    // The child's end arrives through the event loop, so hasChild() may stay true for a while
    // after willTerminate().
    ASSERT_TRUE(runUntil([&] { return !delegate.hasChild(); }));
    EXPECT_EQ(delegate.status(), "待機中");
    // Neither a direct launch nor a poll may start anything once the delegate is quitting.
    delegate.launch(false);
    delegate.poll();
    EXPECT_FALSE(delegate.hasChild()) << "started a child while quitting";
}

TEST_F(DelegateTest, FailedStartOrFailedExitIsReported) {
    Rig rig;
    // With no first-run mark start() launches at once, so the failure shows without a reader. The
    // process cannot even be created, so there is no child, and the next try is put off by ten
    // seconds.
    auto missing = makeDelegate(rig, std::nullopt, {}, "/nonexistent/mistvane");
    missing->start();
    EXPECT_FALSE(missing->hasChild());
    EXPECT_EQ(missing->status(), "映像処理を開始できません");
    EXPECT_EQ(missing->retryAfter(), *rig.now + 10s);

    // /bin/false ignores the arguments and exits with status 1.
    auto failing = makeDelegate(rig, std::nullopt, {}, "/bin/false");
    failing->start();
    // Unlike the missing file, this one does start. The failure is known only when the exit with
    // status 1 comes through the event loop, and it ends in the same status line.
    ASSERT_TRUE(failing->hasChild());
    ASSERT_TRUE(runUntil([&] { return !failing->hasChild(); }));
    EXPECT_EQ(failing->status(), "映像処理を開始できません");
}

TEST_F(DelegateTest, FirstRunAndPreviewFlagOpenThePreviewAtOnce) {
    struct Case {
        std::optional<bool> opened;
        std::vector<std::string> arguments;
        bool child;
    };
    // A missing mark and a stored false both count as a first run. Once the mark is true, only the
    // flag opens the preview; other arguments do not.
    const Case cases[] = {
        {std::nullopt, {}, true},
        {false, {}, true},
        {true, {"--preview"}, true},
        {true, {"--sample-camera"}, false},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto d = makeDelegate(rig, c.opened, c.arguments);
        d->start();
        EXPECT_TRUE(d->polling());
        ASSERT_EQ(d->hasChild(), c.child) << c.arguments.size();
        // Starting leaves the mark set in each of these cases, so the next start is no longer a
        // first run.
        EXPECT_EQ(rig.settings->readBool("opened"), true);
        if (c.child) {
            EXPECT_EQ(d->childArguments(), (std::vector<std::string>{"--video", "--preview"}));
        } else {
            EXPECT_EQ(d->status(), "待機中");
        }
        d->willTerminate();
    }
}

TEST_F(DelegateTest, PollStartsTheVideoProcessForAReader) {
    Rig rig;
    auto d = makeDelegate(rig, true, {"--sample-camera"});
    d->start();
    rig.cameras->present = false;
    d->poll();
    EXPECT_EQ(d->status(), "Mistvane カメラの準備待ち");
    EXPECT_FALSE(d->cameraID());

    rig.cameras->present = true;
    d->poll();
    EXPECT_EQ(d->status(), "待機中");
    // 2 is the id under which the fake lists its device.
    EXPECT_EQ(d->cameraID(), 2u);
    EXPECT_FALSE(d->hasChild());

    // Something reading the device is what makes a poll start the child, and the launcher's own
    // --sample-camera is handed on to it.
    rig.cameras->running = true;
    d->poll();
    ASSERT_TRUE(d->hasChild());
    EXPECT_EQ(d->childArguments(), (std::vector<std::string>{"--video", "--sample-camera"}));
    EXPECT_EQ(d->status(), "カメラを確認中");

    // A failure exit: ten seconds without a start, whatever the reader does.
    d->handleExit(d->childId(), 1);
    EXPECT_EQ(d->status(), "映像処理を開始できません");
    *rig.now += 5s;
    d->poll();
    EXPECT_FALSE(d->hasChild()) << "started inside the waiting period";
    *rig.now += 5s;
    // Now exactly ten seconds have passed since the failure: the end of the waiting period itself
    // already allows a start.
    d->poll();
    EXPECT_TRUE(d->hasChild());
    d->willTerminate();
}

// The service's notice of a first reader starts the video process there and then, without
// waiting for the next poll; the readers' names join the status line.
TEST_F(DelegateTest, AReadersNoticeStartsTheVideoProcessAtOnceAndNamesThem) {
    Rig rig;
    auto d = makeDelegate(rig, true, {"--sample-camera"});
    d->start();  // one poll: present, nobody reads
    ASSERT_FALSE(d->hasChild());
    EXPECT_EQ(d->menu().front().title, "Ready");

    // A notice with no name yet still wakes the launcher.
    rig.cameras->announce({"obs"});
    ASSERT_TRUE(runUntil([&] { return !d->readers().empty(); }));
    // Names alone start nothing. The notice makes the delegate look, and what it finds is a device
    // that is not running.
    EXPECT_FALSE(d->hasChild()) << "started while nothing runs";
    rig.cameras->running = true;
    rig.cameras->announce({});
    ASSERT_TRUE(runUntil([&] { return d->readers().empty(); }));
    // No poll() was called in between and the list of names is empty, so the start comes from the
    // notice together with the running device.
    EXPECT_TRUE(d->hasChild()) << "the notice did not start the video process";
    // The child's first status line comes first, however late a busy machine delivers it.
    ASSERT_TRUE(runUntil([&] { return d->status() == "待機中"; })) << d->status();
    rig.cameras->announce({"Chromium"});
    ASSERT_TRUE(runUntil([&] { return !d->readers().empty(); }));
    EXPECT_EQ(d->readers(), std::vector<std::string>{"Chromium"});
    // The title is the status in the menu's language, then a dash and the names joined by commas.
    // Without names the dash goes too.
    EXPECT_EQ(d->menu().front().title, "Ready — Chromium");

    // More readers, then none (the service went away or everyone left).
    rig.cameras->announce({"Chromium", "obs"});
    ASSERT_TRUE(runUntil([&] { return d->readers().size() == 2; }));
    EXPECT_EQ(d->menu().front().title, "Ready — Chromium, obs");
    rig.cameras->announce({});
    ASSERT_TRUE(runUntil([&] { return d->readers().empty(); }));
    EXPECT_EQ(d->menu().front().title, "Ready");
    d->willTerminate();
}

TEST_F(DelegateTest, ExitRulesDecideTheWait) {
    struct Case {
        // The line as a child would send it, flag digit first.
        const char* last;
        int exit;
        const char* status;
        // Whether the next poll holds back although the device is still being read.
        bool waits;
    };
    // A non-zero exit always gives the start failure and a wait, whatever the last line said, as
    // the row with exit 9 shows. After exit 0 the last line decides: some errors are kept as the
    // status and make the delegate wait, while the others fall back to idle and allow a start at
    // once.
    const Case cases[] = {
        {"0カメラを開けません", 0, "待機中", false},
        {"1仮想カメラ使用中", 0, "待機中", false},
        {"0video グループかデバイスの権限でカメラを許可してください", 0,
         "video グループかデバイスの権限でカメラを許可してください", true},
        // Waiting for the camera device is no lasting error.
        {"0Mistvane カメラの準備待ち", 0, "待機中", false},
        {"0カメラが見つかりません", 0, "カメラが見つかりません", true},
        {"0カメラを開始できません", 0, "カメラを開始できません", true},
        {"1仮想カメラ使用中", 1, "映像処理を開始できません", true},
        {"0待機中", 9, "映像処理を開始できません", true},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto d = makeDelegate(rig, true);
        d->start();
        rig.cameras->running = true;
        d->poll();
        ASSERT_TRUE(d->hasChild());
        d->handleLine(d->childId(), c.last);
        EXPECT_EQ(d->active(), c.last[0] == '1');
        d->handleExit(d->childId(), c.exit);
        EXPECT_FALSE(d->active());
        EXPECT_EQ(d->status(), c.status) << c.last;
        d->poll();
        // The device still counts as running, so this poll starts a new child unless the exit
        // began a waiting period.
        EXPECT_EQ(d->hasChild(), !c.waits) << c.last;
        *rig.now += 10s;
        d->poll();
        // Holds for both kinds of row: those that waited start now, and the others still have the
        // child from the poll before.
        EXPECT_TRUE(d->hasChild()) << c.last;
        d->willTerminate();
    }
}

TEST_F(DelegateTest, PreviewGoesToTheChildOrWaitsForItsExit) {
    Rig rig;
    auto d = makeDelegate(rig, true);
    d->start();
    rig.cameras->running = true;
    d->poll();
    ASSERT_TRUE(d->hasChild());
    const auto first = d->childId();
    d->show();
    // The running child reports the preview itself, which shows that the request reached it; the
    // unchanged id shows that no other child was started for it.
    ASSERT_TRUE(runUntil([&] { return d->status() == "プレビュー中"; }));
    EXPECT_EQ(d->childId(), first) << "a second child for a preview";
    d->willTerminate();

    // /bin/true ends at once: a preview asked after its end, before the exit is handled,
    // starts a new child with its window, even inside a waiting period.
    Rig quick;
    auto q = makeDelegate(quick, true, {}, "/bin/true");
    q->start();
    quick.cameras->running = true;
    q->poll();
    ASSERT_TRUE(q->hasChild());
    // Given by hand, since /bin/true prints nothing. With this as the last line even an exit with
    // 0 begins a waiting period.
    q->handleLine(q->childId(), "0カメラを開始できません");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Sleeps without turning the event loop on purpose of the check: the process has ended, but
    // the delegate has not handled its exit yet. Using runUntil() here would handle it and lose
    // that moment.
    while (q->childRunning() && std::chrono::steady_clock::now() < deadline) {
        ::usleep(1000);
    }
    ASSERT_FALSE(q->childRunning());
    const auto gone = q->childId();
    // The ended process cannot take the request any more, so it is remembered and carried out when
    // the exit is handled.
    q->launch(true);
    EXPECT_TRUE(q->pendingPreview());
    // Set back to false so that the check below can tell whether the start with a preview writes
    // the mark again.
    quick.settings->writeBool("opened", false);
    ASSERT_TRUE(runUntil([&] { return q->childId() != gone && q->hasChild(); }));
    EXPECT_FALSE(q->pendingPreview());
    EXPECT_EQ(q->childArguments(), (std::vector<std::string>{"--video", "--preview"}));
    EXPECT_EQ(quick.settings->readBool("opened"), true);
    // The clock has not moved, so a retry time still ahead proves that the preview was started
    // inside the waiting period.
    EXPECT_GT(q->retryAfter(), *quick.now);
    q->willTerminate();
}

TEST_F(DelegateTest, MenuActionsLoginItemAndPrivacy) {
    char pattern[] = "/tmp/mistvane-delegate-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    for (const bool japanese : {false, true}) {
        Rig rig;
        Delegate::Parts parts;
        parts.executable = FAKE_VIDEO;
        parts.cameras = std::make_unique<Cameras>();
        parts.settings = std::make_unique<MemorySettingsStore>();
        parts.login = std::make_unique<LoginItem>(root / "autostart", "/usr/bin/mistvane");
        parts.open = [&rig](const std::string& path) { rig.opened.push_back(path); };
        parts.dataFolder = root / "share";
        parts.japanese = japanese;
        Delegate d({}, std::move(parts));

        // Neither notice exists yet in this round, so the request must open nothing.
        d.openPrivacy();
        EXPECT_TRUE(rig.opened.empty()) << "opened a notice that does not exist";
        fs::create_directories(root / "share");
        std::ofstream(root / "share/Privacy.txt") << "ja";
        std::ofstream(root / "share/Privacy-en.txt") << "en";
        d.openPrivacy();
        ASSERT_EQ(rig.opened.size(), 1u);
        // Privacy.txt is the Japanese notice and Privacy-en.txt serves otherwise. Both are on disk
        // here, so the language alone decides.
        EXPECT_EQ(rig.opened[0],
                  (root / (japanese ? "share/Privacy.txt" : "share/Privacy-en.txt")).string());
        // Removed again so that the second round also begins without any notice.
        fs::remove_all(root / "share");

        // Entry 3 is the login item only while the camera set-up entry stands before it. That
        // holds here because the delegate was never started and has found no device.
        EXPECT_FALSE(d.menu()[3].checked);
        d.choose(MenuAction::toggleLogin);
        EXPECT_TRUE(fs::exists(root / "autostart/mistvane.desktop"));
        EXPECT_TRUE(d.menu()[3].checked) << "login item not checked once enabled";
        // The second toggle deletes the desktop file again, which also lets the next language
        // start from an unchecked entry.
        d.choose(MenuAction::toggleLogin);
        EXPECT_FALSE(fs::exists(root / "autostart/mistvane.desktop"));
    }
    fs::remove_all(root);
}

// The real status item under the offscreen platform: built at start, its menu rebuilt from
// the state each time it opens, and the real one-second timer starting the video process
// once a reader shows up.
TEST_F(DelegateTest, StatusItemAndTimerOnTheRealPlatform) {
    Rig rig;
    Delegate::Parts parts;
    parts.executable = FAKE_VIDEO;
    auto cameras = std::make_unique<Cameras>();
    rig.cameras = cameras->state;
    rig.cameras->present = false;
    parts.cameras = std::move(cameras);
    auto settings = std::make_unique<MemorySettingsStore>();
    settings->writeBool("opened", true);
    parts.settings = std::move(settings);
    StatusItem* item = nullptr;
    // The delegate passes itself to this factory and owns the result, so the callbacks may keep a
    // reference to it. The raw pointer gives the test a way to the same item.
    parts.item = [&item](Delegate& d) -> std::unique_ptr<StatusView> {
        auto made = std::make_unique<StatusItem>([&d] { return d.menu(); },
                                                 [&d](MenuAction a) { d.choose(a); });
        item = made.get();
        return made;
    };
    Delegate d({}, std::move(parts));
    d.start();
    ASSERT_NE(item, nullptr);
    ASSERT_NE(item->tray(), nullptr);
    EXPECT_FALSE(item->tray()->icon().isNull());
    EXPECT_FALSE(StatusItem::picture("video.fill").pixmap(22, 22).isNull()) << "icon not drawn";
    // The tooltip shows the status the first poll decided, as the menu does.
    EXPECT_EQ(item->tray()->toolTip().toStdString(),
              "Mistvane ・ Waiting for the Mistvane camera\nChoose Mistvane in your meeting app");

    auto texts = [&] {
        // The menu is never really opened here, so the signal is sent by hand to have it rebuilt.
        // Actions fetched before a call of texts() should not be used after it.
        emit item->menu().aboutToShow();
        std::vector<std::string> out;
        for (QAction* a : item->menu().actions()) {
            out.push_back(a->isSeparator() ? "---" : a->text().toStdString());
        }
        return out;
    };
    EXPECT_EQ(texts(), (std::vector<std::string>{"Waiting for the Mistvane camera", "Open Preview",
                                                 "Set Up Camera Device", "Open at Login", "Privacy",
                                                 "---", "Quit Mistvane"}));
    const auto actions = item->menu().actions();
    // The first line only shows the status and cannot be chosen.
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_EQ(actions[1]->shortcut().toString().toStdString(), "Ctrl+P");
    EXPECT_EQ(actions[6]->shortcut().toString().toStdString(), "Ctrl+Q");

    rig.cameras->present = true;
    rig.cameras->running = true;
    // The test calls no poll() and sends no notice, so only the delegate's own timer can find the
    // reader.
    ASSERT_TRUE(runUntil([&] { return d.hasChild(); })) << "the timer never started the child";
    EXPECT_EQ(d.childArguments(), std::vector<std::string>{"--video"});
    ASSERT_TRUE(runUntil([&] { return d.status() == "待機中"; }));
    // Seven lines with the separator before, six now that the set-up entry is gone.
    EXPECT_EQ(texts().size(), 6u) << "Set Up Camera Device still shown once the device is found";

    // Choosing "Open Preview" reaches the child through the queued menu action.
    item->menu().actions()[1]->trigger();
    ASSERT_TRUE(runUntil([&] { return d.status() == "プレビュー中"; }));
    // A preview counts as active even when the request came from the menu and not from a reader.
    EXPECT_TRUE(d.active());
    EXPECT_EQ(item->tray()->toolTip().toStdString(),
              "Mistvane ・ Previewing\nChoose Mistvane in your meeting app");
    d.willTerminate();
}

}  // namespace
}  // namespace mistvane

namespace mistvane {
namespace {

// Two delegates share one socket path in a fresh folder. The first to start answers on it; the
// second finds it taken, passes its request on and quits without doing anything else.
TEST_F(DelegateTest, ALaterStartAsksTheRunningLauncherForThePreview) {
    char pattern[] = "/tmp/mistvane-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string socket = std::string(pattern) + "/launcher.sock";
    auto make = [&](Rig& rig) {
        Delegate::Parts parts;
        parts.executable = FAKE_VIDEO;
        auto cameras = std::make_unique<Cameras>();
        rig.cameras = cameras->state;
        parts.cameras = std::move(cameras);
        auto settings = std::make_unique<MemorySettingsStore>();
        settings->writeBool("opened", true);
        rig.settings = settings.get();
        parts.settings = std::move(settings);
        parts.instanceSocket = socket;
        return std::make_unique<Delegate>(std::vector<std::string>{}, std::move(parts));
    };
    Rig firstRig;
    Rig secondRig;
    auto first = make(firstRig);
    first->start();
    // The mark is set and nobody reads the camera, so a child seen later can only come from a
    // request over the socket.
    ASSERT_FALSE(first->hasChild());
    // Anything but the one request is ignored.
    for (const char* junk : {"PREVIEW\n", " preview\n", "previewpreviewpreview"}) {
        QLocalSocket peer;
        peer.connectToServer(QString::fromStdString(socket));
        ASSERT_TRUE(peer.waitForConnected(1000));
        peer.write(junk);
        peer.flush();
        const auto until = std::chrono::steady_clock::now() + 200ms;
        // Used only as a pause that keeps the event loop turning for 200 ms, so the launcher has
        // time to read the junk; the result does not matter.
        runUntil([&] { return std::chrono::steady_clock::now() > until; });
        EXPECT_FALSE(first->hasChild()) << junk;
    }
    auto second = make(secondRig);
    second->start();
    EXPECT_TRUE(second->quitting());
    EXPECT_FALSE(second->polling());
    EXPECT_FALSE(second->hasChild());
    ASSERT_TRUE(runUntil([&] { return first->hasChild(); }))
        << "the running launcher was not asked";
    EXPECT_EQ(first->childArguments(), (std::vector<std::string>{"--video", "--preview"}));
    first->willTerminate();
    // The launcher goes before the folder that holds its socket is removed.
    first.reset();
    std::filesystem::remove_all(pattern);
}

// Builds a delegate whose item is a RecordingView. The pointer is filled when the delegate calls
// the factory and belongs to the delegate, so it is good only while that lives; the tests check it
// after start().
std::unique_ptr<Delegate> withView(Rig& rig, std::optional<bool> opened, RecordingView*& view,
                                   const std::function<void(Delegate::Parts&)>& more = {}) {
    return makeDelegate(rig, opened, {}, FAKE_VIDEO, [&view, &more](Delegate::Parts& parts) {
        parts.item = [&view](Delegate&) -> std::unique_ptr<StatusView> {
            auto made = std::make_unique<RecordingView>();
            view = made.get();
            return made;
        };
        if (more) {
            more(parts);
        }
    });
}

// The tooltip says what the menu's first line says, refreshed once a status is decided:
// after a poll, a start, a line and an exit (not the ended child's last status).
TEST_F(DelegateTest, TheTooltipFollowsTheDecidedStatus) {
    Rig rig;
    RecordingView* view = nullptr;
    auto d = withView(rig, true, view);
    d->start();
    ASSERT_NE(view, nullptr);
    auto tooltipLine = [&] {
        // Only the first line follows the status, so the tip is cut at the line break. There must
        // have been at least one look, since back() of an empty vector is undefined.
        const std::string& tip = view->looks.back().toolTip;
        return tip.substr(0, tip.find('\n'));
    };
    EXPECT_EQ(tooltipLine(), "Mistvane ・ Ready");
    rig.cameras->present = false;
    d->poll();
    EXPECT_EQ(tooltipLine(), "Mistvane ・ " + d->menu()[0].title);
    EXPECT_EQ(d->menu()[0].title, "Waiting for the Mistvane camera");

    rig.cameras->present = true;
    rig.cameras->running = true;
    d->poll();
    ASSERT_TRUE(d->hasChild());
    EXPECT_EQ(tooltipLine(), "Mistvane ・ Checking camera");
    d->handleLine(d->childId(), "1仮想カメラ使用中");
    EXPECT_EQ(tooltipLine(), "Mistvane ・ Virtual camera in use");
    EXPECT_EQ(view->looks.back().icon, "video.fill");
    d->handleExit(d->childId(), 1);
    EXPECT_EQ(tooltipLine(), "Mistvane ・ Could not start video processing");
    EXPECT_EQ(view->looks.back().icon, "video.slash");
    // Goes through every look so far: a refresh made between changing the icon and deciding the
    // new status would show up here, even if a correct one followed at once.
    for (const auto& look : view->looks) {
        EXPECT_FALSE(look.icon == "video.slash" &&
                     look.toolTip.starts_with("Mistvane ・ Virtual camera in use"))
            << "a stopped camera shown as in use";
    }
    d->willTerminate();
}

// A poll asks the object space off the main thread: a service that keeps its answer does not
// hold up the main thread, and a second poll meanwhile asks nothing more.
TEST_F(DelegateTest, APollNeverWaitsForTheCameraService) {
    Rig rig;
    auto d = makeDelegate(rig, true, {}, FAKE_VIDEO,
                          [](Delegate::Parts& parts) { parts.probeOffMainThread = true; });
    // Held before start(), because the start already polls.
    rig.cameras->hold(true);
    rig.cameras->present = false;
    d->start();  // polls once
    d->poll();
    // Still held: had the poll waited, the fake would have given up and answered by now.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Gives the probing thread time to reach the fake. No event is handled in this loop, so the
    // delegate cannot react to anything meanwhile.
    while (rig.cameras->held_back() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // One question is waiting although two polls were made, so the second did not ask again while
    // the first was unanswered.
    EXPECT_EQ(rig.cameras->held_back(), 1);
    EXPECT_EQ(d->status(), "待機中");
    rig.cameras->hold(false);
    // The answer comes back through the event loop, and only then does the status change to say
    // that the device is absent.
    ASSERT_TRUE(runUntil([&] { return d->status() == "Mistvane カメラの準備待ち"; }));
    rig.cameras->present = true;
    rig.cameras->running = true;
    d->poll();
    ASSERT_TRUE(runUntil([&] { return d->hasChild(); }));
    EXPECT_EQ(d->cameraID(), 2u);
    d->willTerminate();
}

// A first run starts the child at once; the device is still looked up while it runs, so the
// menu does not offer to set up a camera that works.
TEST_F(DelegateTest, TheDeviceIsLookedUpWhileAChildRuns) {
    Rig rig;
    auto d = makeDelegate(rig, std::nullopt);
    d->start();
    ASSERT_TRUE(d->hasChild());
    // The first run launches the child without looking for the device, so the id is still unknown
    // until the next poll.
    EXPECT_FALSE(d->cameraID());
    d->poll();
    EXPECT_EQ(d->cameraID(), 2u);
    EXPECT_TRUE(d->hasChild());
    EXPECT_EQ(d->status(), "カメラを確認中") << "the poll overrode the child's status";
    for (const auto& entry : d->menu()) {
        // With the device found, the entry for setting it up has to be gone, whatever its position
        // in the menu.
        EXPECT_NE(entry.action, MenuAction::activateCamera) << entry.title;
    }
    d->willTerminate();
}

// The activation as the system answers it: the service starts, v4l2loopback is missing.
struct NoLoopback final : ActivationSystem {
    std::optional<std::string> serviceExecutable() override { return "/b/mistvane-camera"; }
    bool provideService(const std::string&, std::string&) override { return true; }
    Loopback loopback() override { return Loopback::notInstalled; }
    std::string addDeviceCommand() override { return {}; }
    bool canLoadAtBoot() override { return false; }
    void loadModule(bool, std::function<void(LoadResult, int)>) override {}
    void later(std::function<void()> work) override {
        // Queued on the application's event loop, so the work runs in a later turn and the tests
        // have to process events before they can see its effect.
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work),
                                  Qt::QueuedConnection);
    }
};
struct CountedAlerts final : ActivationAlerts {
    // Shared, because the activation takes ownership of the alerts while the test still needs the
    // count.
    std::shared_ptr<int> shown = std::make_shared<int>(0);
    void show(Kind, const std::string&) override { ++*shown; }
    LoadChoice askToLoad(const std::string&, bool) override {
        ++*shown;
        return LoadChoice::close;
    }
};

// Without v4l2loopback the PipeWire camera may still serve every app: then a menu line and
// one notification, no modal alert; the alert only when no device appears at all.
TEST_F(DelegateTest, AMissingLoopbackDeviceIsAlertedOnlyWhenNoAppCouldReadTheCamera) {
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present ? "PipeWire camera works" : "no device at all");
        Rig rig;
        std::vector<Notice> notices;
        auto alerts = std::make_unique<CountedAlerts>();
        // Taken before the alerts object is moved into the activation.
        const auto shown = alerts->shown;
        auto d = makeDelegate(rig, true, {}, FAKE_VIDEO, [&](Delegate::Parts& parts) {
            parts.activation = std::make_unique<CameraActivation>(std::make_unique<NoLoopback>(),
                                                                  std::move(alerts));
            parts.notify = [&notices](const Notice& n) { notices.push_back(n); };
        });
        rig.cameras->present = present;
        d->start();
        ASSERT_TRUE(runUntil([&] {
            return !d->menu().empty() && d->polling();  // the activation's turn has run
        }));
        QCoreApplication::processEvents();
        // The delegate's clock stands still during these polls, so the grace cannot run out
        // however slow the machine is.
        for (int i = 0; i < 3; ++i) {
            d->poll();
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(*shown, 0) << "alerted within the grace";
        if (present) {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_NE(notices[0].body.find("PipeWire"), std::string::npos);
            EXPECT_TRUE(d->loopbackMissing());
            const auto menu = d->menu();
            ASSERT_GT(menu.size(), 2u);
            // The entry stays although the camera device was found, with wording for the missing
            // loopback device; choosing it asks for the activation as usual.
            EXPECT_EQ(menu[2].title, "Some apps cannot see the camera (v4l2loopback)…");
            EXPECT_EQ(menu[2].action, MenuAction::activateCamera);
        } else {
            EXPECT_TRUE(notices.empty());
        }
        *rig.now += 6s;
        // Six seconds on, the grace is over. Polling more than once here, and again below, shows
        // that neither the alert nor the notification is repeated.
        d->poll();
        d->poll();
        if (present) {
            QCoreApplication::processEvents();
            EXPECT_EQ(*shown, 0);
            EXPECT_EQ(notices.size(), 1u) << "said more than once";
        } else {
            EXPECT_TRUE(runUntil([&] { return *shown == 1; }));
            d->poll();
            QCoreApplication::processEvents();
            EXPECT_EQ(*shown, 1) << "alerted more than once";
        }
        d->willTerminate();
    }
}

// With no tray host the preview window stands in for the item, and a notification says
// where the app is; with a host nothing of that happens.
TEST_F(DelegateTest, WithoutATrayThePreviewStandsIn) {
    Rig rig;
    RecordingView* view = nullptr;
    std::vector<Notice> notices;
    auto d = withView(rig, true, view, [&](Delegate::Parts& parts) {
        // Real time, unlike the retry clock of the Rig, so it is kept short for the second half of
        // the test, which waits for it to pass.
        parts.trayGrace = std::chrono::milliseconds(50);
        parts.notify = [&notices](const Notice& n) { notices.push_back(n); };
    });
    d->start();
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(d->hasChild());
    EXPECT_FALSE(d->trayFallback()) << "visible item taken for none";
    d->willTerminate();

    Rig bare;
    RecordingView* none = nullptr;
    // Built without withView(), because the view has to be invisible from the moment the factory
    // returns it.
    auto f = makeDelegate(bare, true, {}, FAKE_VIDEO, [&](Delegate::Parts& parts) {
        parts.trayGrace = std::chrono::milliseconds(50);
        parts.notify = [&notices](const Notice& n) { notices.push_back(n); };
        parts.item = [&none](Delegate&) -> std::unique_ptr<StatusView> {
            auto made = std::make_unique<RecordingView>();
            made->visible = false;
            none = made.get();
            return made;
        };
    });
    f->start();
    // A tray may still appear within the grace, so nothing is opened right after the start.
    EXPECT_FALSE(f->hasChild());
    ASSERT_TRUE(runUntil([&] { return f->trayFallback(); }));
    ASSERT_TRUE(f->hasChild());
    EXPECT_EQ(f->childArguments(), (std::vector<std::string>{"--video", "--preview"}));
    // Both delegates write to the same list, so a single entry also shows that the one with a
    // visible item sent none.
    ASSERT_EQ(notices.size(), 1u);
    // Without a tray menu there is no Quit entry to choose, so the text has to name the key.
    EXPECT_NE(notices[0].body.find("Ctrl+Q"), std::string::npos) << notices[0].body;
    f->willTerminate();
}

}  // namespace
}  // namespace mistvane
