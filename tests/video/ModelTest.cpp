/*
 * These tests check how Model lists and chooses cameras, turns permission, window state and a
 * reader of the virtual camera into a status, a notice and an active flag, and keeps the layout in
 * a store. The tests on a fakes::Rig first set the fake devices, access or store, then drive the
 * model through start(), setShowing(), setChoosing() and refresh(). What a refresh finds out about
 * capture arrives later, so settle() has to run before status(), notice() or the collected reports
 * are read. Changes to the camera list are visible as soon as refresh() returns.
 */
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>

#include "app/pipeline/linux/DeviceNodeAccess.h"
#include "app/settings/Layout.h"
#include "tests/video/VideoFakes.h"

namespace mistvane {
namespace {

using fakes::builtIn;
using fakes::external;

// Keeps the order of the list, so comparing the result also checks that filtering does not reorder
// the cameras.
std::vector<std::string> ids(const std::vector<std::shared_ptr<CameraDevice>>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) {
        out.push_back(d->uniqueID());
    }
    return out;
}

TEST(ModelCameras, OnlyBuiltInAndUsbCamerasAreListedNeverTheVirtualOne) {
    const std::string own = "e74a2d6a-b3df-4191-b45e-3ae9b5368cf8";  // our device, lower case
    // "pci-1" drops out by its transport. The entry with our own identifier is built just like
    // "usb-1", so it can drop out by that identifier alone.
    const auto list = Model::usable({external("usb-1"), external("pci-1", kTransportPCI),
                                     builtIn("bi-1"), external(own), external("usb-2")});
    EXPECT_EQ(ids(list), (std::vector<std::string>{"usb-1", "bi-1", "usb-2"}));
}

TEST(ModelCameras, SavedCameraIsTakenExactlyOrNotAtAll) {
    // The external camera comes first on purpose: taking simply the first entry would give "usb-1"
    // in the unsaved case, where "bi-1" is expected.
    const std::vector<std::shared_ptr<CameraDevice>> cams = {external("usb-1"), builtIn("bi-1"),
                                                             builtIn("bi-2")};
    struct Case {
        std::string saved;
        std::string expected;  // "" = no camera
    } cases[] = {
        {"", "bi-1"},  // built-in before an earlier external one
        {"usb-1", "usb-1"},
        {"USB-1", ""},  // no case folding
        {"gone", ""},   // no fallback to another camera
    };
    for (const auto& c : cases) {
        auto got = Model::chosen(cams, c.saved);
        // A null result is mapped to "", which lets the table express "no camera" without a null
        // dereference.
        EXPECT_EQ(got ? got->uniqueID() : "", c.expected) << "saved " << c.saved;
    }
    // With no built-in camera and nothing saved, the first external one in list order wins:
    // "usb-1", not "usb-2".
    auto onlyExternal = Model::chosen({external("usb-1"), external("usb-2")}, "");
    ASSERT_TRUE(onlyExternal);
    EXPECT_EQ(onlyExternal->uniqueID(), "usb-1");
}

TEST(ModelPermission, TheDeviceNodeDecidesAndNothingIsLeftPending) {
    DeviceNodeAccess access;
    fakes::Camera open("a", DeviceType::builtInWideAngleCamera);
    fakes::Camera closed("b", DeviceType::external);
    closed.allowed = false;
    // With no device there is no node to refuse access, so the answer is authorized rather than
    // denied.
    EXPECT_EQ(access.status(nullptr), CameraPermission::authorized);
    EXPECT_EQ(access.status(&open), CameraPermission::authorized);
    EXPECT_EQ(access.status(&closed), CameraPermission::denied);
    int answers = 0;
    // The counter is read straight after the call with no event loop between, so request() has to
    // answer before it returns, and exactly once.
    access.request([&](bool) { ++answers; });
    EXPECT_EQ(answers, 1);
}

TEST(ModelRefresh, CamerasAreReassignedOnlyWhenTheirIdentifiersChange) {
    fakes::Rig rig;
    int changes = 0;
    // Connected before start(), so the first assignment, from no cameras to "a" and "b", is
    // counted as change 1.
    QObject::connect(rig.model.get(), &Model::camerasChanged, [&] { ++changes; });
    rig.devices = {builtIn("a"), external("b")};
    rig.model->start();
    rig.settle();
    EXPECT_EQ(changes, 1);
    rig.devices = {builtIn("a"), external("b")};  // new objects, same identifiers
    // No settle() follows: the list is compared inside refresh() itself, by identifier and not by
    // object.
    rig.model->refresh();
    EXPECT_EQ(changes, 1);
    // Order is part of the comparison: "a, b" turning into "b, a" raises the count from 1 to 2,
    // although the set of cameras is the same.
    rig.devices = {external("b"), builtIn("a")};
    rig.model->refresh();
    EXPECT_EQ(changes, 2);
    const auto list = rig.model->cameraList();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].toMap()["uniqueID"].toString(), "b");
    EXPECT_EQ(list[0].toMap()["localizedName"].toString(), "Camera b");
    // Lets the passes started by the refresh() calls finish before the rig is torn down.
    rig.settle();
}

