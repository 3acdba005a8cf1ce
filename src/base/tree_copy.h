#pragma once

// The copy of one folder tree, and the folder helpers every copy uses. Paths are UTF-8 text in
// the platform's native form; every routine blocks and is meant for a worker thread.

#include "base/copy_options.h"
#include "base/file_system.h"

#include <string>
#include <vector>

namespace kestrane::backup {

// True only when a folder (not a file) is at the path, following links.
bool folderExists(const std::string &path);
// Creates the folder and every missing folder above it; throws where that is impossible.
void createFolderWithParents(const std::string &path, const FileSystem &files = nativeFileSystem());

// The files and bytes a copy of source would write, with the copy's own guards. With
// `linkFrom` (the current mirror), sharedBytes counts the files a linked refresh would link.
TreeSize measureTree(
    const std::string &source, const std::vector<std::string> &keepOut = {}, const std::string &linkFrom = {});

// Copies the tree under source into target: depth first, one file at a time, links
// followed. Errors are sorted by fileops::classifyError: a file in use is logged
// ("Skipped locked file: " and its path) and reported; a file the game deleted meanwhile
// is left out; a full drive or a failing device stops the copy with BackupFailure; any
// other error on one entry is logged and reported, and the copy goes on. The save folder
// moved or deleted during the walk fails the copy. A missing source does nothing. Folders
// in keepOut, the target itself, and links back into a folder on the current path are
// passed over with a log line. Nothing is flushed; see flushCopy.
CopyReport copyDirectory(const std::string &source, const std::string &target, const CopyOptions &options = {});
// Makes a copied folder durable as options.flush says.
void flushCopy(const std::string &folder, const CopyOptions &options);

} // namespace kestrane::backup
