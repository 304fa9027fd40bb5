/*
 * A timer polls the layer's generation; when it changes, poll copies the picture into picture_ and
 * asks for a repaint, and updatePaintNode later makes a texture from that copy. Input runs the
 * other way: mouse, wheel and gesture handlers compute a changed Layout and hand it to the model.
 * dragStart_ and pinchAnchor_ hold the reference point of a gesture under way, and a resize step
 * drops a started drag. Until a model is set, no handler edits anything.
 */
#include "app/ui/PreviewSurface.h"

#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGRectangleNode>
#include <QWheelEvent>

#include <cmath>

#include "app/pipeline/PreviewLayer.h"
#include "app/ui/ModelPanel.h"

namespace mistvane::ui {

namespace {

// Presses that travel less than this stay clicks.
constexpr double kDragThreshold = 3;
// How often the layer is looked at for a newer picture (its samples come at most 30 per second).
constexpr int kPollMilliseconds = 15;

// A copy of a BGRA picture; other formats are never enqueued for the preview.
QImage imageOf(const Sample& sample) {
    if (!sample.buffer || sample.buffer->format() != PixelFormat::BGRA) {
        return {};
    }
    // The lock must outlive `view`, which only wraps the locked memory. It is released on return,
    // after the copy has been made.
    const auto lock = sample.buffer->lockReadOnly();
    if (!lock) {
        return {};
    }
    const QImage view(lock->data(0), sample.buffer->width(), sample.buffer->height(),
                      static_cast<qsizetype>(lock->stride(0)), QImage::Format_RGB32);
    // The pool reuses the buffer, so the window keeps its own copy.
    return view.copy();
}

}  // namespace

PreviewSurface::PreviewSurface(QQuickItem* parent) : QQuickItem(parent) {
    // Without this flag the scene graph would not call updatePaintNode.
    setFlag(ItemHasContents);
    setAcceptedMouseButtons(Qt::LeftButton);
    poll_.setInterval(kPollMilliseconds);
    connect(&poll_, &QTimer::timeout, this, &PreviewSurface::poll);
}

PreviewSurface::~PreviewSurface() = default;

void PreviewSurface::setModel(QObject* source) {
    if (source_ == source) {
        return;
    }
    source_ = source;
    model_ = ModelPanel::of(source);
    reset();
    pinchAnchor_.reset();
    layer_ = model_ ? model_->layerForPreview() : nullptr;
    // The count belongs to one layer, so it restarts here. A layer still at generation 0 has
    // nothing new to show.
    seen_ = 0;
    if (layer_) {
        updateReadiness();
        poll_.start();
        poll();
    } else {
        poll_.stop();
    }
    emit modelChanged();
}

void PreviewSurface::itemChange(ItemChange change, const ItemChangeData& data) {
    QQuickItem::itemChange(change, data);
    if (change == ItemSceneChange) {
        // The item can move to another window; the former one must no longer trigger updates.
        disconnect(windowShown_);
        if (data.window) {
            windowShown_ = connect(data.window, &QWindow::visibleChanged, this,
                                   &PreviewSurface::updateReadiness);
        }
    }
    // Hiding the window does not change the item's own visible flag, so that case needs the
    // connection above.
    if (change == ItemSceneChange || change == ItemVisibleHasChanged) {
        updateReadiness();
    }
}

void PreviewSurface::updateReadiness() {
    if (layer_) {
        layer_->setReady(isVisible() && window() && window()->isVisible());
    }
}

void PreviewSurface::poll() {
    if (!layer_) {
        return;
    }
    const std::uint64_t generation = layer_->generation();
    if (generation == seen_) {
        return;
    }
    // Noted before the conversion, so a picture that cannot be drawn is reported once and not at
    // each tick.
    seen_ = generation;
    const auto sample = layer_->displayed();
    QImage next = sample ? imageOf(*sample) : QImage();
    if (sample && next.isNull()) {
        // The picture shown stays; the pipeline flushes the layer before its next sample.
        layer_->reportFailure();
        return;
    }
    // A removal with nothing on show is neither counted nor repainted.
    if (next.isNull() && picture_.isNull()) {
        return;
    }
    picture_ = std::move(next);
    pictureChanged_ = true;
    ++pictures_;
    emit picturesChanged();
    update();
}

// The tree is a white rectangle with at most one image child. Qt runs this while the GUI thread is
// blocked, so picture_ and pictureChanged_ are read without a lock.
QSGNode* PreviewSurface::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    auto* background = static_cast<QSGRectangleNode*>(old);
    if (!background) {
        background = window()->createRectangleNode();
        background->setColor(Qt::white);
    }
    const QRectF box = boundingRect();
    background->setRect(box);

