#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include <vector>

namespace kestrane {

struct DisplayArea {
    QRect geometry; // the display's full rectangle
    QRect workArea; // its visible work area; empty when the display reports none
};

// The centring rule: the display under the pointer (a rectangle at the work area's origin
// with the display's full size; first match in platform order, else the primary), then
// the window centred in that display's work area.
QPoint centredPosition(const std::vector<DisplayArea> &displays, int primaryIndex, QPoint pointer, QSize window);

} // namespace kestrane
