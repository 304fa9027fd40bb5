#pragma once

#include <string>

#include "common/CameraProtocol.h"

namespace mistvane::extension {

// Creates $XDG_RUNTIME_DIR/mistvane (mode 0700, ours, not a link) and a listening socket at
// `path` inside it. A leftover socket nobody answers on is replaced; a live one (another
// service) or anything that is not a socket is left alone and reported in `error`.
protocol::OwnedFd listenOnServiceSocket(const std::string& path, std::string& error);

}  // namespace mistvane::extension