    auto* image = static_cast<QSGImageNode*>(background->firstChild());
    if (picture_.isNull() || box.isEmpty()) {
        if (image) {
            // Removing a child does not free it, hence the delete that follows.
            background->removeChildNode(image);
            delete image;
        }
        pictureChanged_ = false;
        return background;
    }
    const bool added = image == nullptr;
    if (added) {
        image = window()->createImageNode();
        // As owner, the node deletes the old texture when a new one is set, and the last one with
        // itself.
        image->setOwnsTexture(true);
        image->setFiltering(QSGTexture::Linear);
    }
    // A repaint caused by a resize alone keeps the uploaded texture.
    if (added || pictureChanged_) {
        image->setTexture(window()->createTextureFromImage(picture_));
        pictureChanged_ = false;
    }
    // Aspect fit: the uncovered area shows the white background.
    const QSizeF fitted = QSizeF(picture_.size()).scaled(box.size(), Qt::KeepAspectRatio);
    // The spare room is split evenly: a 1280×720 picture in a 640×480 box becomes 640×360 and
    // starts at y = 60.
    image->setRect(QRectF(box.center().x() - fitted.width() / 2,
                          box.center().y() - fitted.height() / 2, fitted.width(), fitted.height()));
    if (added) {
        // Only a node with its texture may join the tree.
        background->appendChildNode(image);
    }
    return background;
}

void PreviewSurface::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (!model_) {
        return;
    }
    // Keeping the layout of the press lets each move use the whole travel since then, so rounding
    // or limits do not add up over many small steps.
    dragStart_ = DragStart{event->position(), model_->layout()};
    dragging_ = false;
}

void PreviewSurface::mouseMoveEvent(QMouseEvent* event) {
    dragTo(event->position());
}

void PreviewSurface::dragTo(QPointF p) {
    if (!dragStart_) {
        return;
    }
    const double w = width();
    const double h = height();
    // Written as a negation so that NaN is rejected too; both values are divisors below.
    if (!(w > 0) || !(h > 0)) {
        return;
    }
    const double dx = p.x() - dragStart_->point.x();
    // Item coordinates grow downwards, as Layout::y does.
    const double dy = p.y() - dragStart_->point.y();
    // The threshold counts only until the drag has begun. After that, a pointer back near its
    // start still moves the person.
    if (!dragging_ && std::hypot(dx, dy) < kDragThreshold) {
        return;
    }
    dragging_ = true;
    if (!model_) {
        return;
    }
    // Starts from the current layout, so only the position is taken from the press. In an item 400
    // wide, 100 to the right passes the old x plus 0.25.
    Layout next = model_->layout();
    next.move(dragStart_->layout.x + dx / w, dragStart_->layout.y + dy / h);
    model_->setLayout(next);
}

void PreviewSurface::mouseReleaseEvent(QMouseEvent* event) {
    const double w = width();
    const double h = height();
    if (!dragStart_ || !(w > 0) || !(h > 0)) {
        reset();
        return;
    }
    const QPointF p = event->position();
    if (dragging_) {
        // The release can lie beyond the last move event, so its point is applied as well.
        dragTo(p);
    } else if (boundingRect().contains(p) && model_) {
        // A press that never became a drag is a click: at (100, 150) in a 400×300 item it asks for
        // x = 0.25 and y = 0.5.
        Layout next = model_->layout();
        next.move(p.x() / w, p.y() / h);
        model_->setLayout(next);
    }
    reset();
}

// The mouse was taken away, so the drag ends without a release and the layout stays as the last
// move left it.
void PreviewSurface::mouseUngrabEvent() {
    reset();
}

void PreviewSurface::reset() {
    dragStart_.reset();
    dragging_ = false;
}

void PreviewSurface::magnify(double magnification, Phase phase) {
    if (!model_) {
        return;
    }
    // A drag going on would keep computing positions from the layout before the resize.
    dragStart_.reset();
    const Layout current = model_->layout();
    // A step without a `began`, such as a wheel notch or the first zoom after BeginNativeGesture,
    // takes its anchor here.
    if (phase == Phase::began || !pinchAnchor_) {
        pinchAnchor_ = model_->resizeAnchor(current);
    }
    Layout next = current;
    // Steps multiply: two of 0.1 ask for 1.1 times the size reached each time, not 1.2 times the
    // first.
    next.zoom(current.size * (1 + magnification), *pinchAnchor_);
    model_->setLayout(next);
    if (phase == Phase::ended || phase == Phase::none) {
        pinchAnchor_.reset();
    }
}

void PreviewSurface::wheelEvent(QWheelEvent* event) {
    // Ctrl + wheel resizes for mice without a touchpad; each notch is a 10 % step.
    if (!(event->modifiers() & Qt::ControlModifier) || event->angleDelta().y() == 0) {
        // An ignored wheel event goes on to the items below or around this one.
        event->ignore();
        return;
    }
    event->accept();
    // A usual notch reports 120, and 120 / 1200 = 0.1; finer wheels give smaller steps.
    magnify(event->angleDelta().y() / 1200.0, Phase::none);
}

bool PreviewSurface::event(QEvent* event) {
    if (event->type() != QEvent::NativeGesture) {
        return QQuickItem::event(event);
    }
    auto* gesture = static_cast<QNativeGestureEvent*>(event);
    switch (gesture->gestureType()) {
        case Qt::BeginNativeGesture:
            // The next zoom step takes a fresh anchor.
            pinchAnchor_.reset();
            dragStart_.reset();
            break;
        case Qt::ZoomNativeGesture:
            magnify(gesture->value(), Phase::changed);
            break;
        case Qt::EndNativeGesture:
            pinchAnchor_.reset();
            break;
        default:
            return QQuickItem::event(event);
    }
    gesture->accept();
    return true;
}

}  // namespace mistvane::ui
