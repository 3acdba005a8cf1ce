#pragma once

class QWindow;

namespace kestrane {

// Shows the window, restored if it was minimized, in front and with keyboard focus.
void showAndFocus(QWindow *window);

} // namespace kestrane
