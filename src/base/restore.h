#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

namespace kestrane {

struct RestoreRequest {
    std::string backupFolder; // the copy to bring back
    std::string saveFolder; // the game's save folder, replaced whole
    std::string backupRoot; // the configured backup folder; the safety copy goes below it
    std::string timestamp; // "YYYYMMDD_HHMMSS" for the safety copy's name
    const std::atomic<bool> *stop = nullptr; // set to end the restore at the next file
    // Copies one file; empty means the platform's copy (a seam for fault tests).
    std::function<void(const std::filesystem::path &from, const std::filesystem::path &to)> copyFile;
};

struct RestoreResult {
    std::string safetyCopy; // empty when there was no save folder to keep
};

// Makes the save folder exactly the backup's content, holding the backup folder's lock.
// First the current save folder is copied whole to
// <backupRoot>/before-restore/<timestamp>_savefile; if that fails nothing is restored. The new content is built beside the save folder and swapped in, so that a
// failure or a kill leaves the save folder as it was or fully restored (a kill between
// the two renames is put right by recoverInterruptedRestore). Throws on failure.
RestoreResult restoreBackup(const RestoreRequest &request);

// Finishes or rolls back what an interrupted restore left beside the save folder.
void recoverInterruptedRestore(const std::string &saveFolder);

} // namespace kestrane
