#pragma once

#include <QString>

namespace kestrane {

// A typed or pasted path without the white space and the one pair of quotes around it
// (Windows' "Copy as path" adds them). Text that is only white space stays as it is: it is
// what the user typed, and the form treats it as filled.
QString cleanedPath(const QString &text);

// How a backup folder sits relative to the save folder, compared as text after cleaning
// (separators, "." and "..", a trailing separator; letter case on Windows).
enum class FolderOverlap { None, Same, BackupsInsideSaves, SavesInsideBackups };
FolderOverlap folderOverlap(const QString &saveFolder, const QString &backupFolder);

// Where a picker for a typed path opens: the path itself when it is a folder, the folder of
// an existing file (which is then preselected), or else the nearest folder above it that
// exists. Both empty when nothing of it exists. Touches the disk: call it off the GUI thread.
struct PickerStart {
    QString folder;
    QString file;
};
PickerStart pickerStartFor(const QString &typedPath);

} // namespace kestrane
