#pragma once

#include <QtQml/qqmlregistration.h>
#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QQuickItem>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <optional>

#include "app/settings/Layout.h"
#include "app/ui/PanelModel.h"

namespace mistvane {
class PreviewLayer;
}

namespace mistvane::ui {

// The live picture: draws the newest output picture of the preview layer, aspect-fit on white,
// and places the person: a click puts the placement point at the clicked point, a drag moves it
// by the pointer's travel, a pinch (or Ctrl + wheel) resizes about an anchor held for the whole
// gesture. Every edit writes a whole new layout into the model. The layer is ready for pictures
// only while the surface is shown, and hears of a picture the surface cannot draw.
class PreviewSurface : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    // The video process's model, or any PanelModel.
    Q_PROPERTY(QObject* model READ model WRITE setModel NOTIFY modelChanged)
    // Counts the pictures taken from the layer (a new picture or its removal).
    Q_PROPERTY(int pictures READ pictures NOTIFY picturesChanged)

  public:
    // Where a resize step stands in its gesture.
    enum class Phase { none, began, changed, ended };

    explicit PreviewSurface(QQuickItem* parent = nullptr);
    ~PreviewSurface() override;

    QObject* model() const { return source_; }
    void setModel(QObject* model);
    int pictures() const { return pictures_; }

    // One step of a resize gesture: `magnification` is the change since the previous step.
    void magnify(double magnification, Phase phase);

  signals:
    void modelChanged();
    void picturesChanged();

  protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseUngrabEvent() override;
    void wheelEvent(QWheelEvent* event) override;
    bool event(QEvent* event) override;
    void itemChange(ItemChange change, const ItemChangeData& data) override;

  private:
    struct DragStart {
        QPointF point;
        Layout layout;
    };

    void poll();
    // The layer takes samples only while the surface can be seen.
    void updateReadiness();
    void dragTo(QPointF p);
    void reset();

    QPointer<QObject> source_;
    QPointer<PanelModel> model_;
    std::shared_ptr<PreviewLayer> layer_;
    QTimer poll_;
    QMetaObject::Connection windowShown_;
    std::uint64_t seen_ = 0;
    QImage picture_;
    bool pictureChanged_ = false;
    int pictures_ = 0;

    std::optional<DragStart> dragStart_;
    bool dragging_ = false;
    std::optional<Point> pinchAnchor_;
};

}  // namespace mistvane::ui
