/*
 * Shows the launcher's state as a tray icon with a menu. Entries are pulled: rebuild() calls
 * entries_ for the current list and sends a choice back through chosen_. The look is pushed:
 * setLook() stores it and passes it on if an icon exists. makeTray() creates that icon, at once or
 * when TrayWatch reports a host, from the stored look, so a look set earlier is not lost.
 */
#include "app/launcher/StatusItem.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMessageBox>

#include <utility>

#include "app/settings/Texts.h"

namespace mistvane {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

StatusItem::StatusItem(std::function<std::vector<MenuEntry>()> entries,
                       std::function<void(MenuAction)> chosen, bool waitForHost, QObject* parent)
    : QObject(parent), entries_(std::move(entries)), chosen_(std::move(chosen)) {
    // The tray shows the application's display name as the item's title.
    QGuiApplication::setApplicationDisplayName(q(appName()));
    // Qt does not show the tooltips of menu entries unless asked.
    menu_.setToolTipsVisible(true);
    connect(&menu_, &QMenu::aboutToShow, this, &StatusItem::rebuild);
    rebuild();
    // Gives makeTray() a picture to show if it runs before the first setLook().
    look_.icon = "video.slash";
    if (!waitForHost) {
        makeTray();
        return;
    }
    watch_ = std::make_unique<TrayWatch>();
    // Connected before present() is asked, so a host that appears in between is not missed. If
    // both lead to makeTray(), the second call returns at once.
    connect(watch_.get(), &TrayWatch::appeared, this, &StatusItem::makeTray);
    if (watch_->present()) {
        makeTray();
    }
}

StatusItem::~StatusItem() {
    if (tray_) {
        tray_->hide();
    }
}

void StatusItem::makeTray() {
    if (tray_) {
        return;
    }
    tray_ = std::make_unique<QSystemTrayIcon>();
    // The icon does not own the menu. tray_ is declared after menu_ and so destroyed before it,
    // which keeps this pointer valid for the icon's whole life.
    tray_->setContextMenu(&menu_);
    // A click on the icon opens the same menu, as the status item does.
    connect(tray_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason r) {
                if (r == QSystemTrayIcon::Trigger) {
                    menu_.popup(QCursor::pos());
                }
            });
    tray_->setIcon(picture(look_.icon));
    tray_->setToolTip(q(look_.toolTip));
    tray_->show();
}

QIcon StatusItem::picture(const std::string& name) {
    // Only these two names have a path built for them: "video.fill" becomes
    // :/mistvane/icons/video.fill.svg.
    if (name != "video.fill" && name != "video.slash") {
        return {};
    }
    return QIcon(QStringLiteral(":/mistvane/icons/") + q(name) + QStringLiteral(".svg"));
}

void StatusItem::setLook(const IconLook& look) {
    look_ = look;
    if (tray_) {
        tray_->setIcon(picture(look.icon));
        tray_->setToolTip(q(look.toolTip));
    }
}

void StatusItem::showError(const std::string& text) {
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(q(appName()));
    box.setText(q(text));
    box.setStandardButtons(QMessageBox::Ok);
    // Blocks the caller until the box is closed, while a nested event loop keeps timers and
    // signals running.
    box.exec();
}

void StatusItem::rebuild() {
    // Deletes the actions the menu owns along with their connections, so old entries cannot fire
    // twice.
    menu_.clear();
    for (const MenuEntry& entry : entries_()) {
        if (entry.separator) {
            menu_.addSeparator();
            continue;
        }
        QAction* action = menu_.addAction(q(entry.title));
        action->setToolTip(entry.toolTip.empty() ? q(entry.title) : q(entry.toolTip));
        if (!entry.shortcut.empty()) {
            action->setShortcut(QKeySequence(QStringLiteral("Ctrl+") + q(entry.shortcut)));
        }
        // Qt flips the tick itself on a click; the next rebuild sets it from the entry again.
        if (entry.action == MenuAction::toggleLogin) {
            action->setCheckable(true);
            action->setChecked(entry.checked);
        }
        // Skips the connection below, so a text-only entry never reaches chosen_.
        if (entry.action == MenuAction::none) {
            action->setEnabled(false);
            continue;
        }
        // Copied because the list from entries_() is gone once the loop ends, long before the
        // entry is chosen.
        const MenuAction what = entry.action;
        // Queued, so that the menu has closed before an action opens a window or an alert.
        connect(
            action, &QAction::triggered, this, [this, what] { chosen_(what); },
            Qt::QueuedConnection);
    }
}

}  // namespace mistvane
