#pragma once

#include <QMargins>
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

// The window's first size and place on the display the centring rule chooses.
struct WindowFit {
    QSize size;
    QPoint position; // of the client area, as the centring rule gives it
    QSize minimumSize;
};

// The wanted size centred by the centring rule when it fits that display's work area with
// the window's frame; otherwise the largest size that fits, kept wholly inside the work
// area so that its title bar can always be reached. The minimum size never exceeds the
// work area either.
WindowFit fitWindow(const std::vector<DisplayArea> &displays, int primaryIndex, QPoint pointer, QSize wanted,
    QSize minimum, QMargins frame = {});

} // namespace kestrane
