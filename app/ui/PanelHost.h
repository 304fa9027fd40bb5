#pragma once

#include <QUrl>

class QQmlEngine;

namespace mistvane::ui {

// The window's whole content: the QML component `Panel`, with one required property `model`
// (a mistvane::PanelModel*). Its root item has a fixed width and its natural height; host it in
// a QQuickView with QQuickView::SizeViewToRootObject.
inline const QUrl kPanelUrl{QStringLiteral("qrc:/Mistvane/Ui/Panel.qml")};

// Makes the views' module known to `engine`; call before loading kPanelUrl.
void preparePanel(QQmlEngine& engine);

}  // namespace mistvane::ui
