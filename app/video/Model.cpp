/*
 * Decides which camera runs and when. A timer calls refresh, which picks a device on the main
 * thread, asks on the capture queue whether the virtual camera has a reader, and comes back to the
 * main thread in apply. There the permission is settled and the capture is told what is wanted.
 * The driver's own status reports return through report. Callbacks from elsewhere carry a QPointer
 * and are queued to the main thread, so they do nothing once the model is gone.
 */
#include "app/video/Model.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QVariantMap>

#include <algorithm>
#include <cctype>

#include "app/pipeline/Sink.h"
#include "app/settings/Texts.h"

namespace mistvane {

namespace {

std::string upper(std::string s) {
    // toupper is undefined for negative values, which a plain char can hold, hence the unsigned
    // parameter.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    return s;
}

bool isOwnDevice(const CameraDevice& device) {
    // Only the device's side is converted, so a match needs Sink::uid in upper case.
    return upper(device.uniqueID()) == Sink::uid;
}

bool sameIdentifiers(const std::vector<std::shared_ptr<CameraDevice>>& a,
                     const std::vector<std::shared_ptr<CameraDevice>>& b) {
    // Order counts, and the pointers must not be null; usable drops null entries before a list
    // gets here.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const auto& x, const auto& y) { return x->uniqueID() == y->uniqueID(); });
}

// Runs `work` on the main thread of `context` unless that object is gone by then.
template <typename F>
void onMain(const QPointer<Model>& context, F work) {
    // Queued on the application object, which does not depend on the model, so the check and the
    // work both run on the main thread.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [context, work = std::move(work)]() mutable {
            if (context) {
                work(*context);
            }
        },
        Qt::QueuedConnection);
}

}  // namespace

Model::Model(Platform platform, QObject* parent)
    : QObject(parent),
      capture_(std::make_unique<Capture>(platform.capture)),
      layout_(Layout::load(platform.store)),
      devices_(std::move(platform.devices)),
      access_(platform.access),
      store_(platform.store) {
    personModel_ = platform.personModel;
    setNotice(personModel_ ? std::string() : std::string(kNoPersonModelStatus));
}

Model::~Model() {
    // There is no timer if start was never called.
    if (timer_) {
        timer_->stop();
    }
    // The driver's queue ends here, so none of its callbacks outlives the model.
    capture_.reset();
}

void Model::start() {
    if (started_) {
        return;
    }
    started_ = true;
    // Screen-capture devices are a macOS notion; Linux discovery lists every capture node.
    const QPointer<Model> self(this);
    // Set before the first refresh, so reports caused by it are not lost.
    capture_->setReport([self](const std::string& status, bool active) {
        onMain(self, [status, active](Model& m) { m.report(status, active); });
    });
    timer_ = new QTimer(this);
    timer_->setInterval(int(kRefreshSeconds * 1000));
    timer_->setTimerType(Qt::CoarseTimer);
    connect(timer_, &QTimer::timeout, this, &Model::refresh);
    timer_->start();
    // The timer first fires after a full interval, so the first look happens now.
    refresh();
}

void Model::report(const std::string& status, bool active) {
    setStatus(status);
    setActive(active);
    // The setters above signal only a change, but this callback gets each report, repeated or not.
    if (changed_) {
        changed_(status, active);
    }
}

void Model::setStatus(const std::string& status) {
    if (status_ != status) {
        status_ = status;
        emit statusChanged();
    }
}

void Model::setActive(bool active) {
    if (active_ != active) {
        active_ = active;
        emit activeChanged();
    }
}

std::vector<std::shared_ptr<CameraDevice>> Model::usable(
    const std::vector<std::shared_ptr<CameraDevice>>& devices) {
    std::vector<std::shared_ptr<CameraDevice>> out;
    for (const auto& d : devices) {
        if (!d) {
            continue;
        }
        const bool builtIn = d->deviceType() == DeviceType::builtInWideAngleCamera;
        // An external camera must be on USB and must not be the app's own virtual camera, whose
        // output would otherwise become its input.
        const bool usbExternal = d->deviceType() == DeviceType::external &&
                                 d->transportType() == kTransportUSB && !isOwnDevice(*d);
        if (builtIn || usbExternal) {
            out.push_back(d);
        }
    }
    return out;
}

std::shared_ptr<CameraDevice> Model::chosen(
    const std::vector<std::shared_ptr<CameraDevice>>& cameras, const std::string& saved) {
    if (!saved.empty()) {
        for (const auto& c : cameras) {
            if (c->uniqueID() == saved) {
                return c;
            }
        }
        // A saved camera that is absent is not replaced by another one; apply then shows that no
        // camera was found.
        return nullptr;
    }
    // With nothing saved, a built-in camera goes first, then whichever is listed first.
    for (const auto& c : cameras) {
        if (c->deviceType() == DeviceType::builtInWideAngleCamera) {
            return c;
        }
    }
    return cameras.empty() ? nullptr : cameras.front();
}

