#pragma once

#include <QLocalServer>
#include <QObject>

#include <functional>
#include <optional>
#include <string>

namespace mistvane {

// One launcher per user: the first listens on a socket in the user's private runtime folder;
// a later start asks it to open the preview and ends (the user opened the app again).
class SingleInstance final : public QObject {
    Q_OBJECT

  public:
    // $XDG_RUNTIME_DIR/mistvane/launcher.sock; absent without a private runtime folder.
    static std::optional<std::string> defaultPath();

    // True when a launcher answers on `path` and took the request to open the preview.
    static bool askRunning(const std::string& path);

    // Listens on `path`; `reopened` runs on this thread for each request. False when the
    // socket cannot be made (then the launcher simply runs alone).
    bool listen(const std::string& path, std::function<void()> reopened);

  private:
    QLocalServer server_;
    std::function<void()> reopened_;
};

}  // namespace mistvane
