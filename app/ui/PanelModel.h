#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

#include <memory>
#include <string>
#include <vector>

#include "app/settings/Layout.h"

namespace mistvane {

class PreviewLayer;

// A camera the user can pick: the name shown and the identifier stored in Layout::camera.
struct CameraChoice {
    std::string name;
    std::string uid;
    bool operator==(const CameraChoice&) const = default;
};

// What the window's views read and write of the video process's state. The video process's
// model implements it; it emits the signals (on the main thread) whenever a value changes.
// Every call comes from the main thread.
class PanelModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The video process makes its model.")

  public:
    using QObject::QObject;

    virtual Layout layout() const = 0;
    // Applies the record to the pipeline and saves it.
    virtual void setLayout(const Layout& layout) = 0;
    // True while the window shows the four moods instead of the live picture.
    virtual bool choosing() const = 0;
    virtual void setChoosing(bool choosing) = 0;
    // The status phrase as reported (not translated).
    virtual std::string status() const = 0;
    // A lasting problem to show while the status is a quiet one (a status phrase, not
    // translated), or empty.
    virtual std::string notice() const { return {}; }
    // Usable cameras in discovery order.
    virtual std::vector<CameraChoice> cameraChoices() const = 0;
    // Re-decides what the video process runs after the window changed screen.
    virtual void refresh() = 0;
    // The anchor for resizing `layout` about the person's latest outline.
    virtual Point resizeAnchor(const Layout& layout) const = 0;
    // The display the pipeline fills with the newest output picture; the same object while
    // it exists.
    virtual std::shared_ptr<PreviewLayer> layerForPreview() = 0;

  signals:
    void layoutChanged();
    void choosingChanged();
    void statusChanged();
    void camerasChanged();
    void noticeChanged();
};

}  // namespace mistvane
