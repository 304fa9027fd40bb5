#pragma once

#include <string>

#include "app/launcher/MenuContent.h"

namespace mistvane {

// The launcher's visible item: its icon and tooltip, and the error alert of the menu's
// actions. The menu itself is built from menuEntries() whenever it opens.
class StatusView {
  public:
    virtual ~StatusView() = default;
    virtual void setLook(const IconLook& look) = 0;
    virtual void showError(const std::string& text) = 0;
    // The user can see the item (a tray host shows it).
    virtual bool shown() const { return true; }
};

}  // namespace mistvane
