// mistvane-test-desktop --watcher | --notifications
//
// Plays a piece of a desktop on the session bus and prints what it is told, one line each:
// a StatusNotifierWatcher with a registered host ("item <service>" for each registered item)
// or a notification server ("notify <summary>" then "body <body>").
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>
#include <cstring>

namespace {

// Flushing per line matters because stdout goes to a log file in the tests, where it would be
// block-buffered. A test polling that log would see nothing until this process ended.
void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Slot, signal and property names here are the wire protocol, since main() exports them as they
// stand under the interface name in Q_CLASSINFO. Renaming one changes what D-Bus callers find.
class Watcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

  public:
    // Constant, so a client asking for a tray host is told there is one although
    // RegisterStatusNotifierHost keeps no record.
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return items_; }

  public slots:
    void RegisterStatusNotifierItem(const QString& service) {
        // Entries are appended in arrival order and stay until exit; a service that registers
        // twice is listed and printed twice.
        items_ << service;
        say(QStringLiteral("item ") + service);
        emit StatusNotifierItemRegistered(service);
    }
    void RegisterStatusNotifierHost(const QString&) {}

  signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();

  private:
    QStringList items_;
};

class Notifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

  public slots:
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int) {
        say(QStringLiteral("notify ") + summary);
        say(QStringLiteral("body ") + body);
        // Ids start at 1, because the notification protocol reserves 0 for "replaces nothing". The
        // replaces argument is ignored, so a replacement gets a new id and new lines too.
        return ++last_;
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }

  private:
    uint last_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || argc != 2) {
        std::fprintf(stderr, "usage: mistvane-test-desktop --watcher|--notifications\n");
        return 2;
    }
    Watcher watcher;
    Notifications notifications;
    QObject* served = nullptr;
    QString service;
    QString path;
    if (std::strcmp(argv[1], "--watcher") == 0) {
        served = &watcher;
        service = QStringLiteral("org.kde.StatusNotifierWatcher");
        path = QStringLiteral("/StatusNotifierWatcher");
    } else if (std::strcmp(argv[1], "--notifications") == 0) {
        served = &notifications;
        service = QStringLiteral("org.freedesktop.Notifications");
        path = QStringLiteral("/org/freedesktop/Notifications");
    } else {
        return 2;
    }
    // The object goes up before the name is claimed, so a client that reacts to the name appearing
    // finds the object already there.
    if (!bus.registerObject(path, served,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                QDBusConnection::ExportAllProperties) ||
        !bus.registerService(service)) {
        std::fprintf(stderr, "mistvane-test-desktop: cannot serve %s\n",
                     service.toUtf8().constData());
        return 1;
    }
    // Calls are only handled once exec() runs, so this line precedes every "item" or "notify"
    // line. TraySystemTest relies on that when it searches for "\nitem ".
    say(QStringLiteral("ready ") + service);
    return app.exec();
}

#include "TestDesktop.moc"
