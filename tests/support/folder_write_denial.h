#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace kestrane::test {

// While it lives, this process's user cannot create files or folders in `folder`, as in a
// folder the player may not write to. POSIX takes the write bit away; Windows needs a deny
// entry in the folder's ACL, as its read-only attribute does not stop files being created.
class FolderWriteDenial {
public:
    explicit FolderWriteDenial(QString folder);
    ~FolderWriteDenial();
    FolderWriteDenial(const FolderWriteDenial &) = delete;
    FolderWriteDenial &operator=(const FolderWriteDenial &) = delete;

    // Empty when a file cannot be created there in fact; otherwise why it can, for a skip
    // (root writes anywhere).
    std::optional<QString> whyNotDenied() const;

private:
    QString m_folder;
    std::optional<QString> m_notDenied;
    std::function<void()> m_restore; // puts back what the folder allowed before
};

} // namespace kestrane::test
