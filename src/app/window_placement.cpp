/*
 * Picks one display's work area, then centres the window in it. centredPosition stops there, while
 * fitWindow first limits the size to the room left inside the frame and afterwards clamps the
 * centred point into that room. Displays, pointer and frame all come from the caller.
 */
#include "app/window_placement.h"

#include <algorithm>
#include <cmath>

namespace kestrane {
namespace {

// The work area of the display the centring rule chooses.
QRect chosenWorkArea(const std::vector<DisplayArea> &displays, int primaryIndex, QPoint pointer)
{
    const DisplayArea *chosen = nullptr;
    for (const DisplayArea &display : displays) {
        const QRect probe(
            display.workArea.isEmpty() ? QPoint(0, 0) : display.workArea.topLeft(), display.geometry.size());
        if (probe.contains(pointer)) {
            chosen = &display;
            break;
        }
    }
    // An index out of range falls back to the first display; both callers have already returned on
    // an empty list, so at() finds one.
    if (!chosen)
        chosen = &displays.at(primaryIndex >= 0 && primaryIndex < int(displays.size()) ? primaryIndex : 0);
    return chosen->workArea.isEmpty() ? QRect(QPoint(0, 0), chosen->geometry.size()) : chosen->workArea;
}

QPoint centredIn(const QRect &area, QSize window)
{
    const double left = area.left() + area.width() / 2.0 - window.width() / 2.0;
    const double top = area.top() + (area.height() / 2.0 - window.height() / 2.0);
    return { int(std::lround(left)), int(std::lround(top)) };
}

} // namespace

QPoint centredPosition(const std::vector<DisplayArea> &displays, int primaryIndex, QPoint pointer, QSize window)
{
    if (displays.empty())
        return { 0, 0 };
    return centredIn(chosenWorkArea(displays, primaryIndex, pointer), window);
}

WindowFit fitWindow(const std::vector<DisplayArea> &displays, int primaryIndex, QPoint pointer, QSize wanted,
    QSize minimum, QMargins frame)
{
    if (displays.empty())
        return { wanted, { 0, 0 }, minimum };
    const QRect area = chosenWorkArea(displays, primaryIndex, pointer);
    // The room for the client area once the title bar and borders are inside the work area.
    const QRect room = area.marginsRemoved(frame);
    const QSize roomSize(std::max(1, room.width()), std::max(1, room.height()));
    WindowFit fit;
    fit.minimumSize = minimum.boundedTo(roomSize);
    fit.size = wanted.boundedTo(roomSize);
    const QPoint centred = centredIn(area, fit.size);
    // QRect::right() and bottom() are inclusive, hence the + 1. With a work area 600 high at y 0
    // and a top margin of 30, a wanted height of 600 becomes 570, centres at 15 and is clamped to
    // 30. The inner max keeps the bounds in the order std::clamp requires when the frame leaves no
    // room.
    fit.position = { std::clamp(centred.x(), room.left(), std::max(room.left(), room.right() + 1 - fit.size.width())),
        std::clamp(centred.y(), room.top(), std::max(room.top(), room.bottom() + 1 - fit.size.height())) };
    return fit;
}

} // namespace kestrane
