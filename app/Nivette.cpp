#include "app/Nivette.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QMetaObject>

#include <memory>
#include <string>
#include <vector>

#include "app/channel/Arguments.h"
#include "app/launcher/Delegate.h"
#include "app/pipeline/linux/ServiceCameraSystem.h"
#include "app/ui/PanelHost.h"
#include "app/video/Model.h"
#include "app/video/VideoDelegate.h"
#include "app/video/VideoPlatform.h"
#include "common/CommandLine.h"
#include "common/Identifiers.h"
#include "common/Log.h"

namespace mistvane {

namespace {

// Runs one role's delegate: start() once the loop runs, willTerminate() on the way out.
template <typename D>
int run(QApplication& app, std::unique_ptr<D> delegate) {
    QObject::connect(&app, &QCoreApplication::aboutToQuit, delegate.get(),
                     [d = delegate.get()] { d->willTerminate(); });
    QMetaObject::invokeMethod(
        delegate.get(), [d = delegate.get()] { d->start(); }, Qt::QueuedConnection);
    return app.exec();
}

// The channel keeps the real standard output; descriptor 1 then points at standard error so
// that nothing a library prints can end up among the status lines.
int takeChannel() {
    const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        return fd < 0 ? STDOUT_FILENO : fd;
    }
    return fd;
}

}  // namespace

CommandLine Nivette::commandLine() {
    return CommandLine(
        "mistvane", "[OPTION]...",
        "A virtual camera named Mistvane that shows you faintly on white.\n"
        "Without options it stays in the tray and starts its video process when an app reads\n"
        "the camera or the preview is asked for.",
        {
            {channel::kPreviewFlag, "", "open the preview window at once"},
            {channel::kSampleCameraFlag, "", "add the camera \"Sample\" that plays a photograph"},
            {channel::kVerboseFlag, "", "log per-frame details"},
            {channel::kVideoFlag, "", "run as the video process (the launcher starts it so)"},
        });
}

int Nivette::main(int argc, char** argv) {
    // Read before any display or thread exists, and before QApplication takes its own options
    // out of argv.
    CommandLine line = commandLine();
    if (const auto exit = line.finish(line.parse(argc, argv))) {
        return *exit;
    }
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const bool video = line.has(channel::kVideoFlag);
    Log::setVerbose(line.has(channel::kVerboseFlag));
    if (video) {
        // Started through /proc/self/exe, which would name the process "exe" in ps and top;
        // named before any thread exists, so the threads inherit it.
        ::prctl(PR_SET_NAME, "mistvane", 0, 0, 0);
    }
    const int channelFd = video ? takeChannel() : -1;

    QApplication app(argc, argv);
    QApplication::setApplicationName(
        QString::fromUtf8(ids::kProductName.data(), ids::kProductName.size()));
    QApplication::setQuitOnLastWindowClosed(false);
    // Docks and Wayland compositors pair the windows with app.mistvane.Mistvane.desktop.
    const QString id = QString::fromUtf8(ids::kAppIdentifier.data(), ids::kAppIdentifier.size());
    QGuiApplication::setDesktopFileName(id);
    QApplication::setWindowIcon(
        QIcon::fromTheme(id, QIcon(QStringLiteral(":/mistvane/app.mistvane.Mistvane.svg"))));
    if (video) {
        // Declared first: the model runs on these pieces until the delegate is gone.
        VideoPlatform platform(channel::hasArgument(arguments, channel::kSampleCameraFlag));
        return run(app, std::make_unique<VideoDelegate>(
                            arguments, channelFd, STDIN_FILENO,
                            std::make_unique<Model>(platform.platform()), ui::withPanel()));
    }
    return run(app, std::make_unique<Delegate>(arguments, std::make_unique<ServiceCameraSystem>()));
}

}  // namespace mistvane
