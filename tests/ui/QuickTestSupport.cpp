/*
 * Gives the UI tests a running GUI application, windows that show QML, and mouse input aimed at
 * items. Both ways of opening a window start the application, prepare the engine, set the
 * properties and only then load the source; they return null when loading or showing fails, so
 * callers must check. Tests then look items up by object name, turn them into window points and
 * pass those to the input functions.
 */
#include "tests/ui/QuickTestSupport.h"

#include <QFile>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>

#include "app/ui/PanelHost.h"

namespace mistvane::test {

void startGui() {
    static bool started = false;
    if (started) {
        return;
    }
    started = true;
    // Both variables must be set before the application object is built, since Qt reads them while
    // starting up.
    setenv("LANGUAGE", "en", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Has to come before the first Quick window is shown; the backend cannot change afterwards.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    if (QCoreApplication::instance()) {
        return;
    }
    // QGuiApplication keeps a reference to argc and the argv pointer for its whole life, so they
    // must not be locals of this call.
    static int argc = 1;
    static char name[] = "test-ui";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt's own process-end routines still need it.
    new QGuiApplication(argc, argv);
}

namespace {
// Takes the window over and hands it back only once it is loaded and exposed. On failure it is
// destroyed here, after any QML errors have been logged.
std::unique_ptr<QQuickView> shown(std::unique_ptr<QQuickView> view) {
    if (view->status() != QQuickView::Ready) {
        for (const auto& error : view->errors()) {
            qWarning("%s", qPrintable(error.toString()));
        }
        return nullptr;
    }
    view->show();
    if (!QTest::qWaitForWindowExposed(view.get())) {
        return nullptr;
    }
    return view;
}
}  // namespace

std::unique_ptr<QQuickView> showPanel(const QUrl& url, QObject* model) {
    startGui();
    auto view = std::make_unique<QQuickView>();
    ui::preparePanel(*view->engine());
    view->setResizeMode(QQuickView::SizeViewToRootObject);
    // Required properties need their values when the root object is created, so this must precede
    // setSource. The model is passed as a plain pointer and stays the caller's.
    view->setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(model)}});
    view->setSource(url);
    return shown(std::move(view));
}

std::unique_ptr<QQuickView> showQml(const QByteArray& qml, const QVariantMap& properties) {
    startGui();
    static QTemporaryDir dir;
    static int serial = 0;
    // A new file for each call (Harness1.qml, Harness2.qml and so on) in a directory that lasts
    // until the process ends.
    const QString path = dir.filePath(QStringLiteral("Harness%1.qml").arg(++serial));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(qml) != qml.size()) {
        return nullptr;
    }
    // Writes out buffered text before the engine reads the file.
    file.close();
    auto view = std::make_unique<QQuickView>();
    ui::preparePanel(*view->engine());
    view->setResizeMode(QQuickView::SizeViewToRootObject);
    view->setInitialProperties(properties);
    view->setSource(QUrl::fromLocalFile(path));
    return shown(std::move(view));
}

QQuickItem* find(QQuickView& view, const QString& name) {
    return find(view.rootObject(), name);
}

// Depth-first through the visual children, starting with `root` itself; the first match wins.
// Popups and tips are not visual children of their owner, so they need findChild instead.
QQuickItem* find(QQuickItem* root, const QString& name) {
    if (!root) {
        return nullptr;
    }
    if (root->objectName() == name) {
        return root;
    }
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* hit = find(child, name)) {
            return hit;
        }
    }
    return nullptr;
}

QVariant attached(QObject* object, const char* name) {
    // The object's QML context supplies the imports through which a name such as "Accessible" is
    // resolved.
    return QQmlProperty(object, QString::fromLatin1(name), qmlContext(object)).read();
}

QPoint at(QQuickItem* item) {
    return at(item, QPointF(item->width() / 2, item->height() / 2));
}

QPoint at(QQuickItem* item, QPointF local) {
    // Includes any scaling or offset of the item and its parents, then rounds to whole points, so
    // a target may be off by up to half a point.
    return item->mapToScene(local).toPoint();
}

void click(QQuickView& view, QPoint p) {
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, p);
}
void press(QQuickView& view, QPoint p) {
    QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, p);
}
void moveTo(QQuickView& view, QPoint p) {
    QTest::mouseMove(&view, p);
}
void release(QQuickView& view, QPoint p) {
    QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, p);
}

void releaseWithoutMove(QQuickView& view, QPoint p) {
    // Sent straight to the window. The left button is the one that changed, and no button remains
    // down afterwards.
    QMouseEvent event(QEvent::MouseButtonRelease, QPointF(p), QPointF(p),
                      QPointF(view.mapToGlobal(p)), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &event);
}

}  // namespace mistvane::test

// Fontconfig keeps its caches for the life of the process; the sanitizer build's leak check
// would count them.
extern "C" const char* __lsan_default_suppressions() {
    // One rule per line: leaks whose stack passes through a module matching the pattern are
    // ignored.
    return "leak:libfontconfig.so\n";
}
