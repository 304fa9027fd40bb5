/*
 * Presents a PanelModel to QML as simple values such as strings, indexes, lists and maps. setModel
 * resolves the given object through ModelPanel::of and forwards its signals, so bindings follow
 * whichever model is current. Nearly all settings follow one path: copy the current Layout, change
 * the copy, and write it back whole through the model, whose signal then refreshes the views.
 * Moods cross to QML as positions in kAllMoods, with −1 for none. Without a model, reads give
 * defaults and writes do nothing.
 */
#include "app/ui/PanelState.h"

#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include "app/settings/Mood.h"
#include "app/settings/Texts.h"
#include "app/ui/ModelPanel.h"

namespace mistvane::ui {

namespace {

QString fromStd(const std::string& text) {
    return QString::fromStdString(text);
}

std::optional<Mood> moodAt(int index) {
    // Indexes come from QML and may be −1, the value indexOf gives for no mood, so out-of-range
    // input yields no mood instead of reading past the array.
    if (index < 0 || index >= static_cast<int>(kAllMoods.size())) {
        return std::nullopt;
    }
    return kAllMoods[static_cast<std::size_t>(index)];
}

int indexOf(std::optional<Mood> mood) {
    // An empty mood fails the loop condition at once and falls through to −1.
    for (std::size_t i = 0; mood && i < kAllMoods.size(); ++i) {
        if (kAllMoods[i] == *mood) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

PanelState::PanelState(QObject* parent) : QObject(parent) {}

bool PanelState::reduceMotion() {
    // GTK's own switch, which GNOME, KDE and Xfce write for their animation settings.
    static const bool reduce = [] {
        const QString base =
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        // The GTK 4 file is asked first. A file that is missing or lacks the key passes the
        // question on to GTK 3, and with no answer at all motion stays on.
        for (const char* folder : {"gtk-4.0", "gtk-3.0"}) {
            const QString path =
                base + QLatin1Char('/') + QLatin1String(folder) + QStringLiteral("/settings.ini");
            if (!QFileInfo::exists(path)) {
                continue;
            }
            QSettings ini(path, QSettings::IniFormat);
            const QVariant value = ini.value(QStringLiteral("Settings/gtk-enable-animations"));
            if (value.isValid()) {
                // Only "false" and "0", in any letter case, switch motion off; another value
                // leaves the animations running.
                const QString text = value.toString().trimmed().toLower();
                return text == QLatin1String("false") || text == QLatin1String("0");
            }
        }
        return false;
    }();
    return reduce;
}

void PanelState::setModel(QObject* source) {
    if (source_ == source) {
        return;
    }
    source_ = source;
    PanelModel* model = ModelPanel::of(source);
    // The old model may live on, and without this its signals would still reach the views after
    // the switch.
    if (model_) {
        disconnect(model_, nullptr, this, nullptr);
    }
    model_ = model;
    if (model_) {
        connect(model_, &PanelModel::layoutChanged, this, &PanelState::layoutChanged);
        connect(model_, &PanelModel::choosingChanged, this, &PanelState::choosingChanged);
        connect(model_, &PanelModel::statusChanged, this, &PanelState::statusChanged);
        connect(model_, &PanelModel::camerasChanged, this, &PanelState::camerasChanged);
        // A notice is part of what status() and statusShown() return, so its change is announced
        // as a status change.
        connect(model_, &PanelModel::noticeChanged, this, &PanelState::statusChanged);
        // When the model is destroyed, bindings on the model and the layout are told to read
        // again.
        connect(model_, &QObject::destroyed, this, [this] {
            emit modelChanged();
            emit layoutChanged();
        });
    }
    // Emitted only after model_ is replaced, because handlers read the new values at once. Every
    // group is announced, since any of them may differ between two models.
    emit modelChanged();
    emit layoutChanged();
    emit choosingChanged();
    emit statusChanged();
    emit camerasChanged();
}

Layout PanelState::layout() const {
    return model_ ? model_->layout() : Layout{};
}

void PanelState::write(const Layout& layout) {
    if (model_) {
        model_->setLayout(layout);
    }
}

bool PanelState::choosing() const {
    return model_ && model_->choosing();
}

void PanelState::setChoosing(bool choosing) {
    if (model_) {
        model_->setChoosing(choosing);
    }
}

namespace {
// The phrases for waiting, previewing and virtual camera in use are compared exactly and before
// translation. If the reported wording changes, it must change here too, or that status counts as
// a problem to show.
bool quiet(const std::string& status) {
    return status == "待機中" || status == "プレビュー中" || status == "仮想カメラ使用中";
}
}  // namespace

QString PanelState::status() const {
    if (!model_) {
        return QString();
    }
    const std::string status = model_->status();
    const std::string notice = model_->notice();
    // A notice replaces only a quiet status: while waiting with a notice, the notice is shown, but
    // a status outside the quiet ones takes precedence over it. Translation comes last because
    // quiet() needs the phrase as reported.
    return fromStd(displayStatus(quiet(status) && !notice.empty() ? notice : status));
}

bool PanelState::statusShown() const {
    // Ordinary operation shows no status line; it appears for a status that is not quiet or for a
    // notice.
    return model_ && (!quiet(model_->status()) || !model_->notice().empty());
}

int PanelState::mood() const {
    return indexOf(layout().mood());
}

int PanelState::lastMood() const {
    return indexOf(layout().lastMood);
}

void PanelState::setMirror(bool mirror) {
    // Starting from the current layout keeps all the other settings, since write replaces the
    // whole record.
    Layout next = layout();
    next.mirror = mirror;
    write(next);
}

QString PanelState::camera() const {
    return fromStd(layout().camera);
}

void PanelState::setCamera(const QString& camera) {
    Layout next = layout();
    next.camera = camera.toStdString();
    write(next);
}

void PanelState::setTransparency(double value) {
    Layout next = layout();
    next.setTransparency(value);
    write(next);
}

void PanelState::setSaturation(double value) {
    Layout next = layout();
    next.setSaturation(value);
    write(next);
}

void PanelState::setMotion(double value) {
    Layout next = layout();
    next.setMotion(value);
    write(next);
}

QString PanelState::moodText() const {
    // A layout that matches no mood is labelled as custom.
    const auto mood = layout().mood();
    return mood ? fromStd(title(*mood)) : fromStd(mistvane::tr("カスタム", "Custom"));
}

QString PanelState::resetLabel() const {
    const auto last = layout().lastMood;
    // Without a last mood there is nothing to return to, so the label says how to get one.
    if (!last) {
        return fromStd(mistvane::tr("気分を選ぶと元に戻せます", "Choose a mood to enable reset"));
    }
    const std::string t = title(*last);
    return fromStd(mistvane::tr("「" + t + "」の設定に戻す", "Reset to " + t));
}

QStringList PanelState::cameraNames() const {
    QStringList names;
    if (model_) {
        // Same source and order as cameraIds, so position i means the same camera in both lists as
        // long as the cameras do not change between the two calls.
        for (const auto& camera : model_->cameraChoices()) {
            names << fromStd(camera.name);
        }
    }
    return names;
}

QStringList PanelState::cameraIds() const {
    QStringList ids;
    if (model_) {
        for (const auto& camera : model_->cameraChoices()) {
            ids << fromStd(camera.uid);
        }
    }
    return ids;
}

QString PanelState::moodTitle(int index) const {
    const auto mood = moodAt(index);
    return mood ? fromStd(title(*mood)) : QString();
}

QString PanelState::moodHint(int index) const {
    const auto mood = moodAt(index);
    return mood ? fromStd(hint(*mood)) : QString();
}

QVariantMap PanelState::moodValues(int index) const {
    const auto mood = moodAt(index);
    // An unknown index gives an empty map, so its keys read as undefined in QML.
    if (!mood) {
        return {};
    }
    const MoodValues v = values(*mood);
    return {{QStringLiteral("x"), v.x},
            {QStringLiteral("size"), v.size},
            {QStringLiteral("saturation"), v.saturation},
            {QStringLiteral("transparency"), v.transparency}};
}

void PanelState::applyMood(int index) {
    const auto mood = moodAt(index);
    if (!mood) {
        return;
    }
    Layout next = layout();
    next.apply(*mood);
    write(next);
}

void PanelState::restoreMood() {
    Layout next = layout();
    next.restoreMood();
    write(next);
}

void PanelState::refresh() {
    if (model_) {
        model_->refresh();
    }
}

void PanelState::beginSizeDrag() {
    if (model_) {
        // Fixes the anchor for the whole drag. The model's answer follows the person's latest
        // outline, so asking again at each step could shift the point being zoomed about while the
        // slider moves.
        sliderAnchor_ = model_->resizeAnchor(model_->layout());
    }
}

void PanelState::endSizeDrag() {
    // Must follow each drag, or later size changes would go on using the old anchor.
    sliderAnchor_.reset();
}

void PanelState::setSizeValue(double value) {
    if (!model_) {
        return;
    }
    Layout next = model_->layout();
    // A size change outside a drag has no stored anchor and asks for a fresh one for that step.
    const Point anchor = sliderAnchor_ ? *sliderAnchor_ : model_->resizeAnchor(next);
    // The slider works in percent, so 150 is passed on as 1.5.
    next.zoom(value / 100, anchor);
    write(next);
}

}  // namespace mistvane::ui
