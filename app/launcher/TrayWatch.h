#pragma once

#include <QObject>
#include <QTimer>

#include <memory>

class QDBusServiceWatcher;

namespace mistvane {

// Watches for a tray host: a StatusNotifierWatcher with a registered host on the session bus,
// or an XEmbed tray (the owner of the _NET_SYSTEM_TRAY_S0 selection on X11). Hosts may come
// after the app (an autostarted app racing the panel), so it keeps looking; `appeared` is
// emitted once, when the first one shows up. Never blocks: bus questions are asynchronous.
class TrayWatch : public QObject {
    Q_OBJECT

  public:
    static constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";

    explicit TrayWatch(QObject* parent = nullptr);
    ~TrayWatch() override;

    bool present() const { return present_; }

  signals:
    void appeared();

  private:
    void look();
    void askWatcher();
    void found();

    std::unique_ptr<QDBusServiceWatcher> watcher_;
    QTimer timer_;
    bool present_ = false;
    bool asking_ = false;
};

}  // namespace mistvane
