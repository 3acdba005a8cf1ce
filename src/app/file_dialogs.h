#pragma once

#include "base/file_types.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWindow>

#include <optional>

class QQmlEngine;

namespace kestrane {

// Where a dialog opens and whose it is.
struct DialogPlace {
    // The folder it shows first; empty means the toolkit's choice.
    QString folder;
    // A file to preselect in that folder (the open-file dialog only); may be empty.
    QString file;
    // The window it belongs to: modal to it and kept in front of it.
    QPointer<QWindow> owner;
};

// The native file dialogs behind the setup view's "Browse" buttons. Replaceable per QML
// engine, so that tests can answer with a path, a cancel or a failure.
class FileDialogs {
public:
    virtual ~FileDialogs() = default;

    // Each returns the chosen path in native form, nothing when the user cancels, and
    // throws when the dialog cannot be shown or its answer cannot be read. The window
    // keeps painting while a dialog is open.
    virtual QCoro::Task<std::optional<QString>> openFile(QString title, files::FileTypeFilter filter, DialogPlace place)
        = 0;
    virtual QCoro::Task<std::optional<QString>> chooseFolder(QString title, DialogPlace place) = 0;

    // The dialogs installed for the engine, or the platform's own.
    static FileDialogs *of(const QQmlEngine *engine);
    // The engine does not take ownership; `dialogs` must outlive its use.
    static void install(QQmlEngine *engine, FileDialogs *dialogs);
};

// The toolkit's dialogs: window-modal to their owner, one selection.
class PlatformFileDialogs : public FileDialogs {
public:
    QCoro::Task<std::optional<QString>> openFile(
        QString title, files::FileTypeFilter filter, DialogPlace place) override;
    QCoro::Task<std::optional<QString>> chooseFolder(QString title, DialogPlace place) override;
};

// The open-file dialog's list of types: the given entry and nothing else.
QStringList nameFiltersFor(const files::FileTypeFilter &filter);

} // namespace kestrane
