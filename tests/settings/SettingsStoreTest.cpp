/*
 * Checks how settings are kept on disk, as files in one folder, and what a caller gets back when
 * reading or saving cannot succeed. The fixture gives each case a fresh temporary folder and
 * deletes it afterwards. Some cases save through the store and read the result back, while others
 * plant raw bytes under the mistvane subfolder and let the layout loader meet them. The effective
 * user decides part of the flow: root ignores file modes, so those steps are skipped for it, and
 * the mounting case runs for root alone.
 */
#include "app/settings/SettingsStore.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/settings/Layout.h"

namespace mistvane {
namespace {

namespace fs = std::filesystem;

class FileStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array,
        // and root_ can be taken from it only after the call.
        char pattern[] = "/tmp/mistvane-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(root_, fs::perms::owner_all, ignored);
        fs::remove_all(root_, ignored);
    }
    // Plants bytes without going through the store, so a case can set up content a save would not
    // produce. The temporary stream closes at the end of the statement, so the file is complete
    // when this returns.
    void put(const std::string& name, const std::string& bytes) {
        fs::create_directories(root_ / "mistvane");
        std::ofstream(root_ / "mistvane" / name, std::ios::binary) << bytes;
    }
    fs::path root_;
};

TEST_F(FileStore, WritesReadsAndReplacesAtomically) {
    // None of these folders exist yet: the read must report no value, and the first write must
    // create the whole chain.
    FileSettingsStore store((root_ / "a/b/mistvane").string());
    EXPECT_EQ(store.read("layout"), std::nullopt);
    ASSERT_TRUE(store.write("layout", "one"));
    ASSERT_TRUE(store.write("opened", "true"));
    // The explicit length keeps the zero byte: 3 + 1 + 5 = 9 bytes. Without it the string would
    // end at "two".
    ASSERT_TRUE(store.write("layout", std::string("two\0bytes", 9)));
    EXPECT_EQ(store.read("layout"), std::string("two\0bytes", 9));
    EXPECT_EQ(store.readBool("opened"), true);
    // Only the two key files remain: no temporary left behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ / "a/b/mistvane")) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"layout", "opened"}));
}

TEST_F(FileStore, KeysNeverBecomePaths) {
    FileSettingsStore store((root_ / "mistvane").string());
    // Joined to the store's folder, "../escape" would land directly in root_, which is where the
    // last check looks for it.
    for (const char* key : {"../escape", "a/b", "", ".hidden", ".."}) {
        EXPECT_FALSE(store.write(key, "x")) << key;
        EXPECT_EQ(store.read(key), std::nullopt) << key;
    }
    EXPECT_FALSE(fs::exists(root_ / "escape"));
}

TEST_F(FileStore, BadFilesLoadTheDefaultRecordAndStayUntouched) {
    const std::string valid = R"({"size":1,"x":0.5,"y":0.5,"mirror":true,"camera":"c"})";
    // The last case is a valid record behind more spaces than the size limit allows. JSON permits
    // leading spaces, so the length is what rules it out.
    const std::string cases[] = {
        "",
        valid.substr(0, valid.size() / 2),
        "not json at all",
        R"({"size":"big","x":0.5,"y":0.5,"mirror":true,"camera":"c"})",
        std::string(FileSettingsStore::kMaxValueBytes + 1, ' ') + valid,
    };
    FileSettingsStore store((root_ / "mistvane").string());
    for (const auto& bytes : cases) {
        put("layout", bytes);
        EXPECT_EQ(Layout::load(store), Layout{});
        std::ifstream in(root_ / "mistvane" / "layout", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    }
    // A folder in place of the file, and an unreadable file.
    fs::remove(root_ / "mistvane" / "layout");
    fs::create_directories(root_ / "mistvane" / "layout");
    EXPECT_EQ(Layout::load(store), Layout{});
    fs::remove(root_ / "mistvane" / "layout");
    put("layout", valid);
    // Proves that the valid record differs from the default. Otherwise the comparisons with
    // Layout{} would also pass if loading did nothing.
    EXPECT_NE(Layout::load(store), Layout{});
    if (geteuid() != 0) {  // root reads anything
        chmod((root_ / "mistvane" / "layout").c_str(), 0);
        EXPECT_EQ(Layout::load(store), Layout{});
    }
}

TEST_F(FileStore, FailedSaveKeepsThePreviousValue) {
    // The store's folder path runs through a regular file: it can never be created.
    put("blocker", "x");
    FileSettingsStore blocked((root_ / "mistvane" / "blocker" / "sub").string());
    EXPECT_FALSE(blocked.write("layout", "x"));

    FileSettingsStore store((root_ / "mistvane").string());
    ASSERT_TRUE(store.write("layout", "old"));
    if (geteuid() != 0) {
        // Without write permission on the folder no new entry can be made in it, though the
        // existing file could still be overwritten in place. The refusal therefore shows that
        // saving goes through a new file.
        chmod((root_ / "mistvane").c_str(), 0500);
        EXPECT_FALSE(store.write("layout", "new"));
        // TearDown restores the mode of root_ only, so this subfolder needs its rights back here
        // or its contents could not be deleted.
        chmod((root_ / "mistvane").c_str(), 0700);
        EXPECT_EQ(store.read("layout"), "old");
    }
}

// A full disk and a folder mounted read-only, on a small file system of the test's own (in
// a mount namespace of a child process, so nothing outside sees it): the old value stays.
TEST_F(FileStore, AFullOrReadOnlyDiskKeepsThePreviousValue) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs to mount a file system";
    }
    const fs::path disk = root_ / "disk";
    fs::create_directories(disk);
    // The child reports through exit codes, as a failed expectation there would not reach the
    // parent's results. It leaves with _exit so that it never runs the fixture's cleanup on the
    // shared folder.
    const pid_t child = fork();
    if (child == 0) {
        // The mount tree is made private before the tmpfs is mounted. With shared propagation the
        // new mount would also appear in the parent's namespace.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
            _exit(77);
        }
        FileSettingsStore store((disk / "mistvane").string());
        if (!store.write("layout", "old")) {
            _exit(1);
        }
        {
            // Up to 64 × 4096 bytes, 256 KiB, go into a 64 KiB disk, so it fills and the stream
            // fails. Flushing each block makes that visible to the loop condition. The scope
            // closes the file, since one open for writing would block the read-only remount.
            std::ofstream filler(disk / "filler", std::ios::binary);
            const std::string block(4096, 'x');
            for (int i = 0; i < 64 && filler; ++i) {
                filler << block << std::flush;
            }
        }
        if (store.write("layout", std::string(16384, 'n')) || store.read("layout") != "old") {
            _exit(2);
        }
        // Frees the space again, so the next refusal can come only from the read-only mount.
        fs::remove(disk / "filler");
        if (mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            _exit(77);
        }
        if (store.write("layout", "new") || store.read("layout") != "old") {
            _exit(3);
        }
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: first save, 2: disk full, 3: read-only";
}

TEST_F(FileStore, DefaultDirectoryFollowsXdgConfigHome) {
    setenv("XDG_CONFIG_HOME", "/x/config", 1);
    EXPECT_EQ(FileSettingsStore::defaultDirectory(), "/x/config/mistvane");
    // A relative XDG_CONFIG_HOME is treated as if it were unset, and the path is built from HOME.
    setenv("XDG_CONFIG_HOME", "relative", 1);
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(FileSettingsStore::defaultDirectory(), "/home/u/.config/mistvane");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(FileSettingsStore::defaultDirectory(), "/home/u/.config/mistvane");
}

}  // namespace
}  // namespace mistvane
