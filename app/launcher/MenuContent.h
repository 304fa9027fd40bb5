#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mistvane {

// What a status-menu entry does when chosen.
enum class MenuAction { none, show, activateCamera, toggleLogin, openPrivacy, quit };

// One entry of the status menu, as plain data.
struct MenuEntry {
    bool separator = false;
    std::string title;
    MenuAction action = MenuAction::none;  // none: shown disabled
    std::string shortcut;                  // key with Ctrl, empty for none
    bool checked = false;
    std::string toolTip;

    bool operator==(const MenuEntry&) const = default;
};

// What the menu and the icon are built from.
struct MenuState {
    std::string status;
    bool active = false;
    bool cameraFound = false;  // the virtual device was found at the last poll
    // The device is there for PipeWire readers, but the v4l2loopback device is missing.
    bool loopbackMissing = false;
    bool loginEnabled = false;
    bool japanese = false;
    std::string appName;
    std::vector<std::string> readers;  // applications reading the camera, as the service names them
};

// The look of the status icon.
struct IconLook {
    std::string icon;         // resource name of the picture
    std::string description;  // spoken name of the picture
    std::string toolTip;
};

// The menu's entries, in order, for one state.
std::vector<MenuEntry> menuEntries(const MenuState& state);
IconLook iconLook(const MenuState& state);
// The status as the menu's first line and the tooltip both show it: the display text of the
// status phrase, then who reads the camera ("仮想カメラ使用中 — Chromium").
std::string statusLine(const MenuState& state);

// A desktop notification's two texts.
struct Notice {
    std::string summary;
    std::string body;
};
// Said once when the camera works for PipeWire readers only.
Notice loopbackNotice(const MenuState& state);
// Said once when no tray host showed up and the preview window stands in for the icon.
Notice trayFallbackNotice(const MenuState& state);

}  // namespace mistvane
