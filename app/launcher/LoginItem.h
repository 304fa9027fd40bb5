#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mistvane {

// The app's login item: an XDG autostart entry `mistvane.desktop` in the user's autostart
// folder, which the desktop session starts at login.
class LoginItem {
  public:
    enum class Status { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };
    static constexpr std::string_view kFileName = "mistvane.desktop";

    // `folder` holds the entry (e.g. ~/.config/autostart); `executable` is what it starts.
    LoginItem(std::string folder, std::string executable);
    // $XDG_CONFIG_HOME/autostart, or ~/.config/autostart.
    static std::string defaultFolder();

    // The entry's text for `executable` and the display name; absent when the path cannot be
    // written into an entry (not absolute, or holding control characters).
    static std::optional<std::string> entry(std::string_view executable, std::string_view name);

    // Enabled while the entry exists and the session has not been told to skip it.
    Status status() const;
    // Writes the entry; false with `error` set when it could not be written.
    bool registerItem(std::string& error);
    // Removes the entry; false with `error` set when it is still there.
    bool unregisterItem(std::string& error);

  private:
    std::string folder_;
    std::string executable_;
};

}  // namespace mistvane
