#pragma once

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>

namespace mistvane::ui {

// The little character on a background, clipped to a rounded rectangle: the mood cards, the
// appearance miniature and the slider knobs. The figure's square frame is given in the item's
// coordinates; its colours are scaled by `saturation` (0 grey, 1 as drawn, above 1 stronger).
class CharacterView : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor background MEMBER background_ WRITE setBackground NOTIFY changed)
    Q_PROPERTY(double cornerRadius MEMBER cornerRadius_ WRITE setCornerRadius NOTIFY changed)
    Q_PROPERTY(double figureX MEMBER figureX_ WRITE setFigureX NOTIFY changed)
    Q_PROPERTY(double figureY MEMBER figureY_ WRITE setFigureY NOTIFY changed)
    Q_PROPERTY(double figureSize MEMBER figureSize_ WRITE setFigureSize NOTIFY changed)
    Q_PROPERTY(double saturation MEMBER saturation_ WRITE setSaturation NOTIFY changed)
    Q_PROPERTY(double figureOpacity MEMBER figureOpacity_ WRITE setFigureOpacity NOTIFY changed)
    Q_PROPERTY(bool mirrored MEMBER mirrored_ WRITE setMirrored NOTIFY changed)
    // Drawn at this many times its size, to stay sharp when the item is scaled up.
    Q_PROPERTY(double detail MEMBER detail_ WRITE setDetail NOTIFY changed)

  public:
    explicit CharacterView(QQuickItem* parent = nullptr);

    void paint(QPainter* painter) override;

    void setBackground(const QColor& color);
    void setCornerRadius(double radius);
    void setFigureX(double x);
    void setFigureY(double y);
    void setFigureSize(double size);
    void setSaturation(double saturation);
    void setFigureOpacity(double opacity);
    void setMirrored(bool mirrored);
    void setDetail(double detail);

    // The character picture, loaded once: the bundled picture, else the person symbol, else
    // an empty image.
    static const QImage& character();
    // `image` with its colours mixed with their luma: 0 grey, 1 unchanged, 2 twice as vivid.
    static QImage saturated(const QImage& image, double saturation);

  signals:
    void changed();

  protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

  private:
    void set(double& field, double value);
    void sizeTexture();

    QColor background_ = Qt::white;
    double cornerRadius_ = 0;
    double figureX_ = 0;
    double figureY_ = 0;
    double figureSize_ = 0;
    double saturation_ = 1;
    double figureOpacity_ = 1;
    bool mirrored_ = false;
    double detail_ = 1;
    // The character at the last saturation drawn.
    QImage tinted_;
    double tintedSaturation_ = -1;
};

}  // namespace mistvane::ui