TEST(ModelRefresh, NothingNeedsTheCameraSoPermissionIsNeverConsulted) {
    fakes::Rig rig;
    rig.devices = {builtIn("a")};
    // An undecided permission is the state in which a needed camera leads to a request, so an
    // unwanted prompt would show up here.
    rig.access.permission = CameraPermission::notDetermined;
    rig.model->start();
    rig.settle();
    EXPECT_EQ(rig.lastReport(), "待機中");
    // asked counts reads of the permission, while requests holds the callbacks of actual prompts.
    // The second half allows reads, so it checks requests alone.
    EXPECT_EQ(rig.access.asked, 0);
    // Window open but still on the mood chooser: no live preview either. The permission is
    // read for the window's notice, never requested.
    rig.model->setShowing(true);
    rig.model->refresh();
    rig.settle();
    EXPECT_EQ(rig.lastReport(), "待機中");
    EXPECT_TRUE(rig.access.requests.empty());
    EXPECT_EQ(rig.model->status(), "待機中");
}

TEST(ModelNotice, TheChooserLearnsOfLastingProblemsWithoutAskingForFrames) {
    fakes::Rig rig;
    // Access is refused and no camera exists at the same time. The missing camera is noted first,
    // and the permission text appears once a device is listed.
    rig.access.permission = CameraPermission::denied;
    rig.model->start();
    rig.model->setShowing(true);
    rig.model->refresh();
    rig.settle();
    EXPECT_EQ(rig.model->notice(), "カメラが見つかりません");

    rig.devices = {builtIn("a")};
    rig.model->refresh();
    rig.settle();
    EXPECT_EQ(rig.model->notice(), "video グループかデバイスの権限でカメラを許可してください");
    rig.access.permission = CameraPermission::notDetermined;
    rig.model->refresh();
    rig.settle();
    // An undecided permission is no lasting problem, so the earlier notice is cleared instead of
    // kept.
    EXPECT_EQ(rig.model->notice(), "");
    // Only noted: the driver was asked for nothing and nobody was asked for access.
    EXPECT_TRUE(rig.access.requests.empty());
    EXPECT_EQ(rig.model->status(), "待機中");
    EXPECT_FALSE(rig.model->active());

    // With the window closed the access is not read at all.
    rig.model->setShowing(false);
    rig.access.permission = CameraPermission::denied;
    // The count so far is the baseline: refresh() with the window closed must leave it unchanged,
    // although the permission has just changed to denied.
    const int asked = rig.access.asked;
    rig.model->refresh();
    rig.settle();
    EXPECT_EQ(rig.access.asked, asked);
}

