#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantList>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/pipeline/CameraAccess.h"
#include "app/pipeline/CameraDevice.h"
#include "app/pipeline/Capture.h"
#include "app/settings/Layout.h"
#include "app/settings/SettingsStore.h"
#include "app/video/LayoutValue.h"

namespace mistvane {

// The one state object of the video process: owns the frame driver and the current settings,
// lists the usable cameras, checks the camera permission and once a second decides whether
// the pipeline runs (some application reads the virtual camera, or the window shows the live
// picture). Lives on the main thread; the window observes its properties.
//
// QML sees: `layout` (a LayoutValue; assigning one of its fields writes the changed record
// back), `cameras` (a list of {uniqueID, localizedName}), `status` (the status phrase, not
// translated), `active`, `choosing` (writable) and refresh(). C++ views (the preview
// surface) use capture() and layout()/setLayout().
class Model : public QObject {
    Q_OBJECT
    Q_PROPERTY(
        mistvane::LayoutValue layout READ layoutValue WRITE setLayoutValue NOTIFY layoutChanged)
    Q_PROPERTY(QVariantList cameras READ cameraList NOTIFY camerasChanged)
    Q_PROPERTY(QString status READ statusText NOTIFY statusChanged)
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    Q_PROPERTY(bool choosing READ choosing WRITE setChoosing NOTIFY choosingChanged)

  public:
    using Changed = std::function<void(const std::string& status, bool active)>;
    using Devices = std::function<std::vector<std::shared_ptr<CameraDevice>>()>;

    struct Platform {
        Capture::Platform capture;
        // The cameras discovery finds now, in discovery order; main thread.
        Devices devices;
        CameraAccess& access;
        // Holds "layout".
        SettingsStore& store;
        // The person segmentation model loaded; without it no person is ever shown.
        bool personModel = true;
    };

    explicit Model(Platform platform, QObject* parent = nullptr);
    // Stops the frame driver.
    ~Model() override;
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Once, after setChanged.
    void start();
    // Re-reads the cameras and re-decides what the pipeline does.
    Q_INVOKABLE void refresh();
    // The second half of refresh, with what was learnt off the main thread.
    void apply(std::shared_ptr<CameraDevice> device, bool demand, bool available);

    Capture& capture() { return *capture_; }

    const Layout& layout() const { return layout_; }
    // Saves the record, hands it to the frame driver and, for another camera, refreshes.
    void setLayout(const Layout& layout);
    const std::vector<std::shared_ptr<CameraDevice>>& cameras() const { return cameras_; }
    const std::string& status() const { return status_; }
    bool active() const { return active_; }
    bool choosing() const { return choosing_; }
    void setChoosing(bool choosing);
    // The preview window is open.
    bool showing() const { return showing_; }
    void setShowing(bool showing) { showing_ = showing; }
    // A camera permission request is outstanding.
    bool asking() const { return asking_; }
    // Told about every status report, on the main thread.
    void setChanged(Changed changed) { changed_ = std::move(changed); }

    LayoutValue layoutValue() const { return LayoutValue(layout_); }
    void setLayoutValue(const LayoutValue& value) { setLayout(value.layout()); }
    QVariantList cameraList() const;
    QString statusText() const { return QString::fromStdString(status_); }
    // A lasting problem the window shows when the status is a quiet one (a status phrase, or
    // empty): no camera or no access to it, which the frame driver only reports once it is
    // asked for frames, and a missing person segmentation model, which it never reports.
    const std::string& notice() const { return notice_; }

    // The usable cameras of a discovery list, in order: built-in ones, and external ones on
    // USB; never the virtual camera.
    static std::vector<std::shared_ptr<CameraDevice>> usable(
        const std::vector<std::shared_ptr<CameraDevice>>& devices);
    // The camera for a saved identifier: exactly that one, or with none saved the first
    // built-in camera, else the first camera.
    static std::shared_ptr<CameraDevice> chosen(
        const std::vector<std::shared_ptr<CameraDevice>>& cameras, const std::string& saved);

    static constexpr double kRefreshSeconds = 1.0;

  signals:
    void layoutChanged();
    void camerasChanged();
    void statusChanged();
    void activeChanged();
    void choosingChanged();
    void noticeChanged();

  private:
    void report(const std::string& status, bool active);
    void setStatus(const std::string& status);
    void setActive(bool active);
    void setNotice(std::string notice);

    std::unique_ptr<Capture> capture_;
    Layout layout_;
    std::vector<std::shared_ptr<CameraDevice>> cameras_;
    std::string status_ = "待機中";
    bool active_ = false;
    Changed changed_;
    bool choosing_ = true;
    bool showing_ = false;
    bool asking_ = false;
    bool started_ = false;
    bool personModel_ = true;
    std::string notice_;
    QTimer* timer_ = nullptr;

    Devices devices_;
    CameraAccess& access_;
    SettingsStore& store_;
};

}  // namespace mistvane
