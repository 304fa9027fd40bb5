#pragma once

#include <optional>
#include <string>
#include <string_view>

// Identifiers fixed at build time and shared by the app and the camera service.
namespace mistvane::ids {

inline constexpr std::string_view kAppIdentifier = "app.mistvane.Mistvane";
inline constexpr std::string_view kCameraIdentifier = "app.mistvane.Mistvane.Camera";
inline constexpr std::string_view kProductName = "Mistvane";

inline constexpr std::string_view kDeviceUid = "E74A2D6A-B3DF-4191-B45E-3AE9B5368CF8";
inline constexpr std::string_view kSourceStreamUid = "FD46AD51-5330-4F4A-BBFD-9DD64BC6928D";
inline constexpr std::string_view kSinkStreamUid = "54D36370-22AF-4300-B851-D53585A78061";

// Folder of the camera service's socket: $XDG_RUNTIME_DIR/mistvane (mode 0700).
// Absent when XDG_RUNTIME_DIR is unset or not an absolute path.
std::optional<std::string> serviceDirectory();
// $XDG_RUNTIME_DIR/mistvane/camera.sock, or absent as above.
std::optional<std::string> serviceSocketPath();

}  // namespace mistvane::ids
