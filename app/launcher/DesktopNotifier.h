#pragma once

#include <string>

namespace mistvane {

// Desktop notifications through org.freedesktop.Notifications on the session bus. Sent
// without waiting for an answer; without a notification server nothing happens.
class DesktopNotifier {
  public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    // True when the message was handed to the bus.
    static bool notify(const std::string& summary, const std::string& body);
};

}  // namespace mistvane
