/*
 * Checks the text of the systemd units and the choice between installing, replacing, keeping or
 * bypassing them, without a real systemd. The first tests compare strings made by the units
 * functions. The later ones run CameraService::provide against FakeControl, which holds unit files
 * in maps and appends each write, removal, systemctl call and direct start to one list. Comparing
 * that whole list checks the order of the steps and that nothing else was done, so each case needs
 * a fresh FakeControl.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/launcher/CameraService.h"
#include "app/launcher/ServiceUnits.h"

namespace mistvane {
namespace {

TEST(ServiceUnits, VersionsCompareRunsOfDigitsAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // As text "1.10" would sort before "1.9", but as numbers 10 is above 9. Leading zeros do not
    // count, and where one version is the beginning of the other the longer one is greater. The
    // twenty nines do not fit into 64 bits, so a comparison that converts to an integer would get
    // them wrong.
    const Case cases[] = {
        {"10", "2", 1},       {"1.10", "1.9", 1},    {"1.9", "1.10", -1},
        {"1.2", "1.2", 0},    {"01.2", "1.2", 0},    {"1.2.1", "1.2", 1},
        {"1.2", "1.2.0", -1}, {"0.1.0", "0.1.0", 0}, {"1.0b", "1.0a", 1},
        {"2", "10", -1},      {"", "1", -1},         {"99999999999999999999", "3", 1},
    };
    for (const auto& c : cases) {
        const int got = units::compareVersions(c.a, c.b);
        // Only the sign of the result is relied on, so it is reduced to -1, 0 or 1 first.
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(ServiceUnits, ExecWordsAreQuotedAndRefuseWhatAUnitCannotHold) {
    struct Case {
        const char* word;
        // Empty when the word has to be refused.
        std::optional<std::string> out;
    };
    // In a unit's command line % begins a specifier and $ a variable, so each is doubled to stand
    // for itself: 100%/$HOME becomes 100%%/$$HOME. Quotes and backslashes get a backslash in front
    // because the word is put in quotes. A line break would end the setting, so it is refused
    // rather than escaped, as are a tab and an empty word.
    const Case cases[] = {
        {"/usr/bin/mistvane-camera", "\"/usr/bin/mistvane-camera\""},
        {"/home/a b/x", "\"/home/a b/x\""},
        {"/p/100%/$HOME", "\"/p/100%%/$$HOME\""},
        {"/q\"\\x", "\"/q\\\"\\\\x\""},
        {"/line\nbreak", std::nullopt},
        {"/tab\tx", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(units::execWord(c.word), c.out) << c.word;
    }
}

TEST(ServiceUnits, UnitsCarryPathsVersionAndSocket) {
    // The space in the folder shows that each path stays one word of the command.
    const auto service = units::serviceUnit("/opt/m v/mistvane-camera", "/opt/m v/mistvane", "1.2");
    ASSERT_TRUE(service);
    // The line breaks on both sides prove that this is the complete line, with no further
    // arguments.
    EXPECT_NE(service->find("\nExecStart=\"/opt/m v/mistvane-camera\" \"--writer\" "
                            "\"/opt/m v/mistvane\"\n"),
              std::string::npos)
        << *service;
    // unitVersion has to read back what serviceUnit wrote, since installed units are later judged
    // by that version.
    EXPECT_EQ(units::unitVersion(*service), "1.2");
    EXPECT_NE(service->find("Requires=mistvane-camera.socket"), std::string::npos);

    const auto socket = units::socketUnit("1.2");
    EXPECT_EQ(units::unitVersion(socket), "1.2");
    // systemd replaces %t with the runtime directory, which for a user's units belongs to that
    // user. Mode 0600 then lets only the owner connect.
    EXPECT_NE(socket.find("\nListenSequentialPacket=%t/mistvane/camera.sock\n"), std::string::npos);
    EXPECT_NE(socket.find("\nSocketMode=0600\n"), std::string::npos);

    // One unusable path, relative or with a line break, refuses the whole unit. A unit without the
    // version line gives no version at all, which is how a foreign unit is told apart.
    EXPECT_FALSE(units::serviceUnit("relative/mistvane-camera", "/usr/bin/mistvane", "1"));
    EXPECT_FALSE(units::serviceUnit("/usr/bin/mistvane-camera", "/bad\npath", "1"));
    EXPECT_FALSE(units::unitVersion("[Unit]\nDescription=x\n"));
}

// A session that records what was asked of it.
struct FakeControl final : ServiceControl {
    // By default there is a user systemd, no service answers and each systemctl call succeeds.
    bool systemd = true;
    bool answers = false;
    bool systemctlWorks = true;
    // The user's folder and the package's folder are separate maps, because the same unit name can
    // be present in both.
    std::map<std::string, std::string> units;
    std::map<std::string, std::string> shipped;
    std::vector<std::string> calls;

    bool userSystemd() override { return systemd; }
    std::optional<std::string> readUnit(std::string_view name) override {
        auto it = units.find(std::string(name));
        return it == units.end() ? std::nullopt : std::optional(it->second);
    }
    bool writeUnit(std::string_view name, std::string_view text) override {
        // Writes and removals are recorded and always succeed; only systemctl can be made to fail.
        calls.push_back("write " + std::string(name));
        units[std::string(name)] = std::string(text);
        return true;
    }
    bool removeUnit(std::string_view name) override {
        calls.push_back("remove " + std::string(name));
        units.erase(std::string(name));
        return true;
    }
    std::optional<std::string> shippedUnit(std::string_view name) override {
        auto it = shipped.find(std::string(name));
        return it == shipped.end() ? std::nullopt : std::optional(it->second);
    }
    bool systemctl(const std::vector<std::string>& arguments) override {
        std::string call = "systemctl";
        for (const auto& a : arguments) {
            call += " " + a;
        }
        // The call is recorded even when it is going to fail. The words are joined by spaces, so
        // {"start", "x"} becomes "systemctl start x".
        calls.push_back(call);
        return systemctlWorks;
    }
    bool serviceAnswers() override { return answers; }
    std::optional<int> startDirectly(const std::string& camera,
                                     const std::string& writer) override {
        // Nothing is started; the pid is made up.
        calls.push_back("direct " + camera + " " + writer);
        return 4242;
    }
};

TEST(CameraService, InstallsReplacesOnlyWhenNewerOrStartsDirectly) {
    using Outcome = CameraService::Outcome;
    // Both files are written before daemon-reload, since systemd knows them only after reading
    // them again, and the socket can be enabled only then. The service is not started here: the
    // socket starts it at the first connection.
    const std::vector<std::string> install = {
        "write mistvane-camera.socket", "write mistvane-camera.service", "systemctl daemon-reload",
        "systemctl enable --now mistvane-camera.socket"};
    // try-restart acts only on a service that is running, so an old process gives way to the new
    // program while a stopped one stays stopped.
    auto withTry = install;
    withTry.push_back("systemctl try-restart mistvane-camera.service");
    // Nothing is written and no reload is needed; the socket is only made sure of.
    const std::vector<std::string> keep = {"systemctl start mistvane-camera.socket"};
    struct Case {
        const char* name;
        bool systemd;
        bool answers;
        // Version of both installed units, then optionally the folder of the copy of the app
        // that wrote them (default /b); "" = units without a version line.
        std::optional<std::string> installed;
        Outcome outcome;
        std::vector<std::string> calls;
    };
    // The app is version 1.10 in all cases. An equal version is kept only if the unit runs the
    // same camera path, so "1.10 /other" is replaced, while 2.0 is kept because an older app must
    // not push out newer units.
    const std::vector<Case> cases = {
        {"fresh", true, false, std::nullopt, Outcome::installed, install},
        {"older 1.9 than 1.10", true, false, "1.9", Outcome::replaced, withTry},
        {"equal, same copy", true, false, "1.10", Outcome::kept, keep},
        {"equal, another copy of the app", true, false, "1.10 /other", Outcome::replaced, withTry},
        {"newer installed", true, false, "2.0", Outcome::kept, keep},
        {"foreign unit without a version", true, false, "", Outcome::replaced, withTry},
        {"no systemd, nothing running",
         false,
         false,
         std::nullopt,
         Outcome::started,
         {"direct /b/mistvane-camera /b/mistvane"}},
        {"no systemd, already running", false, true, std::nullopt, Outcome::running, {}},
    };
    for (const auto& c : cases) {
        FakeControl control;
        control.systemd = c.systemd;
        control.answers = c.answers;
        // No value leaves the folder empty, an empty string gives units without a version, and
        // other text is split into version and folder below.
        if (c.installed && c.installed->empty()) {
            control.units["mistvane-camera.socket"] = "[Unit]\n";
            control.units["mistvane-camera.service"] = "[Unit]\n";
        } else if (c.installed) {
            const auto space = c.installed->find(' ');
            // Without a space, find gives npos and substr takes the whole text. "1.10 /other"
            // gives version "1.10" and folder "/other".
            const auto version = c.installed->substr(0, space);
            const auto folder = space == std::string::npos ? "/b" : c.installed->substr(space + 1);
            control.units["mistvane-camera.socket"] = units::socketUnit(version);
            // Only the camera's path follows the folder; the writer is the same in each case, so a
            // different camera path alone is enough for a replacement.
            control.units["mistvane-camera.service"] =
                *units::serviceUnit(folder + "/mistvane-camera", "/b/mistvane", version);
        }
        CameraService service(control, "1.10");
        std::string error;
        EXPECT_EQ(service.provide("/b/mistvane-camera", "/b/mistvane", error), c.outcome) << c.name;
        EXPECT_EQ(control.calls, c.calls) << c.name;
        if (c.outcome == Outcome::installed || c.outcome == Outcome::replaced) {
            // The call list shows only that a file was written; this shows that its text is the
            // new one.
            EXPECT_EQ(units::unitVersion(control.units["mistvane-camera.service"]), "1.10")
                << c.name;
        }
    }
}

// The package's units are started as they are when they run this app; copies of ours in the
// user's folder would hide them and go; units for another copy of the app leave the user's
// units to the old rule.
TEST(CameraService, ShippedUnitsOfThisAppAreUsedInsteadOfCopies) {
    using Outcome = CameraService::Outcome;
    const std::string app = "/usr/bin/mistvane";
    const std::string camera = "/usr/bin/mistvane-camera";
    struct Case {
        const char* name;
        std::string shippedFor;  // the app the shipped service runs; "" = nothing shipped
        bool copies;             // our units in the user's folder
        bool foreignCopy;        // a user's own service unit (no version line of ours)
        Outcome outcome;
        std::vector<std::string> calls;
    };
    const std::vector<std::string> fresh = {
        "write mistvane-camera.socket", "write mistvane-camera.service", "systemctl daemon-reload",
        "systemctl enable --now mistvane-camera.socket"};
    // The earlier copy is disabled while its file is still there, then both files go, and the
    // reload makes systemd see the shipped units they were hiding. The socket starts from those,
    // and try-restart moves a running service over to them. Without copies there is nothing to
    // reload, so a start is enough.
    const std::vector<Case> cases = {
        {"shipped, no copies",
         app,
         false,
         false,
         Outcome::shipped,
         {"systemctl start mistvane-camera.socket"}},
        {"shipped, earlier copies go",
         app,
         true,
         false,
         Outcome::shipped,
         {"systemctl disable mistvane-camera.socket", "remove mistvane-camera.socket",
          "remove mistvane-camera.service", "systemctl daemon-reload",
          "systemctl start mistvane-camera.socket",
          "systemctl try-restart mistvane-camera.service"}},
        {"shipped, the user's own unit stays",
         app,
         false,
         true,
         Outcome::shipped,
         {"systemctl start mistvane-camera.socket"}},
        {"shipped for another copy", "/opt/other/mistvane", false, false, Outcome::installed,
         fresh},
        {"nothing shipped", "", false, false, Outcome::installed, fresh},
    };
    for (const auto& c : cases) {
        FakeControl control;
        // The shipped service has the same camera path in each case and only the writer differs,
        // so it is the writer that decides whether the package's units are for this app.
        if (!c.shippedFor.empty()) {
            control.shipped["mistvane-camera.socket"] = units::socketUnit("1");
            control.shipped["mistvane-camera.service"] =
                *units::serviceUnit(camera, c.shippedFor, "1");
        }
        // These carry a version line, which marks them as ours although their paths point to
        // another folder.
        if (c.copies) {
            control.units["mistvane-camera.socket"] = units::socketUnit("0.9");
            control.units["mistvane-camera.service"] = *units::serviceUnit(
                "/src/build/extension/mistvane-camera", "/src/build/app/mistvane", "0.9");
        }
        if (c.foreignCopy) {
            // No version line, so it counts as the user's own and must not be removed.
            control.units["mistvane-camera.service"] = "[Service]\nExecStart=/bin/true\n";
        }
        CameraService service(control, "1");
        std::string error;
        EXPECT_EQ(service.provide(camera, app, error), c.outcome) << c.name;
        EXPECT_EQ(control.calls, c.calls) << c.name;
        if (c.foreignCopy) {
            EXPECT_EQ(control.units.count("mistvane-camera.service"), 1u) << c.name;
        }
    }
}

TEST(CameraService, FailingSystemctlIsReportedUnlessTheServiceAnswers) {
    FakeControl control;
    control.systemctlWorks = false;
    CameraService service(control, "1");
    std::string error;
    EXPECT_EQ(service.provide("/b/c", "/b/m", error), CameraService::Outcome::failed);
    // daemon-reload is the first systemctl call after the files are written, so it is the one
    // named in the error.
    EXPECT_NE(error.find("daemon-reload"), std::string::npos) << error;

    // Version and path match, so provide only tries to start the socket. That fails, but a service
    // that answers is enough to count as kept.
    FakeControl running;
    running.systemctlWorks = false;
    running.answers = true;
    running.units["mistvane-camera.socket"] = units::socketUnit("1");
    running.units["mistvane-camera.service"] = *units::serviceUnit("/b/c", "/b/m", "1");
    CameraService kept(running, "1");
    EXPECT_EQ(kept.provide("/b/c", "/b/m", error), CameraService::Outcome::kept);

    FakeControl bad;
    CameraService refused(bad, "1");
    // The line break would put a setting of its own into the unit. serviceUnit gives nothing for
    // such a path, and provide has to report that as failed.
    EXPECT_EQ(refused.provide("/b/c\nExecStartPre=/bin/evil", "/b/m", error),
              CameraService::Outcome::failed);
    // The socket unit holds no path and could have been written, so an empty map shows that the
    // refusal comes before the first write.
    EXPECT_TRUE(bad.units.empty()) << "a unit was written from a path it cannot hold";
}

}  // namespace
}  // namespace mistvane
