#pragma once

#include <QObject>

#include <memory>
#include <string>
#include <vector>

#include "app/channel/CommandReader.h"
#include "app/channel/StatusWriter.h"

namespace mistvane {

// The video process role: reports its status to the launcher and follows the launcher's
// commands; the end of its input ends the process.
class VideoDelegate : public QObject {
    Q_OBJECT

  public:
    // arguments are the process's own (after argv[0]); status lines go to channelFd and
    // commands are read from commandFd (both borrowed for the whole process).
    VideoDelegate(std::vector<std::string> arguments, int channelFd, int commandFd,
                  QObject* parent = nullptr);
    ~VideoDelegate() override;

    // Start-up, once the event loop runs.
    void start();
    // Opens the preview window or brings it to the front.
    void show();
    // Shutdown, from the application's normal termination.
    void willTerminate();

    bool showing() const { return showing_; }

  private:
    // A status report: relayed to the launcher as a status line.
    void changed(const std::string& status, bool active);

    std::vector<std::string> arguments_;
    channel::StatusWriter writer_;
    int commandFd_;
    std::unique_ptr<channel::CommandReader> commands_;
    bool showing_ = false;
};

}  // namespace mistvane
