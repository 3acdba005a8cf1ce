// The settle passes that make a copy one moment of the saves, and the checks for names that
// differ only in case, apart from the walk that copies.

#include "base/tree_copy_internal.h"

#include "base/debug_log.h"
#include "base/file_ops.h"
#include "base/path_rules.h"
#include "base/store_internal.h"
#include "base/tree_walk.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace kestrane::backup {

bool TreeCopy::settle(int passes)
{
    for (int pass = 0; pass < passes; ++pass) {
        TreeStateWalk now(m_keepOut, m_copyRoot, m_sourceRoot.size(), m_stop);
        now.walk(m_sourceRoot, {});
        m_changing.clear();
        // Gone, or a file that became a folder (or back): its copy goes.
        for (auto it = m_seen.begin(); it != m_seen.end();) {
            const auto found = now.state.find(it->first);
            if ((found != now.state.end() && found->second.kind == it->second.state.kind)
                || m_nameClashes.count(it->first)) {
                ++it;
                continue;
            }
            m_changing.push_back(it->first);
            forgetCopy(it->first, it->second);
            removeLeftover(fileops::fromUtf8(paths::join(m_copyRoot, it->first)), m_files);
            it = m_seen.erase(it);
        }
        for (const auto &[relative, state] : now.state) {
            const auto seen = m_seen.find(relative);
            if (seen != m_seen.end() && seen->second.state.sameAs(state))
                continue;
            // Its name holds another file's copy, which removing "its" copy would remove.
            if (underFailedFolder(relative) || m_nameClashes.count(relative))
                continue;
            m_changing.push_back(relative);
            const std::string source = paths::join(m_sourceRoot, relative);
            const std::string target = paths::join(m_copyRoot, relative);
            if (state.kind == fileops::EntryKind::Folder) {
                if (enterFolder(source, target))
                    m_seen[relative] = { state, Copied::No };
                continue;
            }
            if (seen != m_seen.end())
                forgetCopy(relative, seen->second);
            // Never written in place: the old copy may be a link shared with the last mirror.
            try {
                m_files.removeFile(fileops::fromUtf8(target));
            } catch (const std::system_error &) {
                // The copy over it reports what is wrong there.
            }
            fileEntry(source, target, { state.kind, state.size, state.modified });
        }
        if (m_changing.empty())
            return true;
    }
    return m_changing.empty();
}

void TreeCopy::nameClash(const std::string &source, const std::string &target, const std::string &other)
{
    const std::string reason = "its name differs from " + (other.empty() ? std::string("another file's") : other)
        + " only in upper and lower case, which the backup drive does not tell apart";
    if (m_strict)
        throw BackupFailure(BackupFailure::Reason::Entry, "Could not copy " + source + ": " + reason);
    logLine("Could not copy " + source + ": " + reason);
    m_nameClashes.insert(relativeOf(source));
    m_report.failed.push_back({ source, target, reason, true });
}

bool TreeCopy::hasCaseTwin(const fs::path &source)
{
    const fs::path folder = source.parent_path();
    auto known = m_foldedNames.find(folder);
    if (known == m_foldedNames.end()) {
        std::map<std::string, int> counts;
        std::error_code error;
        for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error))
            ++counts[folded(fileops::toUtf8(it->path().filename()))];
        known = m_foldedNames.emplace(folder, std::move(counts)).first;
    }
    const auto count = known->second.find(folded(fileops::toUtf8(source.filename())));
    return count != known->second.end() && count->second > 1;
}

bool TreeCopy::mayBeTaken(const std::string &target)
{
    const auto folder = m_madeFolders.find(paths::dirName(target));
    if (folder == m_madeFolders.end())
        return true;
    const std::string name = paths::baseName(target);
    // Plain ASCII folds as every drive that ignores case folds it. Other names may meet a twin
    // the fold here does not see (other scripts' case, Unicode forms, the trailing dot or
    // space Windows drops, a short name with '~'): their folder is asked from then on.
    const bool plain = !name.empty() && name.back() != '.' && name.back() != ' '
        && std::all_of(
            name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '~'; });
    if (!plain) {
        m_madeFolders.erase(folder);
        return true;
    }
    return !folder->second.insert(folded(name)).second;
}

std::string TreeCopy::folded(std::string name)
{
    for (char &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

} // namespace kestrane::backup
