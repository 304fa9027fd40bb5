/*
 * Turns one MenuState into the texts and entries of the status menu, the look of the icon and two
 * notifications. The functions keep nothing between calls and show nothing themselves; the result
 * is plain data for whoever draws it. The menu's first entry and the icon's tooltip both take
 * their text from statusLine() and chooseHint(), so they agree for the same state.
 */
#include "app/launcher/MenuContent.h"

#include <utility>

#include "app/pipeline/Sink.h"
#include "app/settings/Texts.h"

namespace mistvane {

namespace {

// Copies the chosen text into a string of its own, so the result does not depend on the views
// passed in.
std::string pick(const MenuState& state, std::string_view japanese, std::string_view english) {
    return std::string(state.japanese ? japanese : english);
}

// "Choose Mistvane in your meeting app", in the state's language.
std::string chooseHint(const MenuState& state) {
    const std::string name(Sink::name);
    return state.japanese ? "会議アプリでは " + name + " を選択"
                          : "Choose " + name + " in your meeting app";
}

}  // namespace

// The status as shown, followed by who reads the camera: "仮想カメラ使用中 — Chromium".
std::string statusLine(const MenuState& state) {
    std::string line = displayStatus(state.status, state.japanese);
    if (state.readers.empty()) {
        return line;
    }
    line += " — ";
    for (std::size_t i = 0; i < state.readers.size(); ++i) {
        // The separator goes before each reader except the first: readers "A" and "B" give " — A,
        // B" in English and " — A、B" in Japanese.
        line += (i == 0 ? "" : state.japanese ? "、" : ", ") + state.readers[i];
    }
    return line;
}

Notice loopbackNotice(const MenuState& state) {
    return {
        state.appName,
        pick(state,
             "PipeWire を使うアプリ（ブラウザなど）では Mistvane カメラを使えます。V4L2 "
             "だけを読むアプリには v4l2loopback が必要です。Mistvane のメニューから設定できます。",
             "Apps that use PipeWire (such as browsers) can use the Mistvane camera. Apps "
             "that read only V4L2 need v4l2loopback: set it up from the Mistvane menu.")};
}

Notice trayFallbackNotice(const MenuState& state) {
    return {state.appName,
            pick(state,
                 "トレイが見つからないため、Mistvane のウィンドウを開きました。もう一度開くには"
                 "アプリ一覧から Mistvane を起動し、終了するにはウィンドウで Ctrl+Q を押して"
                 "ください。",
                 "No system tray was found, so Mistvane opened its window. Start Mistvane again "
                 "from your applications to reopen it; press Ctrl+Q in the window to quit.")};
}

std::vector<MenuEntry> menuEntries(const MenuState& state) {
    // Leaves checked, toolTip and separator at their defaults. Entries that need more are changed
    // through entries.back(), which has to happen before the next push_back.
    auto item = [](std::string title, MenuAction action, std::string shortcut = {}) {
        MenuEntry entry;
        entry.title = std::move(title);
        entry.action = action;
        entry.shortcut = std::move(shortcut);
        return entry;
    };
    std::vector<MenuEntry> entries;
    // MenuAction::none makes this a line to read, not to choose.
    entries.push_back(item(statusLine(state), MenuAction::none));
    entries.back().toolTip = chooseHint(state);
    entries.push_back(item(pick(state, "プレビューを開く", "Open Preview"), MenuAction::show, "P"));
    // At most one set-up entry appears. A camera that was not found wins over a missing loopback
    // device, and both entries lead to the same action. With neither problem the menu has six
    // entries counting the separator, otherwise seven.
    if (!state.cameraFound) {
        entries.push_back(item(pick(state, "カメラデバイスを設定する", "Set Up Camera Device"),
                               MenuAction::activateCamera));
    } else if (state.loopbackMissing) {
        entries.push_back(item(pick(state, "一部のアプリにはカメラが見えません（v4l2loopback）…",
                                    "Some apps cannot see the camera (v4l2loopback)…"),
                               MenuAction::activateCamera));
    }
    entries.push_back(
        item(pick(state, "ログイン時に起動", "Open at Login"), MenuAction::toggleLogin));
    entries.back().checked = state.loginEnabled;
    entries.push_back(
        item(pick(state, "プライバシーについて", "Privacy"), MenuAction::openPrivacy));
    // Built by hand because a separator has no title or action; the drawing code looks at the flag
    // first and ignores the rest.
    MenuEntry separator;
    separator.separator = true;
    entries.push_back(separator);
    entries.push_back(item(state.japanese ? state.appName + "を終了" : "Quit " + state.appName,
                           MenuAction::quit, "Q"));
    return entries;
}

IconLook iconLook(const MenuState& state) {
    IconLook look;
    // These names must stay in step with StatusItem::picture(), which gives a null icon for any
    // other name.
    look.icon = state.active ? "video.fill" : "video.slash";
    look.description = state.active ? pick(state, "カメラ使用中", "Camera on")
                                    : pick(state, "カメラ停止", "Camera off");
    look.toolTip = state.appName + " ・ " + statusLine(state) + "\n" + chooseHint(state);
    return look;
}

}  // namespace mistvane
