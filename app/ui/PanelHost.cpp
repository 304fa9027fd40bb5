/*
 * Connects the QML panel to its host: it prepares an engine with the resource import path and the
 * accessible buttons, and puts that step and the panel's URL into the video delegate's hooks.
 */
#include "app/ui/PanelHost.h"

#include "app/ui/ControlAccessible.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QQmlEngine>

#include <utility>

// The views' module is linked statically.
Q_IMPORT_QML_PLUGIN(Mistvane_UiPlugin)

namespace mistvane::ui {

void preparePanel(QQmlEngine& engine) {
    engine.addImportPath(QStringLiteral("qrc:/"));
    installControlAccessible();
}

VideoDelegate::Hooks withPanel(VideoDelegate::Hooks hooks) {
    hooks.panel = kPanelUrl;
    hooks.prepare = preparePanel;
    return hooks;
}

}  // namespace mistvane::ui
