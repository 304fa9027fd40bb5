/*
 * Checks the camera activation with scripted fakes, the loopback probe against a made-up sysfs
 * tree, and the direct service start with a real shell script. An activation test fills a World,
 * builds the object with make(), asks for activation and then runs turn(), because the request
 * only queues its work. A module load stays open until the test itself calls pendingLoad with a
 * result. Both fakes hold a plain reference to the World, so it has to be declared before the
 * activation and outlive it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/launcher/CameraActivation.h"
#include "app/launcher/LinuxActivation.h"
#include "app/launcher/LoopbackProbe.h"

namespace mistvane {
namespace {

namespace fs = std::filesystem;

// Holds both what a test scripts and what the activation did with it. The defaults describe a
// machine with nothing to complain about, so a test sets only the fields its case is about.
struct World {
    std::optional<std::string> executable = "/b/mistvane-camera";
    bool serviceWorks = true;
    std::vector<Loopback> loopback = {Loopback::present};  // one per look, the last repeats
    // Empty until loadModule() is called, so testing it for a target shows whether a load was
    // asked for.
    std::function<void(LoadResult, int)> pendingLoad;
    int serviceCalls = 0;
    int loads = 0;
    bool acceptLoad = true;
    bool atBootOffered = true;        // the installed helper is there
    bool chooseBoot = false;          // the user ticks "at every start-up"
    std::vector<bool> loadedAtBoot;   // per load
    std::vector<bool> offers;         // per approval alert: whether the boot choice was offered
    std::vector<std::string> alerts;  // kind, then ": " and the informative text
    std::vector<std::function<void()>> queued;
    // Runs what was left for a later turn of the event loop.
    void turn() {
        // The queue is taken out before it runs: work that calls later() again then lands in the
        // fresh vector for the next turn, and does not grow the one being walked.
        auto work = std::move(queued);
        // A moved-from vector has no specified content, so it is emptied explicitly.
        queued.clear();
        for (auto& f : work) {
            f();
        }
    }
};

struct FakeSystem final : ActivationSystem {
    World& w;
    explicit FakeSystem(World& world) : w(world) {}
    std::optional<std::string> serviceExecutable() override { return w.executable; }
    bool provideService(const std::string&, std::string& error) override {
        ++w.serviceCalls;
        // Set on success as well, so an activation that judged by the text and not by the return
        // value would alert in the "all there" case.
        error = "no session";
        return w.serviceWorks;
    }
    Loopback loopback() override {
        // With {loadable, present} the first look gives loadable and later ones give present. The
        // list must hold at least one entry, since front() of an empty vector is undefined.
        const auto state = w.loopback.front();
        if (w.loopback.size() > 1) {
            w.loopback.erase(w.loopback.begin());
        }
        return state;
    }
    std::string addDeviceCommand() override { return "sudo v4l2loopback-ctl add -n Mistvane -x 1"; }
    bool canLoadAtBoot() override { return w.atBootOffered; }
    void loadModule(bool atBoot, std::function<void(LoadResult, int)> done) override {
        ++w.loads;
        w.loadedAtBoot.push_back(atBoot);
        // Kept and not called, so the request stays in progress until the test decides how the
        // load ended.
        w.pendingLoad = std::move(done);
    }
    void later(std::function<void()> work) override { w.queued.push_back(std::move(work)); }
};

struct FakeAlerts final : ActivationAlerts {
    World& w;
    explicit FakeAlerts(World& world) : w(world) {}
    void show(Kind kind, const std::string& text) override {
        // Looked up by the enumerator's number, so the order of these names has to match the order
        // of Kind.
        static const char* names[] = {"location", "approval", "restart", "failure"};
        w.alerts.push_back(std::string(names[static_cast<int>(kind)]) + ": " + text);
    }
    LoadChoice askToLoad(const std::string& text, bool offerBoot) override {
        // Recorded under the same prefix that show() would use, so kinds() lists the question
        // among the alerts in the order they came.
        w.alerts.push_back("approval: " + text);
        w.offers.push_back(offerBoot);
        if (!w.acceptLoad) {
            return LoadChoice::close;
        }
        // The boot choice counts only when it was offered: a scripted tick with offerBoot false
        // still gives a plain load.
        return offerBoot && w.chooseBoot ? LoadChoice::loadAtBoot : LoadChoice::load;
    }
};

// The activation owns both fakes, and they die with it; what they recorded stays behind in the
// World and can be checked afterwards.
std::unique_ptr<CameraActivation> make(World& w) {
    return std::make_unique<CameraActivation>(std::make_unique<FakeSystem>(w),
                                              std::make_unique<FakeAlerts>(w));
}

// Cuts each record at its first colon, so "failure: some text" becomes "failure" and the tests do
// not depend on the wording.
std::vector<std::string> kinds(const World& w) {
    std::vector<std::string> out;
    for (const auto& a : w.alerts) {
        out.push_back(a.substr(0, a.find(':')));
    }
    return out;
}

TEST(CameraActivation, OutcomePerCameraState) {
    struct Case {
        const char* name;
        std::optional<std::string> executable;
        bool serviceWorks;
        Loopback loopback;
        std::vector<std::string> alerts;
        bool asksToLoad;
    };
    const std::vector<Case> cases = {
        {"all there", "/b/c", true, Loopback::present, {}, false},
        {"no service beside the app", std::nullopt, true, Loopback::present, {"location"}, false},
        {"service cannot start", "/b/c", false, Loopback::present, {"failure"}, false},
        {"module to load", "/b/c", true, Loopback::loadable, {"approval"}, true},
        {"module loaded without our device",
         "/b/c",
         true,
         Loopback::loadedWithout,
         {"failure"},
         false},
        {"module for the next boot", "/b/c", true, Loopback::afterRestart, {"restart"}, false},
        {"no module", "/b/c", true, Loopback::notInstalled, {"failure"}, false},
    };
    for (const auto& c : cases) {
        World w;
        w.executable = c.executable;
        w.serviceWorks = c.serviceWorks;
        w.loopback = {c.loopback};
        auto activation = make(w);
        activation->activate();
        // Nothing may have been asked of the system before turn(): activate() itself only queues
        // the request.
        EXPECT_EQ(w.serviceCalls, 0) << c.name << ": the request must not block the caller";
        w.turn();
        EXPECT_EQ(kinds(w), c.alerts) << c.name;
        EXPECT_EQ(w.loads, c.asksToLoad ? 1 : 0) << c.name;
        // In the loadable case nobody calls pendingLoad, so the accepted load is still open here
        // and the request with it. In the other cases the request has ended with the turn.
        EXPECT_EQ(activation->requestInProgress(), c.asksToLoad) << c.name;
        // Without an executable there is nothing to start, so the activation must alert before it
        // gets to provideService().
        EXPECT_EQ(w.serviceCalls, c.executable ? 1 : 0)
            << c.name << ": service asked without a place";
    }
}

// At start a missing v4l2loopback device is kept for the launcher to judge (the PipeWire
// camera may serve every app); what leaves no camera at all is still alerted at once.
TEST(CameraActivation, AtStartAMissingDeviceIsKeptInsteadOfAlerted) {
    struct Case {
        const char* name;
        bool serviceWorks;
        Loopback loopback;
        std::vector<std::string> alerts;  // at start
        std::optional<Loopback> missing;
        std::vector<std::string> explained;  // once the launcher asks for the alert
    };
    const std::vector<Case> cases = {
        {"all there", true, Loopback::present, {}, std::nullopt, {}},
        {"no module", true, Loopback::notInstalled, {}, Loopback::notInstalled, {"failure"}},
        {"module to load", true, Loopback::loadable, {}, Loopback::loadable, {"approval"}},
        {"next boot", true, Loopback::afterRestart, {}, Loopback::afterRestart, {"restart"}},
        {"service cannot start",
         false,
         Loopback::notInstalled,
         {"failure"},
         std::nullopt,
         {"failure"}},
    };
    for (const auto& c : cases) {
        World w;
        w.serviceWorks = c.serviceWorks;
        w.loopback = {c.loopback};
        // Declining ends the request within the turn. An accepted load would stay open, and the
        // activate() further down would then be ignored.
        w.acceptLoad = false;
        auto activation = make(w);
        activation->activateAtStart();
        w.turn();
        EXPECT_EQ(kinds(w), c.alerts) << c.name;
        EXPECT_FALSE(activation->requestInProgress()) << c.name;
        EXPECT_EQ(activation->missingLoopback(), c.missing) << c.name;
        // When the service could not start, that failure was alerted at once and no device state
        // is kept, so there is nothing left to explain.
        if (c.missing) {
            activation->explainMissing();
            EXPECT_EQ(kinds(w), c.explained) << c.name;
            // The menu's request alerts as always.
            w.alerts.clear();
            activation->activate();
            w.turn();
            EXPECT_EQ(kinds(w), c.explained) << c.name;
        }
    }
    // A module loaded since start counts at the next look.
    World w;
    // One entry per look: the start takes the first, the first recheck the second and finds the
    // device still missing, the second recheck the third, which clears the kept state.
    w.loopback = {Loopback::notInstalled, Loopback::notInstalled, Loopback::present};
    auto activation = make(w);
    activation->activateAtStart();
    w.turn();
    activation->recheckLoopback();
    EXPECT_EQ(activation->missingLoopback(), Loopback::notInstalled);
    activation->recheckLoopback();
    EXPECT_EQ(activation->missingLoopback(), std::nullopt);
    EXPECT_TRUE(w.alerts.empty());
}

TEST(CameraActivation, OneRequestAtATimeAndTheLoadDecides) {
    struct Case {
        const char* name;
        LoadResult result;
        Loopback afterLoad;
        std::vector<std::string> alerts;  // after the approval alert
    };
    const std::vector<Case> cases = {
        {"loaded", LoadResult::loaded, Loopback::present, {}},
        {"loaded, still no device", LoadResult::loaded, Loopback::loadedWithout, {"failure"}},
        {"password dialog closed", LoadResult::dismissed, Loopback::loadable, {}},
        {"not authorised", LoadResult::notAuthorized, Loopback::loadable, {"failure"}},
        {"no pkexec", LoadResult::noPkexec, Loopback::loadable, {"failure"}},
        {"modprobe failed", LoadResult::failed, Loopback::loadable, {"failure"}},
    };
    for (const auto& c : cases) {
        World w;
        // The first look leads to the approval question; a look after the load sees afterLoad.
        // That is how a load reported as done can still end in a failure alert, when the device
        // did not appear.
        w.loopback = {Loopback::loadable, c.afterLoad};
        auto activation = make(w);
        activation->activate();
        w.turn();
        // Calling an empty std::function throws, so the test stops here if no load was asked for.
        ASSERT_TRUE(w.pendingLoad) << c.name;
        activation->activate();  // while the load runs: nothing
        w.turn();
        EXPECT_EQ(w.serviceCalls, 1) << c.name;
        EXPECT_EQ(w.alerts.size(), 1u) << c.name;
        w.pendingLoad(c.result, 3);
        auto got = kinds(w);
        // Drops the approval alert, which came first in each case, because the table lists only
        // what follows it.
        got.erase(got.begin());
        EXPECT_EQ(got, c.alerts) << c.name;
        EXPECT_FALSE(activation->requestInProgress()) << c.name;
        // The second argument of the callback has to turn up in the alert for a failed load; here
        // that is the 3 passed above.
        if (c.result == LoadResult::failed) {
            EXPECT_NE(w.alerts.back().find('3'), std::string::npos) << w.alerts.back();
        }
    }
}

TEST(CameraActivation, DecliningTheLoadEndsTheRequestAndALateResultIsDropped) {
    World w;
    w.loopback = {Loopback::loadable};
    w.acceptLoad = false;
    auto activation = make(w);
    activation->activate();
    // The request counts from the call to activate(), not from its queued work, so the second
    // activate() before the turn starts nothing and provideService() is called once.
    EXPECT_TRUE(activation->requestInProgress());
    activation->activate();
    w.turn();
    EXPECT_EQ(w.serviceCalls, 1) << "two requests at once";
    EXPECT_EQ(w.loads, 0);
    EXPECT_FALSE(activation->requestInProgress());
    activation->activate();
    w.turn();
    EXPECT_EQ(w.serviceCalls, 2) << "a new request must be possible after the alert";

    World late;
    late.loopback = {Loopback::loadable};
    auto gone = make(late);
    gone->activate();
    late.turn();
    // The World still holds the load's callback after the activation is gone, as a password dialog
    // may outlast its owner. Calling it must neither reach the object nor add to the one approval
    // alert.
    gone.reset();
    late.pendingLoad(LoadResult::loaded, 0);  // must not touch the destroyed object
    EXPECT_EQ(late.alerts.size(), 1u);

    World early;
    auto never = make(early);
    never->activate();
    // Here the object goes even earlier, between queueing and the turn, so the queued work itself
    // has to notice that its owner no longer exists.
    never.reset();
    early.turn();
    EXPECT_EQ(early.serviceCalls, 0) << "work of a destroyed activation ran";
}

// Loading at every boot is only ever the user's choice, offered only where the installed
// helper can make it; another program's loaded module is never unloaded for us.
TEST(CameraActivation, BootTimeLoadingIsTheUsersChoiceAndOtherDevicesStay) {
    struct Case {
        const char* name;
        bool offered;
        bool chosen;
        bool atBoot;
    };
    const std::vector<Case> cases = {
        {"left unticked", true, false, false},
        {"ticked", true, true, true},
        {"no helper (build tree)", false, true, false},
    };
    for (const auto& c : cases) {
        World w;
        w.loopback = {Loopback::loadable, Loopback::present};
        w.atBootOffered = c.offered;
        w.chooseBoot = c.chosen;
        auto activation = make(w);
        activation->activate();
        w.turn();
        // Two things are compared: whether the alert offered the choice at all, and what was then
        // passed to loadModule(). In the last row the user's tick has no effect because nothing
        // was offered.
        EXPECT_EQ(w.offers, std::vector<bool>{c.offered}) << c.name;
        EXPECT_EQ(w.loadedAtBoot, std::vector<bool>{c.atBoot}) << c.name;
    }

    World w;
    w.loopback = {Loopback::loadedWithout};
    auto activation = make(w);
    activation->activate();
    w.turn();
    ASSERT_EQ(w.alerts.size(), 1u);
    // The alert has to carry the command from addDeviceCommand() word for word. The fake's command
    // does not unload anything, so a "modprobe -r" in the text could only come from the
    // activation's own wording.
    EXPECT_NE(w.alerts[0].find("sudo v4l2loopback-ctl add -n Mistvane -x 1"), std::string::npos)
        << w.alerts[0];
    EXPECT_EQ(w.alerts[0].find("modprobe -r"), std::string::npos) << w.alerts[0];
    EXPECT_EQ(w.loads, 0);
}

TEST(CameraActivation, TheLoadCommandIsFixed) {
    // Without the helper the wish to load at boot changes nothing: the command is the plain
    // modprobe call with no extra argument.
    EXPECT_EQ(loadModuleCommand(false, true),
              (std::vector<std::string>{"/usr/sbin/modprobe", "v4l2loopback", "card_label=Mistvane",
                                        "exclusive_caps=1"}));
    // With the helper the command is its path alone; the module's name and options are not passed,
    // and "--at-boot" is the one argument that can follow.
    ASSERT_EQ(loadModuleCommand(true, false).size(), 1u);
    EXPECT_TRUE(loadModuleCommand(true, false)[0].ends_with("/mistvane/mistvane-load-module"));
    EXPECT_EQ(loadModuleCommand(true, true).back(), "--at-boot");
}

// Builds the parts of /sys and of the module folders that the probe reads under a temporary root,
// so the result does not depend on the machine. The release set in SetUp() plays the running
// kernel.
class LoopbackTree : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp() writes the chosen name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/mistvane-probe-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        probe_.sys = root_ / "sys";
        probe_.modules = root_ / "modules";
        probe_.release = "6.1.0-9";
        fs::create_directories(root_ / "sys/class/video4linux");
        fs::create_directories(root_ / "modules/6.1.0-9");
    }
    void TearDown() override { fs::remove_all(root_); }
    // Adds a video node as sysfs shows it, with the name ending in a newline. The max_openers file
    // is what marks a node as belonging to v4l2loopback.
    void device(const std::string& node, const std::string& name, bool loopback = false) {
        fs::create_directories(root_ / "sys/class/video4linux" / node);
        std::ofstream(root_ / "sys/class/video4linux" / node / "name") << name << "\n";
        if (loopback) {
            std::ofstream(root_ / "sys/class/video4linux" / node / "max_openers") << "10\n";
        }
    }
    void moduleFor(const std::string& release) {
        fs::create_directories(root_ / "modules" / release);
        // Appends, so entries a test wrote earlier for the same release stay in the list.
        std::ofstream(root_ / "modules" / release / "modules.dep", std::ios::app)
            << "kernel/drivers/media/usb/uvc/uvcvideo.ko: kernel/videodev.ko\n"
            << "updates/dkms/v4l2loopback.ko.xz: kernel/drivers/media/v4l2-core/videodev.ko\n";
    }
    fs::path root_;
    LoopbackProbe probe_;
};

// Each step adds to the same tree and takes nothing away, so the order of the steps matters: every
// new state has to win over the ones before it.
TEST_F(LoopbackTree, StatesFromSysfsAndModuleLists) {
    // The second entry ends in the module's file name but is another module. A search for the bare
    // text would report loadable here.
    std::ofstream(root_ / "modules/6.1.0-9/modules.dep")
        << "kernel/drivers/media/usb/uvc/uvcvideo.ko: kernel/videodev.ko\n"
        << "kernel/other/not_v4l2loopback.ko:\n";
    EXPECT_EQ(probe_.probe(), Loopback::notInstalled);
    // The module is listed only for a kernel other than the running one, so it can be used only
    // after a restart.
    moduleFor("6.2.0-1");
    EXPECT_EQ(probe_.probe(), Loopback::afterRestart);
    moduleFor("6.1.0-9");
    EXPECT_EQ(probe_.probe(), Loopback::loadable);
    // The folder under sys/module says that the module is loaded. Devices are there, but none is
    // named Mistvane, so there is no node to give.
    fs::create_directories(root_ / "sys/module/v4l2loopback");
    device("video0", "Integrated Camera");
    device("video4", "OBS Virtual Camera");
    EXPECT_EQ(probe_.probe(), Loopback::loadedWithout);
    EXPECT_EQ(probe_.deviceNode(), "");
    device("video5", "Mistvane");
    EXPECT_EQ(probe_.probe(), Loopback::present);
    EXPECT_EQ(probe_.deviceNode(), "/dev/video5");
}

// The command keeps another program's loopback devices: added beside them where the module has
// its control device, else reloaded with their numbers, labels and exclusive_caps.
TEST_F(LoopbackTree, TheAddCommandKeepsOtherProgramsDevices) {
    probe_.dev = root_ / "dev";
    fs::create_directories(root_ / "dev");
    fs::create_directories(root_ / "sys/module/v4l2loopback/parameters");
    std::ofstream(root_ / "sys/module/v4l2loopback/parameters/exclusive_caps") << "N,Y,N,N\n";
    device("video0", "Integrated Camera");
    device("video10", "OBS \"Virtual\" Camera", true);
    device("video2", "Dummy video device (0x0000)", true);
    // Nodes are ordered by number, so 2 comes before 10 although "video10" sorts first as text.
    // video0 has no max_openers and is left out, and ours is added as the third with -1 for a free
    // number. Quotes in a label become spaces, and the first two exclusive_caps values N,Y become
    // 0,1 followed by 1 for ours.
    EXPECT_EQ(probe_.addDeviceCommand(),
              "sudo modprobe -r v4l2loopback && sudo modprobe v4l2loopback devices=3 "
              "video_nr=2,10,-1 card_label=\"Dummy video device (0x0000),OBS  Virtual  Camera,"
              "Mistvane\" exclusive_caps=0,1,1");
    std::ofstream(root_ / "dev/v4l2loopback");
    EXPECT_EQ(probe_.addDeviceCommand(), "sudo v4l2loopback-ctl add -n Mistvane -x 1");
}

}  // namespace
}  // namespace mistvane

namespace mistvane {
namespace {

// The direct start: the service runs detached, in its own session, with the fixed arguments,
// standard input from /dev/null and none of the launcher's descriptors.
TEST(SessionServiceControl, DirectStartDetachesTheService) {
    char pattern[] = "/tmp/mistvane-direct-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const fs::path script = root / "service";
    const fs::path report = root / "report";
    // The script writes to a second file and renames it when finished. The loop below waits for
    // the final name, so it cannot read a half-written report.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "{ echo \"$@\"; ps -o sid= -p $$; readlink /proc/self/fd/0;"
                          << " ls /proc/$$/fd | sort -n | tr '\\n' ' '; echo; } > " << report
                          << ".tmp\nmv " << report << ".tmp " << report << "\n";
    fs::permissions(script, fs::perms::owner_all);
    // Without O_CLOEXEC on purpose, and on a number far above the ones the shell uses for
    // itself (10 and up), so that finding it in the service means it leaked.
    const int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    // F_DUPFD takes the lowest free number from 200 up and leaves close-on-exec off, so the
    // descriptor would survive into the service unless the start closes it.
    const int leaked = ::fcntl(opened, F_DUPFD, 200);
    ::close(opened);
    ASSERT_GE(leaked, 200);

    SessionServiceControl control;
    ASSERT_TRUE(control.startDirectly(script, "/opt/m/mistvane"));
    ::close(leaked);
    // Waits at most 500 times 10 ms, about five seconds, for the detached script.
    for (int i = 0; i < 500 && !fs::exists(report); ++i) {
        ::usleep(10000);
    }
    std::ifstream in(report);
    std::string arguments, session, input, fds;
    std::getline(in, arguments);
    std::getline(in, session);
    std::getline(in, input);
    std::getline(in, fds);
    EXPECT_EQ(arguments, "--writer /opt/m/mistvane");
    EXPECT_NE(std::stoi(session), ::getsid(0)) << "the service stayed in the launcher's session";
    EXPECT_EQ(input, "/dev/null");
    // (The shell keeps its script open on a high descriptor of its own.)
    EXPECT_TRUE(fds.starts_with("0 1 2 ")) << fds;
    // The spaces around the number make it match a whole entry only, so 200 is not found inside
    // 1200. The one put in front lets the first entry match too.
    EXPECT_EQ((" " + fds).find(" " + std::to_string(leaked) + " "), std::string::npos)
        << "a descriptor of the launcher reached the service: " << fds;
    fs::remove_all(root);
}

}  // namespace
}  // namespace mistvane
