/*
 * Checks how a login autostart entry is built and how it is put on disk, queried and removed. The
 * first test works on the text from LoginItem::entry alone, cutting out the Exec value with
 * execLine. The fixture tests give each LoginItem a folder under a fresh temporary directory, so
 * the real autostart folder is not touched.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/launcher/LoginItem.h"

namespace mistvane {
namespace {

namespace fs = std::filesystem;

// The leading newline in the search keeps TryExec from matching. It is also why the value starts 6
// characters on, and why the search for the line's end starts at start + 1. A refused path comes
// back as nullopt.
std::optional<std::string> execLine(const char* path) {
    const auto entry = LoginItem::entry(path, "Mistvane");
    if (!entry) {
        return std::nullopt;
    }
    const auto start = entry->find("\nExec=");
    return entry->substr(start + 6, entry->find('\n', start + 1) - start - 6);
}

TEST(LoginItem, ExecIsQuotedForTheDesktopEntryRules) {
    struct Case {
        const char* path;
        std::optional<std::string> exec;
    };
    // Two layers of escaping add up: the single backslash in /x\y becomes two for the quotes, then
    // four for the file. A percent sign is doubled because Exec uses it for field codes.
    const Case cases[] = {
        {"/usr/bin/mistvane", "\"/usr/bin/mistvane\""},
        {"/home/a b/mistvane", "\"/home/a b/mistvane\""},
        // Inside quotes " ` $ take a backslash, which the file's string escaping doubles.
        {"/x\"y", "\"/x\\\\\"y\""},
        {"/x$HOME`id`", "\"/x\\\\$HOME\\\\`id\\\\`\""},
        {"/x\\y", "\"/x\\\\\\\\y\""},
        {"/100%", "\"/100%%\""},
        {"/a\nExec=/bin/evil", std::nullopt},
        {"relative/mistvane", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(execLine(c.path), c.exec) << c.path;
    }
    // A line break in the name must become a space, or the rest would start a line of its own.
    const auto entry = LoginItem::entry("/usr/bin/mistvane", "Mist\nvane");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->starts_with("[Desktop Entry]\nType=Application\nName=Mist vane\n"))
        << *entry;
    // Skipped once the program is gone; delayed until the panel is up.
    for (const char* line : {"\nTryExec=/usr/bin/mistvane\n", "\nX-GNOME-Autostart-Delay=5\n"}) {
        EXPECT_NE(entry->find(line), std::string::npos) << line << " in\n" << *entry;
    }
    // TryExec takes no quotes: the space stays bare and the backslash is doubled only once, by the
    // string escaping.
    const auto odd = LoginItem::entry("/x\\y z/mistvane", "Mistvane");
    ASSERT_TRUE(odd);
    EXPECT_NE(odd->find("\nTryExec=/x\\\\y z/mistvane\n"), std::string::npos) << *odd;
}

class LoginItemFiles : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this must be a writable array.
        char pattern[] = "/tmp/mistvane-login-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(LoginItemFiles, RegisterStatusUnregister) {
    const std::string folder = root_ / "autostart";
    LoginItem item(folder, "/usr/bin/mistvane");
    std::string error;
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    ASSERT_TRUE(item.registerItem(error)) << error;
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
    EXPECT_TRUE(fs::is_regular_file(folder + "/mistvane.desktop"));
    ASSERT_TRUE(item.unregisterItem(error)) << error;
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    EXPECT_TRUE(item.unregisterItem(error)) << "removing an absent entry is no error";

    // An entry the session was told to skip is not enabled.
    for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // status() reads it.
        std::ofstream(folder + "/mistvane.desktop") << "[Desktop Entry]\n" << off << "\n";
        EXPECT_EQ(item.status(), LoginItem::Status::notRegistered) << off;
    }
}

TEST_F(LoginItemFiles, FailuresComeBackWithAMessage) {
    // The folder's place is taken by a file: nothing can be written there.
    std::ofstream(root_ / "autostart") << "x";
    LoginItem item(root_ / "autostart", "/usr/bin/mistvane");
    std::string error;
    EXPECT_FALSE(item.registerItem(error));
    EXPECT_NE(error.find("autostart"), std::string::npos) << error;

    LoginItem unwritable(root_ / "ok", "/bad\npath");
    // Cleared so that the first failure's message cannot satisfy the check below.
    error.clear();
    EXPECT_FALSE(unwritable.registerItem(error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(fs::exists(root_ / "ok" / "mistvane.desktop"));
}

}  // namespace
}  // namespace mistvane
