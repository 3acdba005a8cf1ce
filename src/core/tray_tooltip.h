#pragma once

#include <QString>

namespace kestrane {

// The part of the tray that the models write to; the application's tray implements it.
class TrayTooltip {
public:
    virtual ~TrayTooltip() = default;
    // A request; its outcome is not observed.
    virtual void setToolTip(const QString &text) = 0;
    // A desktop notification with the warning icon, for a failure the user must hear of
    // while the window is hidden. A request; its outcome is not observed.
    virtual void showMessage(const QString &title, const QString &text) = 0;
};

} // namespace kestrane
