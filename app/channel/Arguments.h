#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mistvane::channel {

inline constexpr std::string_view kVideoFlag = "--video";
inline constexpr std::string_view kPreviewFlag = "--preview";
inline constexpr std::string_view kSampleCameraFlag = "--sample-camera";
inline constexpr std::string_view kVerboseFlag = "--verbose";

// True when one argument equals flag exactly; position and order do not matter.
bool hasArgument(const std::vector<std::string>& arguments, std::string_view flag);

// The video process's arguments after argv[0]: "--video", then "--preview" when the window
// is wanted at once, then "--sample-camera" and "--verbose" when the launcher was given them.
std::vector<std::string> videoArguments(bool preview, bool sampleCamera, bool verbose = false);

}  // namespace mistvane::channel
