#pragma once

#include <QString>

class QObject;
class QQuickItem;

namespace kestrane {

// A screen's C++ state is declared inside the screen's QML item. These helpers answer for
// that item: handlers that finish after a wait use them to act only while it is on screen.

// The nearest visual item among the object's parents (or the object itself).
QQuickItem *viewOf(const QObject *state);

// True while the view is part of the window's view tree (also when covered by a pushed page).
bool isShown(const QObject *state);

// True when the window's page stack holds a pushed page above the root.
bool canPopPage(const QObject *state);

// Shows the window's transient message bar; does nothing when the view is gone.
void showMessage(const QObject *state, const QString &text, bool success);

} // namespace kestrane
