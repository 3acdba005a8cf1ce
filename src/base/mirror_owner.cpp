/*
 * Records whose saves a copy holds in a small text file beside it, and puts the owner's label into
 * the names of history snapshots. Reading is strict: a record that breaks the format counts as
 * none. Names go both ways: what ownedSnapshotName builds from a finished name,
 * parseOwnedSnapshotName takes apart again, because both pass the label through nameSafe. Thinning
 * finds its snapshots by these names alone, groups them by label and applies the history's age
 * rule to each group.
 */
#include "base/mirror_owner.h"

#include "base/backup_layout.h"
#include "base/backup_records.h"
#include "base/debug_log.h"
#include "base/file_ops.h"
#include "base/mirror_history.h"
#include "base/path_rules.h"
#include "base/store_internal.h"
#include "base/text_rules.h"
#include "base/timestamp.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <tuple>

namespace fs = std::filesystem;

namespace kestrane::backup {
namespace {

// Compared whole with a record's first line; after a change here, records already written read as
// none.
constexpr std::string_view recordHeader = "kestrane-owner 1";
constexpr std::uintmax_t largestRecord = 16 * 1024;
// In bytes, not characters.
constexpr std::size_t longestLabel = 60;

fs::path withSuffix(const fs::path &path, std::string_view suffix)
{
    return fileops::fromUtf8(fileops::toUtf8(path) + std::string(suffix));
}

// The form in which two save folders are compared, not a path to open. On Windows "C:/Saves/" and
// "c:\saves" both become "c:\saves". The last character always stays, so a root "/" does not turn
// into an empty key. Only ASCII letters lose their case.
std::string folderKey(std::string_view folder)
{
    std::string key(folder);
    while (key.size() > 1 && paths::isSeparator(key.back()))
        key.pop_back();
    if (paths::nativeStyle == paths::Style::Windows) {
        std::replace(key.begin(), key.end(), '/', '\\');
        key = text::toLowerAscii(key);
    }
    return key;
}

// What a folder name on Windows may hold, and no brackets (they close the label).
std::string nameSafe(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unsafe = byte < 0x20 || std::string_view("<>:\"/\\|?*()").find(c) != std::string_view::npos;
        out += unsafe ? '-' : c;
    }
    if (out.size() > longestLabel) {
        std::size_t cut = longestLabel;
        // A byte of the form 10xxxxxx continues a character. If a two-byte character fills bytes
        // 59 and 60, the cut moves from 60 to 59 and the whole character goes.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut; // never inside a character
        out.resize(cut);
    }
    // Trimmed after the cut, which can itself leave a space or dot at the end. A second pass then
    // changes nothing, which parseOwnedSnapshotName relies on.
    while (!out.empty() && (out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    while (!out.empty() && out.front() == ' ')
        out.erase(out.begin());
    return out;
}

} // namespace

bool sameOwner(const MirrorOwner &a, const MirrorOwner &b)
{
    return text::toLowerAscii(a.machine) == text::toLowerAscii(b.machine)
        && text::toLowerAscii(a.account) == text::toLowerAscii(b.account)
        && folderKey(a.saveFolder) == folderKey(b.saveFolder);
}

// The folder is added only when machine and account match the other owner's, as both labels would
// otherwise read the same: "user on PC1" becomes "user on PC1, Saves".
std::string ownerLabel(const MirrorOwner &owner, const MirrorOwner &other)
{
    std::string label = owner.account + " on " + owner.machine;
    if (text::toLowerAscii(owner.machine) == text::toLowerAscii(other.machine)
        && text::toLowerAscii(owner.account) == text::toLowerAscii(other.account)) {
        std::string folder = owner.saveFolder;
        while (folder.size() > 1 && paths::isSeparator(folder.back()))
            folder.pop_back();
        label += ", " + paths::baseName(folder);
    }
    return label;
}

fs::path ownerRecordPath(const fs::path &copy)
{
    return withSuffix(copy, ownerSuffix);
}

// Takes the three fields in any order, but each exactly once. The save folder may be empty,
// machine and account may not.
std::optional<MirrorOwner> readOwnerRecord(const fs::path &copy)
{
    const fs::path path = ownerRecordPath(copy);
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error || size > largestRecord)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || line != recordHeader)
        return std::nullopt;
    MirrorOwner owner;
    std::map<std::string, std::string *> fields
        = { { "machine", &owner.machine }, { "account", &owner.account }, { "saves", &owner.saveFolder } };
    while (std::getline(in, line)) {
        const std::size_t tab = line.find('\t');
        const auto field = tab == std::string::npos ? fields.end() : fields.find(line.substr(0, tab));
        if (field == fields.end() || !text::isValidUtf8(line))
            return std::nullopt;
        *field->second = line.substr(tab + 1);
        // A field seen twice is thereby unknown the second time, and whatever is left after the
        // loop was missing.
        fields.erase(field);
    }
    if (!fields.empty() || owner.machine.empty() || owner.account.empty())
        return std::nullopt;
    return owner;
}

