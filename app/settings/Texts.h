#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mistvane {

// The product name: the virtual device's name and the fallback application name.
inline constexpr std::string_view kProductName = "Mistvane";
// Status while the Mistvane camera device is not available yet: "Mistvane カメラの準備待ち".
std::string waitingStatus();
// Status while the camera's device node cannot be read by the user; a lasting error (it holds
// "許可").
inline constexpr std::string_view kDeniedStatus =
    "video グループかデバイスの権限でカメラを許可してください";

namespace DisplayLanguage {
// True when the first piece of the tag (split at "-" and "_", empty pieces dropped, compared in
// lower case) is "ja".
bool isJapanese(std::optional<std::string_view> tag);
// The user's first preferred language tag: the first entry of LANGUAGE, else LC_ALL,
// LC_MESSAGES, LANG; the codeset and modifier of a locale name are dropped ("ja_JP.UTF-8" ->
// "ja_JP"). Absent when none is set.
std::optional<std::string> preferredLanguage();
// Chosen once per process from preferredLanguage().
bool japanese();
}  // namespace DisplayLanguage

// Picks the Japanese or the English text by the display language. Call it qualified
// (mistvane::tr) wherever Qt's QObject::tr could be in scope.
std::string tr(std::string_view japanese, std::string_view english);

// The application's display name from the build, or the product name.
const std::string& appName();

// Label of a refresh rate in frames per second: "約10秒に1回" / "Every 10s", "最大5 fps" /
// "Up to 5 fps".
std::string motionLabel(double fps, bool japanese);
std::string motionLabel(double fps);

// The window's note that the person segmentation model could not be loaded (no person will
// be shown); a phrase of its own, never sent to the launcher.
inline constexpr std::string_view kNoPersonModelStatus = "人物の切り抜きモデルを読み込めません";

// A status the app reports, in both languages.
struct StatusText {
    std::string japanese;
    std::string english;
};
// Every status phrase the app reports (the Japanese text is the one reported).
const std::vector<StatusText>& statusTexts();

// A status phrase as shown to the user; phrases not in the table come back unchanged.
std::string displayStatus(std::string_view status, bool japanese);
std::string displayStatus(std::string_view status);

}  // namespace mistvane