void Model::refresh() {
    const auto devices = devices_ ? devices_() : std::vector<std::shared_ptr<CameraDevice>>{};
    // Searched in the full list, because usable filters the own device out.
    const bool ownListed = std::any_of(devices.begin(), devices.end(),
                                       [](const auto& d) { return d && isOwnDevice(*d); });
    auto list = usable(devices);
    // With the same identifiers the earlier device objects stay, and the views are not told at
    // each tick.
    if (!sameIdentifiers(list, cameras_)) {
        cameras_ = std::move(list);
        emit camerasChanged();
    }
    auto device = chosen(cameras_, layout_.camera);
    // Compared again when the answer arrives. If showing_ changed in between, the answer belongs
    // to the earlier state and is dropped.
    const bool noted = showing_;
    const QPointer<Model> self(this);
    Capture* capture = capture_.get();
    // The virtual camera is asked about on the driver's queue only: the question goes to the
    // camera service and may wait for its answer.
    capture->work().async([self, capture, device, noted, ownListed] {
        // The service is searched only when the list lacks the device, and a reader is asked about
        // only when the device exists.
        const bool own = ownListed || capture->sink().find().has_value();
        const bool demand = own && capture->sink().hasReader();
        onMain(self, [device, noted, demand, own](Model& m) {
            if (m.showing_ == noted) {
                m.apply(device, demand, own);
            }
        });
    });
}

void Model::setNotice(std::string notice) {
    if (notice_ != notice) {
        notice_ = std::move(notice);
        emit noticeChanged();
    }
}

void Model::apply(std::shared_ptr<CameraDevice> device, bool demand, bool available) {
    // While choosing_ is set the window does not count as a viewer, but a reader of the virtual
    // camera still does.
    const bool show = showing_ && !choosing_;
    // With the window open the chooser can say at once that frames cannot come: reading the
    // permission asks nobody (only a request would).
    if (!device) {
        // A missing camera comes before a refused permission, and that before a missing person
        // model.
        setNotice("カメラが見つかりません");
    } else if (const auto access =
                   showing_ ? access_.status(device.get()) : CameraPermission::authorized;
               access == CameraPermission::denied || access == CameraPermission::restricted) {
        setNotice(std::string(kDeniedStatus));
    } else {
        setNotice(personModel_ ? std::string() : std::string(kNoPersonModelStatus));
    }
    // Nobody needs frames, so this returns before the permission is looked at and no request is
    // made for an idle camera.
    if (!show && !demand) {
        capture_->update(layout_, device, false, false, available);
        return;
    }
    switch (access_.status(device.get())) {
        case CameraPermission::authorized:
            capture_->update(layout_, device, show, demand, available);
            return;
        case CameraPermission::notDetermined: {
            // refresh keeps coming while the question is open; this flag limits it to one request
            // at a time.
            if (asking_) {
                return;
            }
            asking_ = true;
            setStatus("カメラの許可待ち");
            if (changed_) {
                changed_(status_, false);
            }
            const QPointer<Model> self(this);
            // The answer itself is not used. refresh reads the permission anew and also catches a
            // device or demand that changed during the wait.
            access_.request([self](bool) {
                onMain(self, [](Model& m) {
                    m.asking_ = false;
                    m.refresh();
                });
            });
            return;
        }
        case CameraPermission::denied:
        case CameraPermission::restricted: {
            Capture* capture = capture_.get();
            // Stopping is left to the driver's queue, in order with the other work there.
            capture->work().async([capture] { capture->stop(); });
            setStatus(std::string(kDeniedStatus));
            setActive(false);
            if (changed_) {
                changed_(status_, false);
            }
            return;
        }
    }
}

void Model::setLayout(const Layout& layout) {
    // Compared before layout_ is overwritten.
    const bool otherCamera = layout.camera != layout_.camera;
    layout_ = layout;
    // A failed write leaves the last stored record; the next start uses that one.
    layout_.save(store_);
    capture_->setLayout(layout_);
    emit layoutChanged();
    if (otherCamera) {
        // Another camera needs a new choice of device; for other edits, passing the layout to the
        // capture is enough.
        refresh();
    }
}

void Model::setChoosing(bool choosing) {
    if (choosing_ != choosing) {
        choosing_ = choosing;
        emit choosingChanged();
    }
}

// Builds new maps on each call, in the order of cameras_. The result does not follow later
// changes, which camerasChanged announces.
QVariantList Model::cameraList() const {
    QVariantList out;
    for (const auto& c : cameras_) {
        QVariantMap entry;
        entry.insert(QStringLiteral("uniqueID"), QString::fromStdString(c->uniqueID()));
        entry.insert(QStringLiteral("localizedName"), QString::fromStdString(c->localizedName()));
        out.push_back(entry);
    }
    return out;
}

}  // namespace mistvane
