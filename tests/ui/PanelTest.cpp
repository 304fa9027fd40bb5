#include <gtest/gtest.h>

#include <QQuickItemGrabResult>
#include <QTest>

#include "app/ui/PanelHost.h"
#include "tests/ui/FakePanelModel.h"
#include "tests/ui/QuickTestSupport.h"

namespace mistvane::test {
namespace {

TEST(Panel, Loads) {
    FakePanelModel model;
    auto view = showPanel(ui::kPanelUrl, &model);
    ASSERT_TRUE(view);
    view->grabWindow().save("/tmp/panel-chooser.png");
}

}  // namespace
}  // namespace mistvane::test
