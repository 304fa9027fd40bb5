/*
 * Looks for a tray host by two roads, the owner of an X11 selection and a property of the bus
 * watcher, until one says yes. A repeating timer starts a look, and the watcher's name appearing
 * on the bus asks it at once. Both roads end in found(), which stops the timer and emits the
 * signal. present_ and asking_ keep the answers from being reported twice and bus calls from
 * piling up.
 */
#include "app/launcher/TrayWatch.h"

#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>

#include <cstdlib>
#include <cstring>

namespace mistvane {

namespace {

constexpr int kLookMs = 500;

// The XEmbed tray of the first screen, asked on Qt's own X connection (round trips of a few
// microseconds on a local server).
bool xembedTray() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (connection == nullptr) {
        return false;
    }
    static constexpr char kName[] = "_NET_SYSTEM_TRAY_S0";
    // The 1 means only-if-exists: the server answers with no atom instead of creating the name.
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, std::strlen(kName), kName), nullptr);
    if (atom == nullptr) {
        return false;
    }
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE) {
        return false;  // nobody ever made the name: no tray
    }
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, selection), nullptr);
    const bool owned = owner != nullptr && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return owned;
}

}  // namespace

TrayWatch::TrayWatch(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus watcher_ stays null, and the timer goes on asking X11 alone.
    if (bus.isConnected()) {
        watcher_ = std::make_unique<QDBusServiceWatcher>(QString::fromLatin1(kWatcherService), bus,
                                                         QDBusServiceWatcher::WatchForRegistration);
        connect(watcher_.get(), &QDBusServiceWatcher::serviceRegistered, this,
                &TrayWatch::askWatcher);
    }
    timer_.setInterval(kLookMs);
    connect(&timer_, &QTimer::timeout, this, &TrayWatch::look);
    timer_.start();
    // This look can find an XEmbed tray before the creator has connected to `appeared`, so the
    // creator has to read present() as well.
    look();
}

TrayWatch::~TrayWatch() = default;

void TrayWatch::look() {
    if (present_) {
        return;
    }
    if (xembedTray()) {
        found();
        return;
    }
    askWatcher();
}

void TrayWatch::askWatcher() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // One question at a time: a call may take 4 * 500 = 2000 ms, and the ticks that fall in that
    // time return here.
    if (present_ || asking_ || !bus.isConnected()) {
        return;
    }
    // Qt's tray takes the bus road only when a host has registered with the watcher, so that
    // is what counts here too.
    QDBusMessage get = QDBusMessage::createMethodCall(
        QString::fromLatin1(kWatcherService), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QString::fromLatin1(kWatcherService) << QStringLiteral("IsStatusNotifierHostRegistered");
    asking_ = true;
    auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(get, kLookMs * 4), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        asking_ = false;
        const QDBusPendingReply<QDBusVariant> reply = *w;
        // An error, such as no watcher on the bus, leaves present_ false, so the next tick asks
        // again.
        if (!reply.isError() && reply.value().variant().toBool()) {
            found();
        }
    });
}

void TrayWatch::found() {
    // The X11 look may succeed while a bus answer is still on its way; the later one ends here.
    if (present_) {
        return;
    }
    present_ = true;
    timer_.stop();
    emit appeared();
}

}  // namespace mistvane