TEST(ModelNotice, AMissingPersonModelIsNotedFromTheStartAndWhileLive) {
    fakes::Rig rig(false);
    // Read before start(): the notice is already there when the model has been built.
    EXPECT_EQ(rig.model->notice(), "人物の切り抜きモデルを読み込めません");
    rig.cameras.addPhysical("a");
    rig.devices = {builtIn("a")};
    rig.model->start();
    rig.model->setShowing(true);
    rig.model->setChoosing(false);
    rig.model->refresh();
    rig.settle();
    // The missing person model does not block the preview: status and notice are independent, and
    // the camera still goes live.
    EXPECT_EQ(rig.model->status(), "プレビュー中");
    EXPECT_EQ(rig.model->notice(), "人物の切り抜きモデルを読み込めません");
    // A missing camera is said first.
    rig.devices.clear();
    rig.model->refresh();
    rig.settle();
    EXPECT_EQ(rig.model->notice(), "カメラが見つかりません");
}

TEST(ModelRefresh, LivePreviewReachesTheDriverWithTheChosenCamera) {
    fakes::Rig rig;
    // The camera is registered twice under one identifier: devices is what Model lists, and
    // cameras is what the capture side works with. The tests that expect a live preview set both.
    rig.cameras.addPhysical("a");
    rig.devices = {builtIn("a")};
    rig.model->start();
    rig.model->setShowing(true);
    rig.model->setChoosing(false);
    rig.model->refresh();
    rig.settle();
    EXPECT_EQ(rig.model->status(), "プレビュー中");
    EXPECT_TRUE(rig.model->active());

    // A saved camera that is not connected: no camera, although another one is.
    Layout other = rig.model->layout();
    other.camera = "gone";
    // No refresh() is needed here, because assigning a layout with another camera starts one.
    rig.model->setLayout(other);
    rig.settle();
    EXPECT_EQ(rig.model->status(), "カメラが見つかりません");
    EXPECT_FALSE(rig.model->active());
}

TEST(ModelRefresh, PendingPermissionAsksOnceAndTheAnswerDecides) {
    fakes::Rig rig;
    rig.cameras.addPhysical("a");
    rig.devices = {builtIn("a")};
    rig.access.permission = CameraPermission::notDetermined;
    rig.model->start();
    rig.model->setShowing(true);
    rig.model->setChoosing(false);
    rig.model->refresh();
    rig.settle();
    // The prompt stays open until the stored callback is called, so the test decides when the user
    // "answers".
    ASSERT_EQ(rig.access.requests.size(), 1u);
    EXPECT_TRUE(rig.model->asking());
    EXPECT_EQ(rig.model->status(), "カメラの許可待ち");
    EXPECT_EQ(rig.reports.back(), (std::pair<std::string, bool>{"カメラの許可待ち", false}));

    // Passes made while the prompt is open add no report at all, unlike an ordinary repeated pass,
    // which is reported even when nothing changed.
    const auto reported = rig.reports.size();
    for (int i = 0; i < 3; ++i) {
        rig.model->refresh();
    }
    rig.settle();
    EXPECT_EQ(rig.access.requests.size(), 1u) << "a second prompt";
    EXPECT_EQ(rig.reports.size(), reported);
    EXPECT_EQ(rig.model->status(), "カメラの許可待ち");

    // The answer may come on any thread.
    rig.access.permission = CameraPermission::authorized;
    // The callback is copied into the thread, and join() makes sure it has returned. settle() then
    // carries the result back to this thread, where the model's state is read.
    std::thread([answer = rig.access.requests[0]] { answer(true); }).join();
    rig.settle();
    EXPECT_FALSE(rig.model->asking());
    EXPECT_EQ(rig.model->status(), "プレビュー中");
}

