#pragma once

#include "base/file_system.h"
#include "base/folder_lock.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// What every file of a backup must contain: XXH3-128 checksums in the text form that
// `xxh128sum -c` reads ("<32 hex digits>  <path relative to the backup>", '/' between
// folders). A backup's manifest lives beside it, never inside, as "<backup folder>.xxh128":
//   B/first-boot/20261216_120301_savefile        the backup, a plain copy of the saves
//   B/first-boot/20261216_120301_savefile.xxh128 its checksums
// A manifest is written only once its backup carries its final name, through a work file
// renamed into place; so a kill leaves at worst a backup without checksums, never checksums
// for a backup that is not complete. A manifest whose backup is gone means nothing.
namespace kestrane::manifest {

inline constexpr std::string_view manifestSuffix = ".xxh128";
// Where the manifest of the backup folder `backup` is kept.
std::filesystem::path manifestPathOf(const std::filesystem::path &backup);

struct Checksum {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    bool operator==(const Checksum &) const = default;
    // 32 lowercase hex digits, as xxh128sum prints them.
    std::string hex() const;
    static std::optional<Checksum> fromHex(std::string_view text);
};

// XXH3-128 over bytes fed in pieces (the copy loop's buffers).
class Hasher {
public:
    Hasher();
    ~Hasher();
    Hasher(const Hasher &) = delete;
    Hasher &operator=(const Hasher &) = delete;
    void update(const void *data, std::size_t size);
    Checksum digest() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Checksum of a whole file; throws std::system_error when it cannot be read.
Checksum hashFile(const std::filesystem::path &path);

// Relative path ('/' between folders) -> checksum, sorted for a stable text. A key that ends
// in '/' names a folder that holds nothing (its checksum is unused): the list records it, so
// that an empty folder the backup should not have is found.
using Entries = std::map<std::string, Checksum>;
bool isFolderKey(std::string_view key);

// A manifest that is not what we wrote: garbage, cut off, too big, or naming a path outside
// its backup. what() says so in a player's words.
class BadManifest : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Upper bounds that keep a hostile or broken manifest from costing more than a real one.
inline constexpr std::uint64_t maxManifestBytes = 64ull << 20;
inline constexpr std::size_t maxPathBytes = 4096;

// True for a path a record may name: relative, '/'-separated, no empty, "." or ".." part,
// nothing that the platform reads as a drive or root, no line break. (The manifest itself
// takes line breaks too, in the escaped form of GNU coreutils' checksum tools.)
bool isSafeRelativePath(std::string_view path);
// The manifest text for `entries`; entries whose path cannot be written are left out.
std::string format(const Entries &entries);
// Parses manifest text strictly; throws BadManifest.
Entries parse(std::string_view text);
// Reads and parses the manifest at `path`; none when there is no file; throws BadManifest
// (or std::system_error when it cannot be read).
std::optional<Entries> read(const std::filesystem::path &path);
// Publishes the manifest (backup::publishFile).
void write(const std::filesystem::path &path, const Entries &entries,
    const backup::FileSystem &files = backup::nativeFileSystem());
// Reads the manifest of `backup`; none when it has none, or has one that cannot be trusted
// (then the reason is logged).
std::optional<Entries> readFor(const std::filesystem::path &backup);

enum class DamageKind {
    Changed, // its content is not what was recorded
    Missing, // recorded, no longer there
    Extra, // there, but never recorded
    Unreadable, // there, but cannot be read
};
// "changed", "missing", "extra", "unreadable".
std::string_view describe(DamageKind kind);

struct Damage {
    std::string path; // relative, '/'-separated
    DamageKind kind;
    bool operator==(const Damage &) const = default;
};

struct VerifyProgress {
    std::uint64_t bytes = 0;
    std::uint64_t totalBytes = 0;
    std::uint64_t files = 0;
    std::uint64_t totalFiles = 0;
};
using VerifyProgressSink = std::function<void(const VerifyProgress &)>;

struct VerifyReport {
    std::vector<Damage> damage; // sorted by path
    std::uint64_t files = 0; // files read
    std::uint64_t bytes = 0;
    bool stopped = false; // ended early by the stop flag: the damage list is partial
    bool isIntact() const { return damage.empty() && !stopped; }
};

// Reads every file of `backup` against `entries`. Only reads; a file that changes while it
// is read (size or write time differ before and after) is read once more, and a change
// seen during that read too is not called damage. `stop` ends it between reads.
VerifyReport verify(const std::filesystem::path &backup, const Entries &entries,
    const std::atomic<bool> *stop = nullptr, const VerifyProgressSink &progress = {});

// What a check of one backup found, as the Backups page and a restore show it.
struct BackupCheck {
    enum class State {
        NoChecksums, // made before checksums, or its list is gone
        BadList, // its list cannot be trusted (problem says why)
        Intact,
        Damaged,
        Stopped,
    };
    State state = State::NoChecksums;
    VerifyReport report;
    std::string problem;
    // "No checksums", "Damaged: 2 files differ", "Verified", "Checksum list unusable: ...".
    std::string summary() const;
    // One line per damaged file: "garage/car1.dat: changed".
    std::vector<std::string> details() const;
};
// Reads the list of `backup` and verifies the backup against it.
BackupCheck checkBackup(const std::filesystem::path &backup, const std::atomic<bool> *stop = nullptr,
    const VerifyProgressSink &progress = {});

// Records the checksums of `backup` from its content as it is now.
Entries record(const std::filesystem::path &backup, const std::atomic<bool> *stop = nullptr);
// Records them and publishes them as the list of `backup`, a backup of `folder`.
void recordChecksums(
    const backup::LockedBackupFolder &folder, const std::filesystem::path &backup, const std::atomic<bool> *stop);

} // namespace kestrane::manifest
