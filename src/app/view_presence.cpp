#include "app/view_presence.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QVariant>

namespace kestrane {

QQuickItem *viewOf(const QObject *state)
{
    for (const QObject *o = state; o; o = o->parent()) {
        if (auto *item = qobject_cast<QQuickItem *>(const_cast<QObject *>(o)))
            return item;
    }
    return nullptr;
}

bool isShown(const QObject *state)
{
    // A view that a Loader or the page stack let go is detached from the window at once,
    // even if it is deleted only later.
    const QQuickItem *item = viewOf(state);
    return item && item->window();
}

bool canPopPage(const QObject *state)
{
    const QQuickItem *item = viewOf(state);
    if (!item || !item->window())
        return false;
    const auto *pages = item->window()->property("pages").value<QObject *>();
    return pages && pages->property("depth").toInt() > 1;
}

void showMessage(const QObject *state, const QString &text, bool success)
{
    if (!isShown(state))
        return;
    QMetaObject::invokeMethod(viewOf(state)->window(), "showMessage", Q_ARG(QVariant, text), Q_ARG(QVariant, success));
}

} // namespace kestrane
