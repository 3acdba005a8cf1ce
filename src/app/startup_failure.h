#pragma once

#include <QString>

namespace kestrane {

// Says why Kestrane cannot show its window: always on standard error, and in a message box
// on Windows' own desktop, where a program without a console has no other place to say it.
// Returns once the player has read the box.
void reportStartUpFailure(const QString &reason);

// Ends the event loop with a failure status, whether or not it runs yet: an exit asked for
// before the loop starts is otherwise lost and the process idles with no window.
void exitAfterStartUpFailure();

} // namespace kestrane
