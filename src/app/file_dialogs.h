#pragma once

#include "base/file_types.h"

#include <QCoroTask>
#include <QString>

#include <optional>

class QQmlEngine;

namespace kestrane {

// The native file dialogs behind the setup view's "Browse" buttons. Replaceable per QML
// engine, so that tests can answer with a path, a cancel or a failure.
class FileDialogs {
public:
    virtual ~FileDialogs() = default;

    // Each returns the chosen path in native form, nothing when the user cancels, and
    // throws when the dialog cannot be shown or its answer cannot be read. The window
    // keeps running while a dialog is open.
    virtual QCoro::Task<std::optional<QString>> openFile(QString title, files::FileTypeFilter filter) = 0;
    virtual QCoro::Task<std::optional<QString>> chooseFolder(QString title) = 0;

    // The dialogs installed for the engine, or the platform's own.
    static FileDialogs *of(const QQmlEngine *engine);
    // The engine does not take ownership; `dialogs` must outlive its use.
    static void install(QQmlEngine *engine, FileDialogs *dialogs);
};

// The toolkit's dialogs: no owner window, no initial folder, one selection.
class PlatformFileDialogs : public FileDialogs {
public:
    QCoro::Task<std::optional<QString>> openFile(QString title, files::FileTypeFilter filter) override;
    QCoro::Task<std::optional<QString>> chooseFolder(QString title) override;
};

} // namespace kestrane
