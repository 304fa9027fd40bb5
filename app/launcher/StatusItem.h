#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <functional>
#include <vector>

#include "app/launcher/StatusView.h"

namespace mistvane {

// The status item as a tray icon whose menu is emptied and filled again from `entries` every
// time it is about to open; a chosen entry goes to `chosen`.
class StatusItem final : public QObject, public StatusView {
    Q_OBJECT

  public:
    StatusItem(std::function<std::vector<MenuEntry>()> entries,
               std::function<void(MenuAction)> chosen, QObject* parent = nullptr);
    ~StatusItem() override;

    void setLook(const IconLook& look) override;
    void showError(const std::string& text) override;

    // Fills the menu from the current entries (also run by the menu's aboutToShow).
    void rebuild();
    QMenu& menu() { return menu_; }
    QSystemTrayIcon& tray() { return tray_; }

    // The picture for an icon name of IconLook; a null icon for unknown names.
    static QIcon picture(const std::string& name);

  private:
    std::function<std::vector<MenuEntry>()> entries_;
    std::function<void(MenuAction)> chosen_;
    QMenu menu_;
    QSystemTrayIcon tray_;
};

}  // namespace mistvane
