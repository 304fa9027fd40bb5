/*
 * Checks the menu entries and the tray icon's look, both computed from a plain MenuState. The
 * state() helper fills in a camera-in-use state, and tests change single fields before passing it
 * to menuEntries or iconLook. The status is held as a Japanese phrase even for the English menu,
 * so the English expectations also cover its translation.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/launcher/MenuContent.h"

namespace mistvane {
namespace {

// Separators become "---", so one list comparison covers both the order and the place of the
// divider.
std::vector<std::string> titles(const std::vector<MenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        out.push_back(e.separator ? "---" : e.title);
    }
    return out;
}

MenuState state(bool japanese, bool cameraFound, bool login = false) {
    MenuState s;
    s.status = "仮想カメラ使用中";
    s.active = true;
    s.cameraFound = cameraFound;
    s.loginEnabled = login;
    s.japanese = japanese;
    s.appName = "Mistvane";
    return s;
}

TEST(MenuContent, EntriesPerLanguageAndCameraState) {
    struct Case {
        bool japanese;
        bool cameraFound;
        std::vector<std::string> titles;
    };
    // A missing camera adds the setup entry at index 2 and moves the later ones down by one,
    // giving seven entries instead of six.
    const std::vector<Case> cases = {
        {false,
         true,
         {"Virtual camera in use", "Open Preview", "Open at Login", "Privacy", "---",
          "Quit Mistvane"}},
        {false,
         false,
         {"Virtual camera in use", "Open Preview", "Set Up Camera Device", "Open at Login",
          "Privacy", "---", "Quit Mistvane"}},
        {true,
         false,
         {"仮想カメラ使用中", "プレビューを開く", "カメラデバイスを設定する", "ログイン時に起動",
          "プライバシーについて", "---", "Mistvaneを終了"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(titles(menuEntries(state(c.japanese, c.cameraFound))), c.titles)
            << c.japanese << c.cameraFound;
    }
}

TEST(MenuContent, ActionsKeysChecksAndHints) {
    const auto entries = menuEntries(state(false, false, true));
    // An assertion rather than an expectation, because the indexing below would run past the end
    // of a shorter list.
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries[0].action, MenuAction::none) << "the status line must not be choosable";
    EXPECT_EQ(entries[0].toolTip, "Choose Mistvane in your meeting app");
    EXPECT_EQ(entries[1].action, MenuAction::show);
    EXPECT_EQ(entries[1].shortcut, "P");
    EXPECT_EQ(entries[2].action, MenuAction::activateCamera);
    EXPECT_EQ(entries[3].action, MenuAction::toggleLogin);
    EXPECT_TRUE(entries[3].checked);
    EXPECT_EQ(entries[4].action, MenuAction::openPrivacy);
    EXPECT_EQ(entries[6].action, MenuAction::quit);
    EXPECT_EQ(entries[6].shortcut, "Q");
    for (std::size_t i : {2u, 4u}) {
        EXPECT_TRUE(entries[i].shortcut.empty()) << i;
    }
    // With the camera found there is no setup entry, so the login toggle sits at index 2 here, not
    // 3.
    EXPECT_FALSE(menuEntries(state(false, true, false))[2].checked);
    EXPECT_EQ(menuEntries(state(true, true))[0].toolTip, "会議アプリでは Mistvane を選択");
}

TEST(MenuContent, IconFollowsActiveAndTooltipShowsStatus) {
    auto s = state(false, true);
    auto look = iconLook(s);
    EXPECT_EQ(look.icon, "video.fill");
    EXPECT_EQ(look.description, "Camera on");
    EXPECT_EQ(look.toolTip,
              "Mistvane ・ Virtual camera in use\nChoose Mistvane in your meeting app");

    // The icon and its description follow the active flag, while the tooltip takes its first line
    // from the status text. Both are therefore changed together here.
    s.active = false;
    s.japanese = true;
    s.status = "待機中";
    look = iconLook(s);
    EXPECT_EQ(look.icon, "video.slash");
    EXPECT_EQ(look.description, "カメラ停止");
    EXPECT_EQ(look.toolTip, "Mistvane ・ 待機中\n会議アプリでは Mistvane を選択");

    // A status that is not one of the known phrases must appear as it stands. The state is still
    // Japanese and inactive from the step above.
    s.status = "unknown phrase";
    EXPECT_EQ(iconLook(s).toolTip, "Mistvane ・ unknown phrase\n会議アプリでは Mistvane を選択");
}

// Who reads the camera follows the status, in the tooltip and the menu's status line.
TEST(MenuContent, ReadersFollowTheStatus) {
    struct Case {
        bool japanese;
        std::vector<std::string> readers;
        std::string line;
    };
    // Reader names follow the status after a dash, joined by "、" in Japanese and by a comma and
    // space in English. With no readers the dash goes too, leaving the bare status.
    const Case cases[] = {
        {true, {"Chromium"}, "仮想カメラ使用中 — Chromium"},
        {false, {"Chromium"}, "Virtual camera in use — Chromium"},
        {true, {"Chromium", "obs"}, "仮想カメラ使用中 — Chromium、obs"},
        {false, {"Chromium", "obs"}, "Virtual camera in use — Chromium, obs"},
        {false, {}, "Virtual camera in use"},
    };
    for (const auto& c : cases) {
        auto s = state(c.japanese, true);
        s.readers = c.readers;
        const std::string hint =
            c.japanese ? "会議アプリでは Mistvane を選択" : "Choose Mistvane in your meeting app";
        // The same line must appear in both places: followed by the hint in the tooltip, and alone
        // as the title of the first menu entry.
        EXPECT_EQ(iconLook(s).toolTip, "Mistvane ・ " + c.line + "\n" + hint);
        EXPECT_EQ(menuEntries(s).front().title, c.line);
    }
}

}  // namespace
}  // namespace mistvane
