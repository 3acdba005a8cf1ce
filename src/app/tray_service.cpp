/*
 * Builds menu entries, separators included, numbered from one process-wide counter that starts at
 * 1, so 0 remains the id of a default-constructed item.
 */
#include "app/tray_service.h"

#include <atomic>

namespace kestrane {
namespace {

int nextItemId()
{
    static std::atomic<int> last { 0 };
    return ++last;
}

} // namespace

TrayMenuItem TrayMenuItem::item(QString key, QString label)
{
    return { nextItemId(), std::move(key), std::move(label), Kind::Item, true };
}

TrayMenuItem TrayMenuItem::separator()
{
    return { nextItemId(), {}, {}, Kind::Separator, false };
}

} // namespace kestrane
