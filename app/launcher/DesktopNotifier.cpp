/*
 * Sends one desktop notification as a Notify call over D-Bus, giving up with false when the
 * session bus is not connected.
 */
#include "app/launcher/DesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace mistvane {

bool DesktopNotifier::notify(const std::string& summary, const std::string& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return false;
    }
    // The argument types make up the signature the server expects, so 0u must stay unsigned and -1
    // signed; 0 replaces no earlier notification and -1 leaves the expiry to the server.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(kService), QStringLiteral("/org/freedesktop/Notifications"),
        QString::fromLatin1(kService), QStringLiteral("Notify"));
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
    call << QStringLiteral("Mistvane") << 0u << QStringLiteral("mistvane")
         << QString::fromStdString(summary) << QString::fromStdString(body) << QStringList()
         << QVariantMap() << -1;
    return bus.send(call);
}

}  // namespace mistvane
