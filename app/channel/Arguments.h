#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mistvane::channel {

inline constexpr std::string_view kVideoFlag = "--video";
inline constexpr std::string_view kPreviewFlag = "--preview";
inline constexpr std::string_view kSampleCameraFlag = "--sample-camera";

// True when one argument equals flag exactly; position and order do not matter.
bool hasArgument(const std::vector<std::string>& arguments, std::string_view flag);

// The video process's arguments after argv[0]: "--video", then "--preview" when the window
// is wanted at once, then "--sample-camera" when the launcher was given it.
std::vector<std::string> videoArguments(bool preview, bool sampleCamera);

}  // namespace mistvane::channel
