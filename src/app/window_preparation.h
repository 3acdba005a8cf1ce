#pragma once

#include <QCoroTask>

class QQuickWindow;

namespace kestrane {

// Gives the window its start-up options, centres it under the pointer, then shows and
// focuses it. Each request waits for the one before.
QCoro::Task<> prepareWindow(QQuickWindow *window);

} // namespace kestrane
