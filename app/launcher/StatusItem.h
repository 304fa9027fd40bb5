#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <vector>

#include "app/launcher/StatusView.h"
#include "app/launcher/TrayWatch.h"

namespace mistvane {

// The status item as a tray icon whose menu is emptied and filled again from `entries` every
// time it is about to open; a chosen entry goes to `chosen`. Qt picks its tray road (bus or
// XEmbed) once, when the first icon is made, so with `waitForHost` the icon is made only once
// a tray host is there (watched by TrayWatch) instead of at once.
class StatusItem final : public QObject, public StatusView {
    Q_OBJECT

  public:
    StatusItem(std::function<std::vector<MenuEntry>()> entries,
               std::function<void(MenuAction)> chosen, bool waitForHost = false,
               QObject* parent = nullptr);
    ~StatusItem() override;

    void setLook(const IconLook& look) override;
    void showError(const std::string& text) override;
    bool shown() const override { return tray_ != nullptr; }

    // Fills the menu from the current entries (also run by the menu's aboutToShow).
    void rebuild();
    QMenu& menu() { return menu_; }
    // Null until a tray host is there.
    QSystemTrayIcon* tray() { return tray_.get(); }

    // The picture for an icon name of IconLook; a null icon for unknown names.
    static QIcon picture(const std::string& name);

  private:
    std::function<std::vector<MenuEntry>()> entries_;
    std::function<void(MenuAction)> chosen_;
    void makeTray();

    QMenu menu_;
    IconLook look_;
    std::unique_ptr<TrayWatch> watch_;
    std::unique_ptr<QSystemTrayIcon> tray_;
};

}  // namespace mistvane
