#pragma once

#include <QImage>
#include <QPointF>
#include <QQuickItem>
#include <QQuickView>
#include <QString>

#include <memory>

namespace mistvane::test {

// Starts the GUI application once per test binary: offscreen, software-rendered, English texts.
void startGui();

// A window showing the component at `url` with `model` as its required property.
std::unique_ptr<QQuickView> showPanel(const QUrl& url, QObject* model);
std::unique_ptr<QQuickView> showQml(const QByteArray& qml, const QVariantMap& properties = {});

// The item called `name` under the window's root (or the root's sub-tree given).
QQuickItem* find(QQuickView& view, const QString& name);
QQuickItem* find(QQuickItem* root, const QString& name);

// An attached or grouped property such as "Accessible.name" or "ToolTip.text".
QVariant attached(QObject* object, const char* name);

// Window coordinates of a point of `item` (its centre by default).
QPoint at(QQuickItem* item);
QPoint at(QQuickItem* item, QPointF local);

void click(QQuickView& view, QPoint p);
void press(QQuickView& view, QPoint p);
void moveTo(QQuickView& view, QPoint p);
void release(QQuickView& view, QPoint p);
// A release delivered at `p` with no move to it first.
void releaseWithoutMove(QQuickView& view, QPoint p);

}  // namespace mistvane::test
