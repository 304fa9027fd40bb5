/*
 * Paints a figure over a filled, rounded background. The source picture is loaded once and shared
 * by all items, while each item keeps its own copy recoloured for its saturation. Setters store a
 * value and emit changed, which the constructor ties to update(), so a new property needs only
 * that signal to be repainted. The detail factor works apart from painting: it sizes the texture
 * that the item is drawn into.
 */
#include "app/ui/CharacterView.h"

#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>

namespace mistvane::ui {

namespace {

QImage loadCharacter() {
    QImage picture(QStringLiteral(":/mistvane/mistvaneCharacter.png"));
    if (!picture.isNull()) {
        return picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
    QSvgRenderer symbol(QStringLiteral(":/mistvane/icons/person-fill.svg"));
    if (!symbol.isValid()) {
        return {};
    }
    // The symbol is rasterised once at 128 by 128 pixels, so larger figures are scaled up from
    // that. The fill is needed because a new QImage holds uninitialised pixels.
    QImage drawn(128, 128, QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    QPainter painter(&drawn);
    symbol.render(&painter);
    return drawn;
}

}  // namespace

CharacterView::CharacterView(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(this, &CharacterView::changed, this, [this] { update(); });
}

const QImage& CharacterView::character() {
    static const QImage picture = loadCharacter();
    return picture;
}

QImage CharacterView::saturated(const QImage& image, double saturation) {
    QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // NaN or infinity would pass through the arithmetic into the rounding, so it counts as 1,
    // unchanged colours.
    if (!std::isfinite(saturation)) {
        saturation = 1;
    }
    for (int row = 0; row < out.height(); ++row) {
        auto* pixel = reinterpret_cast<QRgb*>(out.scanLine(row));
        for (int col = 0; col < out.width(); ++col) {
            const QRgb p = pixel[col];
            const double a = qAlpha(p);
            const double r = qRed(p);
            const double g = qGreen(p);
            const double b = qBlue(p);
            // Rec. 709 luma; premultiplied channels stay within 0 … alpha.
            const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
            // Moves a channel away from or towards the luma. For red 200 at alpha 200 with green
            // and blue 0, luma is 42.52; saturation 2 gives red 357.48, cut to 200, and green
            // −42.52, cut to 0. A channel above alpha would not be a valid premultiplied colour.
            auto mix = [&](double c) {
                return static_cast<int>(
                    std::lround(std::clamp(luma + saturation * (c - luma), 0.0, a)));
            };
            pixel[col] = qRgba(mix(r), mix(g), mix(b), static_cast<int>(a));
        }
    }
    return out;
}

void CharacterView::paint(QPainter* painter) {
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    const QRectF box(0, 0, width(), height());
    clip.addRoundedRect(box, cornerRadius_, cornerRadius_);
    painter->setClipPath(clip);
    painter->fillRect(box, background_);

    const QImage& picture = character();
    if (picture.isNull() || figureSize_ <= 0) {
        return;
    }
    // Recolouring walks every pixel, so it runs only when the saturation differs from the last one
    // drawn. At 1 the shared picture is used as it is.
    if (saturation_ != tintedSaturation_) {
        tinted_ = saturation_ == 1 ? picture : saturated(picture, saturation_);
        tintedSaturation_ = saturation_;
    }
    // Set after the background is filled, so that only the figure fades.
    painter->setOpacity(std::clamp(figureOpacity_, 0.0, 1.0));
    const QRectF frame(figureX_, figureY_, figureSize_, figureSize_);
    if (mirrored_) {
        // Together these map x to 2 · centre − x, which flips the figure in place: in a frame from
        // 10 to 50, x = 10 lands on 50. The clip was set before and is not flipped.
        painter->translate(frame.center().x() * 2, 0);
        painter->scale(-1, 1);
    }
    painter->drawImage(frame, tinted_);
}

void CharacterView::set(double& field, double value) {
    // An unchanged value emits nothing, which spares a repaint.
    if (field != value) {
        field = value;
        emit changed();
    }
}

void CharacterView::setBackground(const QColor& color) {
    if (background_ != color) {
        background_ = color;
        emit changed();
    }
}

void CharacterView::setCornerRadius(double radius) {
    set(cornerRadius_, radius);
}
void CharacterView::setFigureX(double x) {
    set(figureX_, x);
}
void CharacterView::setFigureY(double y) {
    set(figureY_, y);
}
void CharacterView::setFigureSize(double size) {
    set(figureSize_, size);
}
void CharacterView::setSaturation(double saturation) {
    set(saturation_, saturation);
}
void CharacterView::setFigureOpacity(double opacity) {
    set(figureOpacity_, opacity);
}

void CharacterView::setDetail(double detail) {
    // A value outside 1 to 4, or not finite, is ignored and the previous detail stays.
    if (std::isfinite(detail) && detail >= 1 && detail <= 4 && detail != detail_) {
        detail_ = detail;
        sizeTexture();
        emit changed();
    }
}

void CharacterView::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    if (detail_ != 1) {
        sizeTexture();
    }
}

void CharacterView::sizeTexture() {
    // Rounded up so that a fractional size is fully covered: width 30.3 at detail 1.5 is 45.45, so
    // 46 pixels.
    setTextureSize(QSize(static_cast<int>(std::ceil(width() * detail_)),
                         static_cast<int>(std::ceil(height() * detail_))));
}

void CharacterView::setMirrored(bool mirrored) {
    if (mirrored_ != mirrored) {
        mirrored_ = mirrored;
        emit changed();
    }
}

}  // namespace mistvane::ui
