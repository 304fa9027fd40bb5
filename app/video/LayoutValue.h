#pragma once

#include <QMetaType>
#include <QString>

#include "app/settings/Layout.h"

namespace mistvane {

// The settings record as the window's views see it: a value, copied on every read. Assigning
// a field of `model.layout` in QML writes the whole changed copy back into the model, which
// applies and saves it. Moods are named "normal", "small", "cool" and "quiet"; "" is none.
class LayoutValue {
    Q_GADGET
    Q_PROPERTY(double size READ size WRITE setSize)
    Q_PROPERTY(double x READ x WRITE setX)
    Q_PROPERTY(double y READ y WRITE setY)
    Q_PROPERTY(bool mirror READ mirror WRITE setMirror)
    Q_PROPERTY(QString camera READ camera WRITE setCamera)
    // Refresh step 0…6 (rounded and clamped when written).
    Q_PROPERTY(double motion READ motion WRITE setMotion)
    Q_PROPERTY(double fps READ fps)
    // 0…100 and 0…200.
    Q_PROPERTY(double transparency READ transparency WRITE setTransparency)
    Q_PROPERTY(double saturation READ saturation WRITE setSaturation)
    // The mood the record matches exactly, and the one last applied.
    Q_PROPERTY(QString mood READ mood)
    Q_PROPERTY(QString lastMood READ lastMood)

  public:
    LayoutValue() = default;
    explicit LayoutValue(Layout layout) : layout_(std::move(layout)) {}

    const Layout& layout() const { return layout_; }

    double size() const { return layout_.size; }
    void setSize(double v) { layout_.size = v; }
    double x() const { return layout_.x; }
    void setX(double v) { layout_.x = v; }
    double y() const { return layout_.y; }
    void setY(double v) { layout_.y = v; }
    bool mirror() const { return layout_.mirror; }
    void setMirror(bool v) { layout_.mirror = v; }
    QString camera() const { return QString::fromStdString(layout_.camera); }
    void setCamera(const QString& v) { layout_.camera = v.toStdString(); }
    double motion() const { return layout_.motion(); }
    void setMotion(double v) { layout_.setMotion(v); }
    double fps() const { return layout_.fps(); }
    double transparency() const { return layout_.transparency(); }
    void setTransparency(double v) { layout_.setTransparency(v); }
    double saturation() const { return layout_.saturation(); }
    void setSaturation(double v) { layout_.setSaturation(v); }
    QString mood() const { return moodName(layout_.mood()); }
    QString lastMood() const { return moodName(layout_.lastMood); }

    static QString moodName(std::optional<Mood> mood);
    static std::optional<Mood> moodNamed(const QString& name);

    bool operator==(const LayoutValue& other) const { return layout_ == other.layout_; }

  private:
    Layout layout_;
};

}  // namespace mistvane

Q_DECLARE_METATYPE(mistvane::LayoutValue)
