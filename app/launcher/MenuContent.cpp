#include "app/launcher/MenuContent.h"

#include <utility>

#include "app/pipeline/Sink.h"
#include "app/settings/Texts.h"

namespace mistvane {

namespace {

std::string pick(const MenuState& state, std::string_view japanese, std::string_view english) {
    return std::string(state.japanese ? japanese : english);
}

// "Choose Mistvane in your meeting app", in the state's language.
std::string chooseHint(const MenuState& state) {
    const std::string name(Sink::name);
    return state.japanese ? "会議アプリでは " + name + " を選択"
                          : "Choose " + name + " in your meeting app";
}

// The status as shown, followed by who reads the camera: "仮想カメラ使用中 — Chromium".
std::string statusLine(const MenuState& state) {
    std::string line = displayStatus(state.status, state.japanese);
    if (state.readers.empty()) {
        return line;
    }
    line += " — ";
    for (std::size_t i = 0; i < state.readers.size(); ++i) {
        line += (i == 0 ? "" : state.japanese ? "、" : ", ") + state.readers[i];
    }
    return line;
}

}  // namespace

std::vector<MenuEntry> menuEntries(const MenuState& state) {
    auto item = [](std::string title, MenuAction action, std::string shortcut = {}) {
        MenuEntry entry;
        entry.title = std::move(title);
        entry.action = action;
        entry.shortcut = std::move(shortcut);
        return entry;
    };
    std::vector<MenuEntry> entries;
    entries.push_back(item(statusLine(state), MenuAction::none));
    entries.back().toolTip = chooseHint(state);
    entries.push_back(item(pick(state, "プレビューを開く", "Open Preview"), MenuAction::show, "P"));
    if (!state.cameraFound) {
        entries.push_back(item(pick(state, "カメラ拡張を有効にする", "Enable Camera Extension"),
                               MenuAction::activateCamera));
    }
    entries.push_back(
        item(pick(state, "ログイン時に起動", "Open at Login"), MenuAction::toggleLogin));
    entries.back().checked = state.loginEnabled;
    entries.push_back(
        item(pick(state, "プライバシーについて", "Privacy"), MenuAction::openPrivacy));
    MenuEntry separator;
    separator.separator = true;
    entries.push_back(separator);
    entries.push_back(item(state.japanese ? state.appName + "を終了" : "Quit " + state.appName,
                           MenuAction::quit, "Q"));
    return entries;
}

IconLook iconLook(const MenuState& state) {
    IconLook look;
    look.icon = state.active ? "video.fill" : "video.slash";
    look.description = state.active ? pick(state, "カメラ使用中", "Camera on")
                                    : pick(state, "カメラ停止", "Camera off");
    look.toolTip = state.appName + " ・ " + statusLine(state) + "\n" + chooseHint(state);
    return look;
}

}  // namespace mistvane
