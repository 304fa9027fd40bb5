#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

#include "app/settings/Layout.h"
#include "app/ui/PanelModel.h"

namespace mistvane::ui {

// The model as the views see it: the settings record's values, the texts derived from them and
// the edits the controls make. Every edit writes a changed copy of the model's layout. Holds no
// settings of its own; only the size slider's anchor lives here for the length of one drag.
class PanelState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The video process's model, or any PanelModel.
    Q_PROPERTY(QObject* model READ model WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(bool choosing READ choosing WRITE setChoosing NOTIFY choosingChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool statusShown READ statusShown NOTIFY statusChanged)
    // Index in the mood order, -1 for none.
    Q_PROPERTY(int mood READ mood NOTIFY layoutChanged)
    Q_PROPERTY(int lastMood READ lastMood NOTIFY layoutChanged)
    Q_PROPERTY(double size READ size NOTIFY layoutChanged)
    Q_PROPERTY(double x READ x NOTIFY layoutChanged)
    Q_PROPERTY(double y READ y NOTIFY layoutChanged)
    Q_PROPERTY(bool mirror READ mirror WRITE setMirror NOTIFY layoutChanged)
    Q_PROPERTY(QString camera READ camera WRITE setCamera NOTIFY layoutChanged)
    Q_PROPERTY(double transparency READ transparency WRITE setTransparency NOTIFY layoutChanged)
    Q_PROPERTY(double saturation READ saturation WRITE setSaturation NOTIFY layoutChanged)
    Q_PROPERTY(double motion READ motion WRITE setMotion NOTIFY layoutChanged)
    Q_PROPERTY(double fps READ fps NOTIFY layoutChanged)
    Q_PROPERTY(QString moodText READ moodText NOTIFY layoutChanged)
    Q_PROPERTY(QString resetLabel READ resetLabel NOTIFY layoutChanged)
    Q_PROPERTY(QStringList cameraNames READ cameraNames NOTIFY camerasChanged)
    Q_PROPERTY(QStringList cameraIds READ cameraIds NOTIFY camerasChanged)
    // The desktop asks for fewer animations.
    Q_PROPERTY(bool reduceMotion READ reduceMotion CONSTANT)

  public:
    explicit PanelState(QObject* parent = nullptr);

    QObject* model() const { return source_; }
    void setModel(QObject* model);

    bool choosing() const;
    void setChoosing(bool choosing);
    QString status() const;
    bool statusShown() const;

    int mood() const;
    int lastMood() const;
    double size() const { return layout().size; }
    double x() const { return layout().x; }
    double y() const { return layout().y; }
    bool mirror() const { return layout().mirror; }
    void setMirror(bool mirror);
    QString camera() const;
    void setCamera(const QString& camera);
    double transparency() const { return layout().transparency(); }
    void setTransparency(double value);
    double saturation() const { return layout().saturation(); }
    void setSaturation(double value);
    double motion() const { return layout().motion(); }
    void setMotion(double value);
    double fps() const { return layout().fps(); }
    QString moodText() const;
    QString resetLabel() const;
    QStringList cameraNames() const;
    QStringList cameraIds() const;
    static bool reduceMotion();

    // The four moods in their order: title, hint and preset values.
    Q_INVOKABLE QString moodTitle(int index) const;
    Q_INVOKABLE QString moodHint(int index) const;
    // x, size, saturation, transparency.
    Q_INVOKABLE QVariantMap moodValues(int index) const;

    Q_INVOKABLE void applyMood(int index);
    Q_INVOKABLE void restoreMood();
    Q_INVOKABLE void refresh();
    // The size slider (value = size × 100). One drag resizes about the anchor taken when it
    // began; a change outside a drag takes a fresh anchor.
    Q_INVOKABLE void beginSizeDrag();
    Q_INVOKABLE void endSizeDrag();
    Q_INVOKABLE void setSizeValue(double value);

  signals:
    void modelChanged();
    void choosingChanged();
    void statusChanged();
    void layoutChanged();
    void camerasChanged();

  private:
    Layout layout() const;
    void write(const Layout& layout);

    QPointer<QObject> source_;
    QPointer<PanelModel> model_;
    std::optional<Point> sliderAnchor_;
};

}  // namespace mistvane::ui
