#pragma once

#include <string>

namespace kestrane {

struct RestoreRequest {
    std::string backupFolder; // the copy to bring back
    std::string saveFolder; // the game's save folder, replaced whole
    std::string backupRoot; // the configured backup folder; the safety copy goes below it
    std::string timestamp; // "YYYYMMDD_HHMMSS" for the safety copy's name
};

struct RestoreResult {
    std::string safetyCopy; // empty when there was no save folder to keep
};

// Makes the save folder exactly the backup's content. First the current save folder is
// copied whole to <backupRoot>/before-restore/<timestamp>_savefile; if that fails nothing
// is restored. The new content is built beside the save folder and swapped in, so that a
// failure or a kill leaves the save folder as it was or fully restored (a kill between
// the two renames is put right by recoverInterruptedRestore). Throws on failure.
RestoreResult restoreBackup(const RestoreRequest &request);

// Finishes or rolls back what an interrupted restore left beside the save folder.
void recoverInterruptedRestore(const std::string &saveFolder);

// Copies a folder tree; unlike a backup copy, any file that cannot be copied is an error.
void copyTreeStrict(const std::string &source, const std::string &target);

} // namespace kestrane
