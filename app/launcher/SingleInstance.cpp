#include "app/launcher/SingleInstance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QLocalSocket>

#include <utility>

#include "common/Identifiers.h"

namespace mistvane {

namespace {

constexpr char kRequest[] = "preview\n";
constexpr int kWaitMs = 1000;

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// The folder must be ours alone: a real directory (not a link) of this user, mode 0700.
bool privateFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

}  // namespace

std::optional<std::string> SingleInstance::defaultPath() {
    const auto folder = ids::serviceDirectory();
    if (!folder || !privateFolder(*folder)) {
        return std::nullopt;
    }
    return *folder + "/launcher.sock";
}

bool SingleInstance::askRunning(const std::string& path) {
    QLocalSocket socket;
    socket.connectToServer(q(path));
    if (!socket.waitForConnected(kWaitMs)) {
        return false;
    }
    socket.write(kRequest);
    if (!socket.waitForBytesWritten(kWaitMs)) {
        return false;
    }
    // The first closes the connection once it has the request.
    socket.waitForDisconnected(kWaitMs);
    return true;
}

bool SingleInstance::listen(const std::string& path, std::function<void()> reopened) {
    reopened_ = std::move(reopened);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    // A socket nobody answers on is left from a launcher that ended without cleaning up.
    QLocalServer::removeServer(q(path));
    if (!server_.listen(q(path))) {
        return false;
    }
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_.nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                if (!peer->canReadLine()) {
                    if (peer->bytesAvailable() > 64) {
                        peer->disconnectFromServer();  // not a request of ours
                    }
                    return;
                }
                const QByteArray line = peer->readLine(64);
                peer->disconnectFromServer();
                if (line == kRequest && reopened_) {
                    reopened_();
                }
            });
        }
    });
    return true;
}

}  // namespace mistvane