TEST(ModelRefresh, AReaderNeedsTheCameraWithTheWindowClosed) {
    fakes::Rig rig;
    rig.cameras.addPhysical("a");
    rig.devices = {builtIn("a")};
    // setShowing() is not called in this test, so the reader alone creates the demand that leads
    // to the prompt and then to capture.
    rig.space.reader = true;
    rig.access.permission = CameraPermission::notDetermined;
    rig.model->start();
    rig.settle();
    ASSERT_EQ(rig.access.requests.size(), 1u);
    rig.access.permission = CameraPermission::authorized;
    rig.access.requests[0](true);
    rig.settle();
    EXPECT_EQ(rig.model->status(), "仮想カメラ使用中");
    EXPECT_TRUE(rig.model->active());

    // Without our device there is no demand, whatever the sink would say.
    rig.cameras.virtualPresent = false;
    // The sink is stopped on the capture's work queue, and sync() returns once that is done, so
    // the refresh() below starts from a stopped sink. The fake reader stays set, which shows that
    // its demand does not count without the device.
    rig.model->capture().work().sync([&] { rig.model->capture().sink().stop(); });
    rig.model->refresh();
    rig.settle();
    EXPECT_FALSE(rig.model->active());
    EXPECT_EQ(rig.model->status(), "Mistvane カメラの準備待ち");
}

TEST(ModelRefresh, RefusedPermissionStopsTheCaptureWhileTheCameraIsNeeded) {
    // Both refusals must end the same way; a fresh rig per value keeps the first run's state out
    // of the second.
    for (auto refused : {CameraPermission::denied, CameraPermission::restricted}) {
        fakes::Rig rig;
        rig.cameras.addPhysical("a");
        rig.devices = {builtIn("a")};
        rig.model->start();
        rig.model->setShowing(true);
        rig.model->setChoosing(false);
        rig.model->refresh();
        rig.settle();
        ASSERT_TRUE(rig.model->active());

        // Access is withdrawn while capture is running, so the next pass has to stop a live
        // session, not merely avoid starting one.
        rig.access.permission = refused;
        rig.model->refresh();
        rig.settle();
        EXPECT_EQ(rig.model->status(), "video グループかデバイスの権限でカメラを許可してください");
        EXPECT_FALSE(rig.model->active());
        EXPECT_EQ(rig.reports.back(),
                  (std::pair<std::string, bool>{
                      "video グループかデバイスの権限でカメラを許可してください", false}));
        // Starts as true so that the check fails if the block does not run. The raw state is read
        // on the work queue, which shows that the session itself stopped and not just the reported
        // flag.
        bool running = true;
        rig.model->capture().work().sync([&] { running = rig.model->capture().rawRunning(); });
        EXPECT_FALSE(running);
    }
}

TEST(ModelRefresh, APassIsDroppedWhenTheWindowOpenedOrClosedMeanwhile) {
    fakes::Rig rig;
    rig.devices = {builtIn("a")};
    rig.model->start();
    rig.settle();
    const auto before = rig.reports.size();
    // This pass starts with the window closed. The window state changes before its result arrives,
    // so the result is stale and must add no report. The next refresh() adds exactly one.
    rig.model->refresh();
    rig.model->setShowing(true);  // without the refresh that normally follows
    rig.settle();
    EXPECT_EQ(rig.reports.size(), before);
    rig.model->refresh();
    rig.settle();
    EXPECT_EQ(rig.reports.size(), before + 1);
}

TEST(ModelReports, AnEqualReportStillReachesTheCallbackButChangesNothing) {
    fakes::Rig rig;
    rig.model->start();
    rig.settle();
    int statusSignals = 0, activeSignals = 0;
    QObject::connect(rig.model.get(), &Model::statusChanged, [&] { ++statusSignals; });
    QObject::connect(rig.model.get(), &Model::activeChanged, [&] { ++activeSignals; });
    // The status signals stay silent for an equal result, but the callback still gets it: the
    // count goes from before to before + 1.
    const auto before = rig.reports.size();
    rig.model->refresh();
    rig.settle();
    EXPECT_EQ(rig.reports.size(), before + 1);
    EXPECT_EQ(statusSignals, 0);
    EXPECT_EQ(activeSignals, 0);
}

