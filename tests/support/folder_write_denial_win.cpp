/*
 * Denies creation by adding an entry for the current user to the folder's access list. The
 * constructor reads the list, finds the user, builds an extended copy and applies it. The original
 * list is kept in memory until m_restore puts it back.
 */
#include "folder_write_denial.h"

#include <QDir>

#include <windows.h>

#include <aclapi.h>

#include <vector>

namespace kestrane::test {
namespace {

std::wstring nativePath(const QString &folder)
{
    return QDir::toNativeSeparators(folder).toStdWString();
}

// The user this process runs as, as a SID in `buffer`.
PSID currentUser(std::vector<unsigned char> &buffer)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return nullptr;
    DWORD size = 0;
    // The first call has no buffer and only reports the size needed; the second fills it. The
    // returned SID points into `buffer`, so the caller must keep that alive and unchanged while
    // using it.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buffer.resize(size);
    const bool ok = size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    return ok ? reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid : nullptr;
}

} // namespace

FolderWriteDenial::FolderWriteDenial(QString folder)
    : m_folder(std::move(folder))
{
    std::wstring path = nativePath(m_folder);
    PACL current = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(
            path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &current, nullptr, &descriptor)
        != ERROR_SUCCESS) {
        m_notDenied = QStringLiteral("the folder's access list could not be read");
        return;
    }
    std::vector<unsigned char> userBuffer;
    PSID user = currentUser(userBuffer);
    if (!user) {
        LocalFree(descriptor);
        m_notDenied = QStringLiteral("the current user could not be read");
        return;
    }
    // Only on the folder itself: the files already in it stay writable, as in the real case.
    EXPLICIT_ACCESS_W deny {};
    // Covers creating files and creating subfolders only, so listing and reading the folder are
    // not affected.
    deny.grfAccessPermissions = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;
    deny.grfAccessMode = DENY_ACCESS;
    deny.grfInheritance = NO_INHERITANCE;
    deny.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    deny.Trustee.TrusteeType = TRUSTEE_IS_USER;
    deny.Trustee.ptstrName = static_cast<LPWSTR>(user);
    PACL denying = nullptr;
    // Merges into a new list and leaves `current` as it was for the restore. Denying entries are
    // placed ahead of allowing ones, so this one wins over rights the user already has.
    DWORD result = SetEntriesInAclW(1, &deny, current, &denying);
    if (result == ERROR_SUCCESS)
        result = SetNamedSecurityInfoW(
            path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, denying, nullptr);
    LocalFree(denying);
    if (result != ERROR_SUCCESS) {
        // On failure no restore is set, so the descriptor has to be freed here.
        LocalFree(descriptor);
        m_notDenied = QStringLiteral("the folder's access list could not be changed (error %1)").arg(result);
        return;
    }
    // `current` lives in the descriptor, freed once the list is back.
    m_restore = [path, current, descriptor]() mutable {
        SetNamedSecurityInfoW(
            path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, current, nullptr);
        LocalFree(descriptor);
    };
}

} // namespace kestrane::test
