#pragma once

#include <string>
#include <string_view>

namespace mistvane::channel {

// Decodes bytes as UTF-8 and returns valid UTF-8: every maximal invalid subsequence
// becomes one U+FFFD replacement character.
std::string decodeUtf8Lossy(std::string_view bytes);

}  // namespace mistvane::channel
