#include "app/launcher/LoginItem.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "app/settings/SettingsStore.h"
#include "app/settings/Texts.h"

namespace mistvane {

namespace {

// An Exec word: always quoted; inside the quotes ", `, $ and \ take a backslash, and every
// backslash is doubled again by the string escaping of the file; % starts field codes.
std::optional<std::string> execArgument(std::string_view word) {
    if (word.empty() || !word.starts_with('/')) {
        return std::nullopt;
    }
    std::string out = "\"";
    for (const char c : word) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            return std::nullopt;
        }
        if (c == '"' || c == '`' || c == '$') {
            out += "\\\\";
            out += c;
        } else if (c == '\\') {
            out += "\\\\\\\\";
        } else if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// A string value (TryExec): the backslash is the file's only escape character here.
std::string stringValue(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

// A single-line value: line breaks and control characters become spaces.
std::string plainValue(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (static_cast<unsigned char>(c) < 0x20) {
            c = ' ';
        }
    }
    return out;
}

std::string configHome() {
    // The settings folder is <config home>/mistvane.
    auto folder = FileSettingsStore::defaultDirectory();
    const auto slash = folder.rfind('/');
    return slash == std::string::npos ? std::string() : folder.substr(0, slash);
}

}  // namespace

LoginItem::LoginItem(std::string folder, std::string executable)
    : folder_(std::move(folder)), executable_(std::move(executable)) {}

std::string LoginItem::defaultFolder() {
    return configHome() + "/autostart";
}

std::optional<std::string> LoginItem::entry(std::string_view executable, std::string_view name) {
    const auto exec = execArgument(executable);
    if (!exec) {
        return std::nullopt;
    }
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=" + plainValue(name) + "\n";
    text += "Exec=" + *exec + "\n";
    // A removed program is skipped instead of failing at every login.
    text += "TryExec=" + stringValue(executable) + "\n";
    text += "Icon=app.mistvane.Mistvane\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    // Started once the panel is up where the session supports the delay, so that the tray
    // is there (the app still watches for a late one).
    text += "X-GNOME-Autostart-Delay=5\n";
    return text;
}

LoginItem::Status LoginItem::status() const {
    const auto text = FileSettingsStore(folder_).read(kFileName);
    if (!text) {
        return Status::notRegistered;
    }
    for (const std::string_view off : {"\nHidden=true", "\nX-GNOME-Autostart-enabled=false"}) {
        if (text->find(off) != std::string::npos) {
            return Status::notRegistered;
        }
    }
    return Status::enabled;
}

bool LoginItem::registerItem(std::string& error) {
    const auto text = entry(executable_, appName());
    if (!text) {
        error = mistvane::tr("このプログラムの場所はログイン項目に書けません。",
                             "The program's location cannot be written into a login item.");
        return false;
    }
    if (!FileSettingsStore(folder_).write(kFileName, *text)) {
        error = mistvane::tr("ログイン項目を書き込めませんでした: ",
                             "Could not write the login item: ") +
                folder_ + "/" + std::string(kFileName);
        return false;
    }
    return true;
}

bool LoginItem::unregisterItem(std::string& error) {
    const std::string path = folder_ + "/" + std::string(kFileName);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = mistvane::tr("ログイン項目を削除できませんでした: ",
                             "Could not remove the login item: ") +
                path + " (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

}  // namespace mistvane
