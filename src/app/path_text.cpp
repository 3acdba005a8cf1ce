/*
 * Turns typed path text into three answers: the text without its outer quotes, the place where a
 * picker opens, and the overlap of two folders. The last two start from cleanedPath, so a quoted
 * path counts the same as a plain one.
 */
#include "app/path_text.h"

#include <QDir>
#include <QFileInfo>

namespace kestrane {
namespace {

QString comparable(const QString &path)
{
    QString clean = QDir::cleanPath(QFileInfo(QDir::fromNativeSeparators(cleanedPath(path))).absoluteFilePath());
    // The closing separator keeps the prefix tests on whole names: "/saves/" is no prefix of
    // "/saves2/", but it is one of "/saves/old/".
    if (!clean.endsWith(QLatin1Char('/')))
        clean += QLatin1Char('/');
#ifdef Q_OS_WIN
    clean = clean.toCaseFolded();
#endif
    return clean;
}

} // namespace

QString cleanedPath(const QString &text)
{
    QString path = text.trimmed();
    if (path.isEmpty())
        return text;
    if (path.size() >= 2 && path.front() == path.back() && (path.front() == u'"' || path.front() == u'\''))
        path = path.mid(1, path.size() - 2).trimmed();
    return path;
}

PickerStart pickerStartFor(const QString &typedPath)
{
    const QString clean = cleanedPath(typedPath).trimmed();
    if (clean.isEmpty())
        return {};
    QFileInfo info(QDir::fromNativeSeparators(clean));
    if (info.isFile())
        return { QDir::toNativeSeparators(info.absolutePath()), info.fileName() };
    // Up to the nearest folder that exists; a root that does not (an unplugged drive) gives none.
    QString folder = info.absoluteFilePath();
    while (!QFileInfo(folder).isDir()) {
        const QString parent = QFileInfo(folder).absolutePath();
        // The parent of a root is the root itself, so the climb ends here.
        if (parent == folder)
            return {};
        folder = parent;
    }
    return { QDir::toNativeSeparators(QDir::cleanPath(folder)), {} };
}

FolderOverlap folderOverlap(const QString &saveFolder, const QString &backupFolder)
{
    // cleanedPath returns mere white space unchanged, so only a trim shows that a field is blank.
    if (cleanedPath(saveFolder).trimmed().isEmpty() || cleanedPath(backupFolder).trimmed().isEmpty())
        return FolderOverlap::None;
    const QString saves = comparable(saveFolder);
    const QString backups = comparable(backupFolder);
    if (saves == backups)
        return FolderOverlap::Same;
    if (backups.startsWith(saves))
        return FolderOverlap::BackupsInsideSaves;
    if (saves.startsWith(backups))
        return FolderOverlap::SavesInsideBackups;
    return FolderOverlap::None;
}

} // namespace kestrane
