#include "app/ui/PanelHost.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QQmlEngine>

// The views' module is linked statically.
Q_IMPORT_QML_PLUGIN(Mistvane_UiPlugin)

namespace mistvane::ui {

void preparePanel(QQmlEngine& engine) {
    engine.addImportPath(QStringLiteral("qrc:/"));
}

}  // namespace mistvane::ui
