#pragma once

#include <QString>

namespace kestrane {

// The part of the tray that the models write to; the application's tray implements it.
class TrayTooltip {
public:
    virtual ~TrayTooltip() = default;
    // A request; its outcome is not observed.
    virtual void setToolTip(const QString &text) = 0;
};

} // namespace kestrane
