#include "app/window_placement.h"

#include <cmath>

namespace kestrane {

QPoint centredPosition(const std::vector<DisplayArea> &displays, int primaryIndex, QPoint pointer, QSize window)
{
    if (displays.empty())
        return { 0, 0 };
    const DisplayArea *chosen = nullptr;
    for (const DisplayArea &display : displays) {
        const QRect probe(
            display.workArea.isEmpty() ? QPoint(0, 0) : display.workArea.topLeft(), display.geometry.size());
        if (probe.contains(pointer)) {
            chosen = &display;
            break;
        }
    }
    if (!chosen)
        chosen = &displays.at(primaryIndex >= 0 && primaryIndex < int(displays.size()) ? primaryIndex : 0);
    const QRect area = chosen->workArea.isEmpty() ? QRect(QPoint(0, 0), chosen->geometry.size()) : chosen->workArea;
    const double left = area.left() + area.width() / 2.0 - window.width() / 2.0;
    const double top = area.top() + (area.height() / 2.0 - window.height() / 2.0);
    return { int(std::lround(left)), int(std::lround(top)) };
}

} // namespace kestrane
