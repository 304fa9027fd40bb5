/*
 * Stands in for the panel's model in view tests: the state is in public fields that a test may set
 * or read directly, while the setters also emit the change signals the views listen to. Writing a
 * field alone therefore leaves the views uninformed.
 */
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/pipeline/PreviewLayer.h"
#include "app/ui/PanelModel.h"

namespace mistvane::test {

// A model that records what the views write.
class FakePanelModel : public PanelModel {
  public:
    Layout current;
    bool choosingValue = true;
    std::string statusValue = "待機中";
    std::vector<CameraChoice> cameras;
    std::vector<Layout> written;
    int refreshes = 0;
    // Anchors handed out one by one (the last one repeats); each call is counted.
    std::deque<Point> anchors{Point{0, 0.5}};
    mutable int anchorCalls = 0;
    std::shared_ptr<PreviewLayer> layer = std::make_shared<PreviewLayer>();

    Layout layout() const override { return current; }
    void setLayout(const Layout& layout) override {
        // Recorded even when equal to the current layout, so tests can count writes. The signal
        // comes last, so that a listener reading layout() gets the new value.
        written.push_back(layout);
        current = layout;
        emit layoutChanged();
    }
    bool choosing() const override { return choosingValue; }
    void setChoosing(bool choosing) override {
        choosingValue = choosing;
        emit choosingChanged();
    }
    std::string status() const override { return statusValue; }
    void setStatus(std::string status) {
        statusValue = std::move(status);
        emit statusChanged();
    }
    std::string noticeValue;
    std::string notice() const override { return noticeValue; }
    void setNotice(std::string notice) {
        noticeValue = std::move(notice);
        emit noticeChanged();
    }
    std::vector<CameraChoice> cameraChoices() const override { return cameras; }
    void refresh() override { ++refreshes; }
    Point resizeAnchor(const Layout&) const override {
        ++anchorCalls;
        // The interface makes this method const, yet handing out an anchor uses up the list. The
        // last entry stays, so later calls find one; a test that replaces the list must leave at
        // least one in it.
        auto& list = const_cast<std::deque<Point>&>(anchors);
        const Point p = list.front();
        if (list.size() > 1) {
            list.pop_front();
        }
        return p;
    }
    std::shared_ptr<PreviewLayer> layerForPreview() override { return layer; }
};

}  // namespace mistvane::test