void writeOwnerRecord(const fs::path &copy, const MirrorOwner &owner, const FileSystem &files)
{
    // A line break in a name would end its line early; none of them can hold one on Windows.
    auto line = [](const std::string &text) {
        std::string out = text;
        std::replace_if(
            out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        return out;
    };
    publishFile(files, ownerRecordPath(copy),
        std::string(recordHeader) + "\nmachine\t" + line(owner.machine) + "\naccount\t" + line(owner.account)
            + "\nsaves\t" + line(owner.saveFolder) + '\n');
}

// Without a readable record at the source, the target's goes too, so that an old one does not name
// the wrong owner.
void copyOwnerRecord(const fs::path &from, const fs::path &to, const FileSystem &files)
{
    if (const std::optional<MirrorOwner> owner = readOwnerRecord(from))
        writeOwnerRecord(to, *owner, files);
    else
        removeOwnerRecord(to, files);
}

// A failure is only logged, so callers carry on with their remaining steps.
void removeOwnerRecord(const fs::path &copy, const FileSystem &files)
{
    try {
        files.removeFile(ownerRecordPath(copy));
    } catch (const std::exception &e) {
        logLine("Could not remove the owner record of " + fileops::toUtf8(copy) + ": " + e.what());
    }
}

std::string ownedSnapshotName(std::string_view finishedName, std::string_view label)
{
    std::string safe = nameSafe(label);
    // Empty brackets would not parse as an owned name.
    if (safe.empty())
        safe = "another PC";
    return std::string(finishedName) + " (" + safe + ")";
}

std::optional<OwnedSnapshotName> parseOwnedSnapshotName(std::string_view name)
{
    const std::size_t open = name.find(" (");
    // The shortest tail is " (", one byte and ")", so 4 bytes. With a 15-byte finished name, "
    // (PC1)" makes 21: the label starts at 17 and has 21 - 15 - 3 = 3 bytes.
    if (open == std::string_view::npos || name.size() < open + 4 || name.back() != ')')
        return std::nullopt;
    const std::string_view finished = name.substr(0, open);
    const std::string_view label = name.substr(open + 2, name.size() - open - 3);
    if (!isFinishedBackupName(finished) || label != nameSafe(label) || label.empty())
        return std::nullopt;
    return OwnedSnapshotName { std::string(finished), std::string(label) };
}

bool isKeptCopyName(std::string_view name)
{
    return isFinishedBackupName(name) || parseOwnedSnapshotName(name).has_value();
}

std::optional<fs::path> freeOwnedSnapshotPath(
    const fs::path &history, std::string_view timestamp, std::string_view label)
{
    for (int sequence = 1; sequence < 1000; ++sequence) {
        const fs::path path
            = history / fileops::fromUtf8(ownedSnapshotName(timestampedFolderName(timestamp, sequence), label));
        // A list left without its copy also blocks the name, or the new snapshot would take it as
        // its own.
        if (!nameTaken(path) && !nameTaken(withSuffix(path, missingSuffix)))
            return path;
    }
    return std::nullopt;
}

// Ages come from the times in the names. Each label is thinned by itself, so one owner's snapshots
// never push out another's. A `nowStamp` that gives no time removes nothing.
std::vector<std::string> thinOwnedSnapshots(
    const LockedBackupFolder &folder, const std::string &nowStamp, std::time_t interval)
{
    const FileSystem &files = folder.files();
    const auto now = timeOfStamp(nowStamp);
    if (!now)
        return {};
    struct Owned {
        std::time_t named;
        int sequence;
        fs::path path;
    };
    std::map<std::string, std::vector<Owned>> byOwner;
    const fs::path history = fileops::fromUtf8(folder.folder().history());
    std::error_code error;
    for (fs::directory_iterator it(history, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const auto owned = parseOwnedSnapshotName(fileops::toUtf8(it->path().filename()));
        if (!owned || !isFolder(it->path()))
            continue;
        const auto parsed = parseBackupName(owned->finishedName);
        if (const auto named = timeOfStamp(parsed->timestamp))
            byOwner[owned->label].push_back({ *named, parsed->sequence, it->path() });
    }
    std::vector<std::string> removed;
    for (auto &[label, snapshots] : byOwner) {
        // historyToRemove needs the times oldest first and answers with indexes into that order,
        // so `counted` is filled from the sorted list.
        std::sort(snapshots.begin(), snapshots.end(), [](const Owned &a, const Owned &b) {
            return std::tie(a.named, a.sequence, a.path) < std::tie(b.named, b.sequence, b.path);
        });
        std::vector<std::time_t> counted;
        for (const Owned &snapshot : snapshots)
            counted.push_back(snapshot.named);
        for (const std::size_t index : historyToRemove(counted, *now, interval)) {
            const fs::path &snapshot = snapshots[index].path;
            // Under a work name first, as every removal: a kill leaves no partial snapshot.
            const fs::path work = withSuffix(snapshot, incompleteSuffix);
            // When the rename fails, the snapshot keeps its lists and the next one is tried. The
            // lists go only once the final name is free, and a snapshot is reported only after its
            // whole tree is gone.
            try {
                files.rename(snapshot, work);
                removeChecksums(snapshot, files);
                removeMissingList(fileops::toUtf8(snapshot), files);
                removeOwnerRecord(snapshot, files);
                files.removeTree(work);
                removed.push_back(fileops::toUtf8(snapshot));
            } catch (const std::exception &e) {
                logLine(std::string("Could not remove an old snapshot of another PC's saves: ") + e.what());
            }
        }
    }
    return removed;
}

} // namespace kestrane::backup
