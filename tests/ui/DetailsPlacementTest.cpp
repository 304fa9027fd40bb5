/*
 * Checks where the details panel is placed for a given screen, button and panel size, as plain
 * geometry without a window. One table holds the inputs with the expected top-left corner, and one
 * loop compares each row and then tests that a panel which can fit lies wholly on its screen. The
 * expected corners are centred on the button with a gap of 4 px.
 */
#include <gtest/gtest.h>

#include "app/ui/DetailsPlacement.h"

namespace mistvane::ui {
namespace {

struct Case {
    const char* what;
    QRect screen;
    QRect button;
    QSize panel;
    QPoint expected;
};

TEST(DetailsPlacement, CentredUnderTheButtonFlippedAndKeptOnTheScreen) {
    const QRect full(0, 0, 1920, 1080);
    // The window centred on a 1920 × 1080 screen: Details sits about 724 px down, and the
    // Japanese panel (434 × 433) does not fit below it.
    const QRect centredDetails(832, 724, 70, 32);
    // In the first row x is 900 + 30 - 217 = 713 and y is 300 + 28 + 4 = 332. Above the button y
    // is 724 - 4 - 433 = 287. The limit is exact: 632 + 448 = 1080 still fits, 449 flips to 600 -
    // 4 - 449 = 147. With an empty screen nothing is flipped or clamped.
    const Case cases[] = {
        {"room below", full, QRect(900, 300, 60, 28), QSize(434, 433), QPoint(713, 332)},
        {"no room below: above", full, centredDetails, QSize(434, 433), QPoint(650, 287)},
        {"just fits below", full, QRect(900, 600, 60, 28), QSize(434, 448), QPoint(713, 632)},
        {"one pixel short below", full, QRect(900, 600, 60, 28), QSize(434, 449), QPoint(713, 147)},
        {"near the left edge", full, QRect(10, 300, 60, 28), QSize(434, 433), QPoint(0, 332)},
        {"near the right edge", full, QRect(1880, 300, 30, 28), QSize(434, 433), QPoint(1486, 332)},
        {"second screen, left edge", QRect(1920, 0, 1280, 1024), QRect(1925, 900, 60, 28),
         QSize(434, 433), QPoint(1920, 463)},
        {"screen below a top bar", QRect(0, 32, 1920, 1048), QRect(900, 300, 60, 28),
         QSize(434, 433), QPoint(713, 332)},
        {"no room either side: more room below, pushed up", QRect(0, 0, 800, 600),
         QRect(300, 250, 60, 28), QSize(434, 500), QPoint(113, 100)},
        {"no room either side: more room above, pushed down", QRect(0, 0, 800, 600),
         QRect(300, 350, 60, 28), QSize(434, 500), QPoint(113, 0)},
        {"taller than the screen", QRect(0, 0, 800, 400), QRect(300, 350, 60, 28), QSize(434, 500),
         QPoint(113, 0)},
        {"wider than the screen", QRect(0, 0, 400, 1080), QRect(100, 300, 60, 28), QSize(434, 433),
         QPoint(0, 332)},
        {"screen not known", QRect(), QRect(900, 900, 60, 28), QSize(434, 433), QPoint(713, 932)},
    };
    for (const Case& c : cases) {
        const QPoint p = detailsPosition(c.screen, c.button, c.panel);
        EXPECT_EQ(p, c.expected) << c.what << ": got " << p.x() << ", " << p.y();
        // Left out for an unknown screen and for a panel larger than the screen, which cannot be
        // contained.
        if (!c.screen.isEmpty() && c.panel.width() <= c.screen.width() &&
            c.panel.height() <= c.screen.height()) {
            EXPECT_TRUE(c.screen.contains(QRect(p, c.panel))) << c.what;
        }
    }
}

}  // namespace
}  // namespace mistvane::ui
