/*
 * Adds up the bytes of a backup folder by kind of copy, then asks the keep policy what comes next.
 * The five walks share one set of file identities, so a hard-linked file counts only in the first
 * total that meets it, and the order of the calls decides which.
 */
#include "core/backup_budget.h"

#include "base/backup_folder.h"
#include "base/backup_layout.h"
#include "base/file_ops.h"
#include "core/backup_manager_internal.h"

#include <filesystem>
#include <set>
#include <utility>

namespace kestrane {
namespace fs = std::filesystem;

DriveBudget measureBudget(const std::string &backupFolder, const backup::KeepPolicy &policy, const std::string &now)
{
    DriveBudget budget;
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen; // files with more than one name
    const backup::BackupFolder layout(backupFolder);
    const auto measure = [&](const std::string &folder, std::uint64_t &into) {
        std::error_code error;
        const fs::path root = fileops::fromUtf8(folder);
        // A folder that cannot be opened adds nothing; an error while stepping ends its walk and
        // keeps the sum so far.
        for (auto it = fs::recursive_directory_iterator(root, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            std::error_code entryError;
            if (!it->is_regular_file(entryError) || entryError)
                continue;
            const std::uint64_t size = it->file_size(entryError);
            if (entryError)
                continue;
            // A 10 MB file linked into a launch copy and the mirror adds 10 MB to launch and
            // nothing to history. If the link count or identity cannot be read, the file is
            // counted.
            if (it->hard_link_count(entryError) > 1 && !entryError) {
                const auto id = fileops::folderId(it->path());
                if (id && !seen.insert({ id->device, id->index }).second)
                    continue;
            }
            into += size;
        }
    };
    measure(layout.copies(backup::CopyKind::Launch), budget.launch);
    measure(layout.copies(backup::CopyKind::Manual), budget.manual);
    measure(layout.copies(backup::CopyKind::BeforeRestore), budget.safety);
    measure(layout.mirror(), budget.history);
    measure(layout.history(), budget.history);
    budget.next = keepPolicyNext(backupFolder, policy, now);
    return budget;
}

} // namespace kestrane
