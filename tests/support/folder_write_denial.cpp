/*
 * Holds the platform-independent half of the denial: undoing it, and probing whether it works. The
 * constructor sets either m_notDenied or m_restore.
 */
#include "folder_write_denial.h"

#include <QDir>
#include <QFile>

namespace kestrane::test {

FolderWriteDenial::~FolderWriteDenial()
{
    if (m_restore)
        m_restore();
}

std::optional<QString> FolderWriteDenial::whyNotDenied() const
{
    if (m_notDenied)
        return m_notDenied;
    QFile probe(QDir(m_folder).filePath(QStringLiteral("write-probe")));
    // A failed open is the wanted result; a successful one has created the file, which is removed
    // again.
    if (!probe.open(QIODevice::WriteOnly))
        return std::nullopt;
    probe.close();
    probe.remove();
    return QStringLiteral("this user can create files in a folder that denies it (root or an administrator)");
}

} // namespace kestrane::test
