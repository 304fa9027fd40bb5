#include <gtest/gtest.h>

#include <QTest>

#include "app/ui/PanelHost.h"
#include "app/ui/PreviewSurface.h"
#include "tests/ui/QuickTestSupport.h"
#include "tests/video/VideoFakes.h"

namespace mistvane::test {
namespace {

// The panel over the video process's own model, as the window shows it.
TEST(ModelPanel, ViewsReadAndWriteTheVideoProcessModel) {
    fakes::ensureApp();
    fakes::Rig rig;
    rig.devices = {fakes::builtIn("front")};
    rig.model->start();
    rig.settle();
    auto view = showPanel(ui::kPanelUrl, rig.model.get());
    ASSERT_TRUE(view);

    click(*view, at(find(*view, QStringLiteral("moodCard2"))));
    EXPECT_EQ(rig.model->layout().mood(), Mood::cool);
    EXPECT_FALSE(rig.model->choosing());
    // The choice was saved.
    EXPECT_EQ(Layout::load(rig.store).mood(), Mood::cool);

    ASSERT_TRUE(
        QTest::qWaitFor([&] { return find(*view, QStringLiteral("previewSurface")); }, 2000));
    auto* surface =
        qobject_cast<ui::PreviewSurface*>(find(*view, QStringLiteral("previewSurface")));
    ASSERT_TRUE(surface);
    // A click on the preview places the person there.
    click(*view, at(surface, {surface->width() / 4, surface->height() / 2}));
    EXPECT_DOUBLE_EQ(rig.model->layout().x, 0.25);
    EXPECT_DOUBLE_EQ(rig.model->layout().y, 0.5);

    // The camera list reaches the views.
    auto* panel = view->rootObject()->property("panel").value<QObject*>();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->property("cameraIds").toStringList(), QStringList{"front"});
    EXPECT_EQ(panel->property("cameraNames").toStringList(), QStringList{"Camera front"});
}

}  // namespace
}  // namespace mistvane::test
