#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mistvane::units {

inline constexpr std::string_view kSocketUnit = "mistvane-camera.socket";
inline constexpr std::string_view kServiceUnit = "mistvane-camera.service";
// The line in both units that names the version that wrote them.
inline constexpr std::string_view kVersionKey = "X-Mistvane-Version=";

// Compares versions as text with runs of digits compared as numbers ("1.10" is newer than
// "1.9", "01" equals "1"). Negative, zero or positive like strcmp.
int compareVersions(std::string_view a, std::string_view b);

// The version recorded in a unit's text; absent when it has none.
std::optional<std::string> unitVersion(std::string_view text);

// One word of an ExecStart line: double-quoted, with the characters systemd would otherwise
// expand escaped. Absent for words no unit line can carry (empty, or with control characters).
std::optional<std::string> execWord(std::string_view word);

// The socket unit: the camera service's socket in the user's runtime folder.
std::string socketUnit(std::string_view version);
// The service unit running `camera` for the app `writer`; absent when a path cannot be
// written into a unit (see execWord) or is not absolute.
std::optional<std::string> serviceUnit(std::string_view camera, std::string_view writer,
                                       std::string_view version);

}  // namespace mistvane::units