TEST(ModelLayout, EveryAssignmentIsSavedAndOnlyAnotherCameraRefreshes) {
    fakes::Rig rig;
    rig.model->start();
    rig.settle();
    // listed counts how often the device list was fetched, which makes it a measure of refreshes:
    // unchanged after a move, one more after a camera change.
    const int listed = rig.listed;

    Layout moved = rig.model->layout();
    moved.move(0.3, 0.6);
    rig.model->setLayout(moved);
    EXPECT_EQ(rig.listed, listed) << "moving refreshed";
    auto stored = Layout::fromJson(rig.store.read("layout").value_or(""));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, moved);

    // The stored record is overwritten first; otherwise the copy saved above would hide a skipped
    // save of an equal layout.
    rig.store.write("layout", "");
    rig.model->setLayout(moved);  // equal record: still saved
    EXPECT_TRUE(Layout::fromJson(rig.store.read("layout").value_or("")));

    Layout other = moved;
    other.camera = "usb-9";
    rig.model->setLayout(other);
    EXPECT_EQ(rig.listed, listed + 1);
    rig.settle();
}

TEST(ModelLayout, StartsFromTheStoredRecordWithoutSavingIt) {
    fakes::ensureApp();
    fakes::Rig rig;
    Layout saved;
    saved.mirror = true;
    saved.camera = "x";
    // A second model over the same store sees the record the first one saved.
    rig.model->setLayout(saved);
    // From here on the store refuses writes, so the values read below must come from what the
    // first model saved.
    rig.store.failWrites = true;
    // start() is not called: the layout is loaded during construction. The second model is
    // declared after the rig and so is destroyed before the store and access it was given.
    Model again(Model::Platform{
        Capture::Platform{rig.cameras, [] { return std::unique_ptr<CaptureSession>(); },
                          [] { return std::make_unique<Renderer>(); }, [] { return 0.0; }, rig.log},
        {},
        rig.access,
        rig.store});
    EXPECT_TRUE(again.layout().mirror);
    EXPECT_EQ(again.layout().camera, "x");
}

TEST(ModelQml, ViewsEditTheRecordByFieldAndThroughTheInvokables) {
    fakes::Rig rig;
    rig.devices = {builtIn("a")};
    rig.model->start();
    rig.settle();
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQml
        QtObject {
            property var model
            property string firstCamera: model.cameras.length ? model.cameras[0].uniqueID : ""
            property string mood: model.layout.mood
            function edit() {
                model.layout.mirror = true
                model.layout.transparency = 40
                model.layout.camera = "a"
            }
        }
    )",
                      QUrl());
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    // The model is passed as an initial property, so the bindings on model.cameras and
    // model.layout have it when they are first evaluated.
    std::unique_ptr<QObject> view(
        component.createWithInitialProperties({{"model", QVariant::fromValue(rig.model.get())}}));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->property("firstCamera").toString(), "a");
    // The assignments in edit() name single fields of model.layout. They have to reach both the
    // model's layout and the stored record, not a temporary copy.
    QMetaObject::invokeMethod(view.get(), "edit");
    EXPECT_TRUE(rig.model->layout().mirror);
    EXPECT_EQ(rig.model->layout().transparency(), 40);
    EXPECT_EQ(rig.model->layout().camera, "a");
    auto stored = Layout::fromJson(rig.store.read("layout").value_or(""));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, rig.model->layout());

    // The mood is still unset here. The later change to "quiet" shows up in the view only if
    // setLayout() notifies the binding, since nothing reads the property again by itself.
    EXPECT_EQ(view->property("mood").toString(), "") << "binding not notified";
    Layout quiet = rig.model->layout();
    quiet.apply(Mood::quiet);
    rig.model->setLayout(quiet);
    EXPECT_EQ(view->property("mood").toString(), "quiet") << "binding not notified";
    rig.settle();
}

}  // namespace
}  // namespace mistvane
