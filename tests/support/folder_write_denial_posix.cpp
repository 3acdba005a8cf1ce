/*
 * Denies writing through the folder's mode flags, and keeps the previous flags for the destructor
 * to put back.
 */
#include "folder_write_denial.h"

#include <QFile>

namespace kestrane::test {

FolderWriteDenial::FolderWriteDenial(QString folder)
    : m_folder(std::move(folder))
{
    const auto previous = QFile::permissions(m_folder);
    if (!QFile::setPermissions(m_folder, previous & ~(QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther))) {
        m_notDenied = QStringLiteral("the folder's mode could not be changed");
        return;
    }
    // Set only after the change succeeded, so a failed constructor leaves nothing to undo.
    m_restore = [folder = m_folder, previous] { QFile::setPermissions(folder, previous); };
}

} // namespace kestrane::test
