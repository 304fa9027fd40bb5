/*
 * Builds the video process's flag list and looks flags up by whole-string comparison, so
 * "--video=1" does not count as "--video".
 */
#include "app/channel/Arguments.h"

#include <algorithm>

namespace mistvane::channel {

bool hasArgument(const std::vector<std::string>& arguments, std::string_view flag) {
    return std::ranges::find(arguments, flag) != arguments.end();
}

// With preview and verbose set but not sampleCamera, the result is "--video", "--preview",
// "--verbose".
std::vector<std::string> videoArguments(bool preview, bool sampleCamera, bool verbose) {
    std::vector<std::string> arguments{std::string(kVideoFlag)};
    if (preview) {
        arguments.emplace_back(kPreviewFlag);
    }
    if (sampleCamera) {
        arguments.emplace_back(kSampleCameraFlag);
    }
    if (verbose) {
        arguments.emplace_back(kVerboseFlag);
    }
    return arguments;
}

}  // namespace mistvane::channel
