/*
 * Computes where a panel opens next to a button. Placement::details gathers the button's global
 * rectangle and the usable screen area, and detailsPosition does the arithmetic on plain
 * rectangles without needing a window or screen.
 */
#include "app/ui/DetailsPlacement.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include <algorithm>

namespace mistvane::ui {

namespace {

constexpr int kGap = 4;

// `start` moved so that [start, start + length) lies within [low, high); the low end wins
// when it cannot.
int within(int start, int length, int low, int high) {
    // A panel 500 wide on a screen from 0 to 400 gives min(start, −100), then max with 0, so its
    // left edge stays visible and the right side is cut off.
    return std::max(low, std::min(start, high - length));
}

}  // namespace

QPoint detailsPosition(const QRect& screen, const QRect& button, QSize panel) {
    const int width = std::max(panel.width(), 0);
    const int height = std::max(panel.height(), 0);
    int x = button.x() + button.width() / 2 - width / 2;
    const int below = button.y() + button.height() + kGap;
    if (screen.isEmpty()) {
        return {x, below};
    }
    const int top = screen.y();
    // Computed from y and height because QRect::bottom() returns one less.
    const int bottom = screen.y() + screen.height();
    x = within(x, width, screen.x(), screen.x() + screen.width());
    const int above = button.y() - kGap - height;
    // With a screen from 0 to 300, a button at y 100 of height 30 and a panel 250 high, below is
    // 134 and above is −154, so neither fits. Below has more room, 166 against 100, and the panel
    // is pushed up to y = 50, over the button.
    int y = below;
    if (below + height > bottom) {
        // No room below: above the button, or else on the side with more room, pushed in.
        y = above >= top
                ? above
                : within(bottom - below >= button.y() - top ? below : above, height, top, bottom);
    }
    return {x, y};
}

QRect screenAreaOf(const QRect& window, const QRect& fallback) {
    if (QScreen* screen = QGuiApplication::screenAt(window.center())) {
        return screen->availableGeometry();
    }
    return fallback;
}

QPoint Placement::details(QQuickItem* button, QSize panel) const {
    if (!button) {
        return {};
    }
    const QRect global(button->mapToGlobal(QPointF(0, 0)).toPoint(),
                       QSize(qRound(button->width()), qRound(button->height())));
    QRect screen;
    if (QQuickWindow* window = button->window()) {
        // The fallback for a window whose centre lies on no screen, for instance when dragged
        // mostly outside.
        const QRect own = window->screen() ? window->screen()->availableGeometry() : QRect();
        screen = screenAreaOf(window->frameGeometry(), own);
    }
    return detailsPosition(screen, global, panel);
}

}  // namespace mistvane::ui
