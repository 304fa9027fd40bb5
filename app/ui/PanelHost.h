#pragma once

#include <QUrl>

#include "app/video/VideoDelegate.h"

class QQmlEngine;

namespace mistvane::ui {

// The window's whole content: the QML component `Panel`, with one required property `model`
// (a mistvane::PanelModel*). Its root item has a fixed width and its natural height; host it in
// a QQuickView with QQuickView::SizeViewToRootObject.
inline const QUrl kPanelUrl{QStringLiteral("qrc:/Mistvane/Ui/Panel.qml")};

// Makes the views' module known to `engine`; call before loading kPanelUrl.
void preparePanel(QQmlEngine& engine);

// `hooks` with the panel as the preview window's content, as the video process shows it.
VideoDelegate::Hooks withPanel(VideoDelegate::Hooks hooks = {});

}  // namespace mistvane::ui
