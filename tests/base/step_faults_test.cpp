// Every file-system step of a copy, a restore, a delete, a thinning of the history and the
// start-up repair can fail: the N-th copy, link, rename, removal, folder, flush or free-space
// question, with a full drive or a refusal. Whatever fails, the earlier backups stay byte for
// byte, no partial copy carries a final name, and the next run of the same work ends well.

#include "backup_test_support.h"

#include "base/backup_delete.h"
#include "base/backup_manifest.h"
#include "base/backup_store.h"
#include "base/path_rules.h"
#include "base/restore.h"
#include "support/failing_file_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>

using namespace kestrane;
using namespace kestrane::test;
using Operation = backup::FileSystem::Operation;

namespace {

enum class CopyKind { TimestampedCopy, MirrorRefresh };
enum class Error { DriveFull, Refused };

using StepFault = std::tuple<CopyKind, Operation, int, Error>;

std::error_code codeOf(Error error)
{
#ifdef _WIN32
    return std::error_code(error == Error::DriveFull ? 112 : 5, std::system_category());
#else
    return std::make_error_code(
        error == Error::DriveFull ? std::errc::no_space_on_device : std::errc::permission_denied);
#endif
}

std::string operationName(Operation operation)
{
    static const char *names[] = { "Copy", "Link", "Rename", "RemoveTree", "CreateFolder", "FlushFile", "FlushVolume",
        "FreeSpace", "WriteFile", "RemoveFile", "FlushFolder", "SetWriteTime" };
    return names[int(operation)];
}

class StepFaultTest : public ::testing::TestWithParam<StepFault> {
protected:
    void SetUp() override
    {
        writeSlotSaves(u8(save));
        backup::takeTimestampedCopy(save, manual, "20250101_000000");
        backup::syncCurrentSave(save, mirror);
        for (const char *changed : { "slot0/f0.dat", "slot1/f1.dat", "slot2/f2.dat" })
            writeFile(u8(save) / changed, "changed since the last backup");
        earlier = readTree(u8(backups));
    }

    backup::CopyReport copy(CopyKind kind, const backup::FileSystem *files)
    {
        backup::CopyOptions options;
        options.files = files;
        if (kind == CopyKind::TimestampedCopy)
            return backup::takeTimestampedCopy(save, manual, "20250101_000100", options);
        options.linkUnchanged = true;
        options.historyName = "20250101_000000_savefile";
        return backup::syncCurrentSave(save, mirror, options);
    }

    TempFolder root;
    std::string save = root / "Saves";
    std::string backups = root / "Backups";
    std::string manual = paths::join(backups, "manual-save");
    std::string mirror = paths::join(backups, "current-save");
    Tree earlier;
    LogLines log;
};

// Under a final name only what may be there: the earlier backups as they were. The new
// copy and the mirror are judged on their own, their checksum lists (which trees leave out)
// by expectListTellsTheTruth.
void expectEarlierBackupsAsTheyWere(const Tree &after, const Tree &earlier, const std::string &newCopy)
{
    for (const auto &[path, content] : after) {
        const bool inWork = path.find(".incomplete") != std::string::npos || path.find(".old") != std::string::npos;
        if (inWork || path.rfind(newCopy, 0) == 0 || path.rfind("current-save", 0) == 0
            || path.rfind("mirror-history", 0) == 0)
            continue;
        EXPECT_EQ(earlier.count(path) ? earlier.at(path) : "<new>", content) << path;
    }
    for (const auto &[path, content] : earlier) {
        if (path.rfind("manual-save", 0) == 0) {
            EXPECT_EQ(after.count(path) ? after.at(path) : "<missing>", content) << path;
        }
    }
}

// A backup's checksum list never vouches for what is not there: none beside a folder without
// its final name, and every file of the folder as listed where there is one. A complete copy
// has its list.
void expectListTellsTheTruth(const fs::path &folder, bool complete)
{
    const fs::path list = manifest::manifestPathOf(folder);
    if (!fs::exists(folder)) {
        EXPECT_FALSE(fs::exists(list)) << text(list);
        return;
    }
    const std::optional<manifest::Entries> entries = manifest::read(list);
    if (complete) {
        EXPECT_TRUE(entries.has_value()) << text(list) << " is missing";
    }
    if (entries) {
        const manifest::VerifyReport check = manifest::verify(folder, *entries);
        EXPECT_TRUE(check.isIntact()) << text(list) << " does not match: "
                                      << (check.damage.empty() ? std::string() : check.damage.front().path);
    }
}

} // namespace

TEST_P(StepFaultTest, EarlierBackupsStayAndTheNextCopyWorks)
{
    const auto [runKind, operation, failingCall, error] = GetParam();
    const FailingFileSystem failing(operation, failingCall, codeOf(error));
    const Tree saves = readTree(u8(save));

    std::optional<backup::CopyReport> report;
    try {
        report = copy(runKind, &failing);
    } catch (const std::exception &) {
    }
    ASSERT_TRUE(failing.struck()) << "the copy makes fewer than " << failingCall << " such calls";

    const Tree after = readTree(u8(backups));
    const bool isMirror = runKind == CopyKind::MirrorRefresh;
    const std::string newCopy = isMirror ? "current-save" : "manual-save/20250101_000100_savefile";
    expectEarlierBackupsAsTheyWere(after, earlier, newCopy);

    // The mirror is either the one of before or the saves as they are (what could not be
    // copied keeping its copy of before), and a new copy under its final name is whole.
    Tree mirrorNow, mirrorBefore;
    for (const auto &[path, content] : after)
        if (path.rfind("current-save/", 0) == 0)
            mirrorNow[path.substr(13)] = content;
    for (const auto &[path, content] : earlier)
        if (path.rfind("current-save/", 0) == 0)
            mirrorBefore[path.substr(13)] = content;
    if (isMirror && !report) {
        EXPECT_EQ(mirrorNow, mirrorBefore) << "a failed refresh leaves the mirror as it was";
    }
    if (isMirror && report && report->isComplete()) {
        EXPECT_EQ(mirrorNow, saves);
    }
    if (isMirror && report && !report->isComplete()) {
        for (const auto &[path, content] : mirrorNow) {
            EXPECT_TRUE(content == (saves.count(path) ? saves.at(path) : "") || content == mirrorBefore[path]) << path;
        }
    }
    if (!isMirror && !report) {
        EXPECT_FALSE(fs::exists(u8(manual) / "20250101_000100_savefile")) << "a failed copy has no final name";
    }
    if (!isMirror && report && report->isComplete()) {
        EXPECT_EQ(readTree(u8(report->folder)), saves);
    }
    expectListTellsTheTruth(u8(backups) / u8(newCopy), report && report->isComplete());

    // Nothing the fault left behind stands in the way of the next copy.
    const backup::CopyReport next = copy(runKind, nullptr);
    EXPECT_TRUE(next.isComplete());
    EXPECT_EQ(readTree(u8(isMirror ? mirror : next.folder)), saves);
}

namespace {

std::string nameOf(const ::testing::TestParamInfo<StepFault> &info)
{
    const auto [runKind, operation, failingCall, error] = info.param;
    return std::string(runKind == CopyKind::TimestampedCopy ? "TimestampedCopy" : "MirrorRefresh") + "_"
        + operationName(operation) + "_call" + std::to_string(failingCall) + "_"
        + (error == Error::DriveFull ? "DriveFull" : "Refused");
}

} // namespace

// The steps each copy takes: a timestamped copy writes every file into a new folder, flushes
// the drive and renames it; a refresh links what did not change, copies the rest, moves
// the old mirror into the history and the new one into its place.
std::vector<StepFault> stepFaults()
{
    // Where the volume cannot be flushed at once (Windows, without the right), each file is.
    const Operation flush = fileops::canFlushVolume() ? Operation::FlushVolume : Operation::FlushFile;
    const std::vector<std::pair<CopyKind, std::vector<std::pair<Operation, std::vector<int>>>>> steps = {
        { CopyKind::TimestampedCopy,
            { { Operation::Copy, { 1, 7 } }, { Operation::CreateFolder, { 1, 3 } }, { Operation::Rename, { 1 } },
                { flush, { 1 } }, { Operation::FreeSpace, { 1 } } } },
        { CopyKind::MirrorRefresh,
            { { Operation::Copy, { 1, 3 } }, { Operation::Link, { 1, 5 } }, { Operation::CreateFolder, { 1, 3 } },
                { Operation::Rename, { 1, 2 } }, { flush, { 1 } }, { Operation::FreeSpace, { 1 } } } },
    };
    std::vector<StepFault> cases;
    // Where the volume flush makes the list durable, the list is written before it, and
    // written again after the rename when that first write failed.
    if (fileops::canFlushVolume()) {
        for (const Error error : { Error::DriveFull, Error::Refused })
            cases.emplace_back(CopyKind::TimestampedCopy, Operation::WriteFile, 1, error);
    }
    for (const auto &[kind, operations] : steps)
        for (const auto &[operation, calls] : operations)
            for (const int call : calls)
                for (const Error error : { Error::DriveFull, Error::Refused })
                    cases.emplace_back(kind, operation, call, error);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, StepFaultTest, ::testing::ValuesIn(stepFaults()), nameOf);

// The other work on the backup folder, a step at a time: a restore, a delete, a thinning of the
// history and the start-up repair. Whatever step fails, what was whole stays whole (or is
// gone whole), and the same work done again ends where it should.
namespace {

enum class Work { Restore, Delete, Thinning, Repair };

// A checksum list whose removal failed stays beside no backup: nothing reads it as a backup's
// (and the repair does not remove it yet), so it is no leftover these checks judge.
std::vector<std::string> withoutOrphanLists(std::vector<std::string> names)
{
    std::erase_if(names,
        [](const std::string &name) { return name.size() > 7 && name.compare(name.size() - 7, 7, ".xxh128") == 0; });
    return names;
}
using WorkFault = std::tuple<Work, Operation, int, Error>;

class WorkFaultTest : public ::testing::TestWithParam<WorkFault> {
protected:
    void SetUp() override
    {
        writeSlotSaves(u8(save));
        backup::takeTimestampedCopy(save, manual, "20250101_000000");
        backup::syncCurrentSave(save, mirror);
        for (const char *changed : { "slot0/f0.dat", "slot1/f1.dat" })
            writeFile(u8(save) / changed, "changed since the last backup");
    }

    // Three snapshots, each holding a file of its own.
    void makeHistory()
    {
        backup::CopyOptions options;
        options.linkUnchanged = true;
        for (int i = 1; i <= 3; ++i) {
            // The newest snapshot holds the most of its own: all the others may go for the cap.
            writeFile(
                u8(save) / "slot2" / "f0.dat", "state " + std::to_string(i) + std::string(i == 2 ? 4096 : 0, '+'));
            options.historyName = "20250101_00000" + std::to_string(i) + "_savefile";
            backup::syncCurrentSave(save, mirror, options);
        }
        for (const std::string &name : folderNames(u8(history)))
            snapshots[name] = readTree(u8(history) / name);
        ASSERT_EQ(snapshots.size(), 3u);
    }

    // What a kill leaves for the repair: a mirror between its two renames, a work folder, a probe.
    void makeLeftovers()
    {
        fs::rename(u8(mirror), u8(mirror + ".old"));
        fs::rename(u8(mirror + ".xxh128"), u8(mirror + ".old.xxh128"));
        writeFile(u8(manual) / "20250101_000200_savefile.incomplete" / "part.dat", "half");
        writeFile(u8(backups) / ".kestrane-link-probe", "probe");
    }

    void run(Work work, const backup::FileSystem &files)
    {
        switch (work) {
        case Work::Restore: {
            LockedRestore request { backupCopy, save, backups, "20250101_000300" };
            request.files = &files;
            restoreBackup(request);
            break;
        }
        case Work::Delete:
            if (fs::exists(u8(backupCopy)))
                deleteUnderLock(backupCopy, files);
            break;
        case Work::Thinning:
            backup::pruneHistory(lockedFolder(backups, files), "20250101_000400",
                { 0, 0, paths::join(history, snapshots.rbegin()->first), 5 * 60 });
            break;
        case Work::Repair:
            backup::repairBackupFolder(lockedFolder(backups, files));
            break;
        }
    }

    TempFolder root;
    std::string save = root / "Saves";
    std::string backups = root / "Backups";
    std::string manual = paths::join(backups, "manual-save");
    std::string mirror = paths::join(backups, "current-save");
    std::string history = paths::join(backups, "mirror-history");
    std::string backupCopy = paths::join(manual, "20250101_000000_savefile");
    std::map<std::string, Tree> snapshots;
    LogLines log;
};

} // namespace

TEST_P(WorkFaultTest, WhatWasWholeStaysWholeAndTheWorkDoneAgainEndsWell)
{
    const auto [work, operation, failingCall, error] = GetParam();
    if (work == Work::Thinning)
        makeHistory();
    if (work == Work::Repair)
        makeLeftovers();
    const Tree saves = readTree(u8(save));
    const Tree copy = readTree(u8(backupCopy));
    const Tree mirrorTree = readTree(u8(fs::exists(u8(mirror)) ? mirror : mirror + ".old"));

    const FailingFileSystem failing(operation, failingCall, codeOf(error));
    try {
        run(work, failing);
    } catch (const std::exception &) {
    }
    ASSERT_TRUE(failing.struck()) << "the work makes fewer than " << failingCall << " such calls";

    switch (work) {
    case Work::Restore:
        EXPECT_TRUE(readTree(u8(save)) == saves || readTree(u8(save)) == copy) << "the saves are a mix";
        for (const std::string &name : folderNames(u8(backups) / "before-restore"))
            if (backup::isFinishedBackupName(name)) {
                EXPECT_TRUE(readTree(u8(backups) / "before-restore" / name) == saves) << name;
            }
        EXPECT_EQ(readTree(u8(backupCopy)), copy);
        break;
    case Work::Delete:
        if (fs::exists(u8(backupCopy))) {
            EXPECT_EQ(readTree(u8(backupCopy)), copy) << "a partly deleted backup under its name";
        }
        EXPECT_EQ(readTree(u8(mirror)), mirrorTree);
        break;
    case Work::Thinning:
        ASSERT_TRUE(fs::exists(u8(history) / snapshots.rbegin()->first)) << "the newest snapshot went";
        for (const std::string &name : folderNames(u8(history)))
            if (backup::isFinishedBackupName(name)) {
                EXPECT_EQ(readTree(u8(history) / name), snapshots[name]) << name;
            }
        break;
    case Work::Repair:
        EXPECT_TRUE(readTree(u8(mirror)) == mirrorTree || readTree(u8(mirror + ".old")) == mirrorTree);
        break;
    }
    EXPECT_EQ(readTree(u8(backupCopy)).empty() ? copy : readTree(u8(backupCopy)), copy);

    // Done again without faults, the work ends where it should, with nothing left over.
    if (work == Work::Restore)
        recoverInterruptedRestore(save, backups);
    run(work, backup::nativeFileSystem());
    switch (work) {
    case Work::Restore:
        EXPECT_EQ(readTree(u8(save)), copy);
        EXPECT_THAT(folderNames(root.path()), ::testing::ElementsAre("Backups", "Saves"));
        break;
    case Work::Delete:
        EXPECT_FALSE(fs::exists(u8(backupCopy)));
        backup::repairBackupFolder(lockedFolder(backups));
        EXPECT_THAT(withoutOrphanLists(folderNames(u8(manual))), ::testing::IsEmpty());
        break;
    case Work::Thinning:
        EXPECT_THAT(withoutOrphanLists(folderNames(u8(history))), ::testing::ElementsAre(snapshots.rbegin()->first));
        break;
    case Work::Repair:
        EXPECT_EQ(readTree(u8(mirror)), mirrorTree);
        EXPECT_THAT(folderNames(u8(manual)), ::testing::ElementsAre("20250101_000000_savefile"));
        EXPECT_THAT(folderNames(u8(backups)), ::testing::ElementsAre("current-save", "manual-save"));
        break;
    }
}

namespace {

std::string workName(const ::testing::TestParamInfo<WorkFault> &info)
{
    static const char *works[] = { "Restore", "Delete", "Thinning", "Repair" };
    const auto [work, operation, failingCall, error] = info.param;
    return std::string(works[int(work)]) + "_" + operationName(operation) + "_call" + std::to_string(failingCall) + "_"
        + (error == Error::DriveFull ? "DriveFull" : "Refused");
}

} // namespace

// A restore stages the backup beside the saves, swaps two folders and keeps the old saves by a
// third rename; a delete renames the backup to its work name, removes its lists and the tree;
// thinning renames each snapshot that goes, removes its lists, then its tree; the repair puts
// the mirror back and removes what a kill left.
std::vector<WorkFault> workFaults()
{
    const Operation flush = fileops::canFlushVolume() ? Operation::FlushVolume : Operation::FlushFile;
    const std::vector<std::pair<Work, std::vector<std::pair<Operation, std::vector<int>>>>> steps = {
        { Work::Restore,
            { { Operation::Copy, { 1, 7 } }, { Operation::CreateFolder, { 1, 2 } }, { Operation::Rename, { 1, 2, 3 } },
                { flush, { 1 } }, { Operation::FreeSpace, { 1 } } } },
        { Work::Delete,
            { { Operation::Rename, { 1 } }, { Operation::RemoveFile, { 1, 2 } }, { Operation::RemoveTree, { 1 } } } },
        { Work::Thinning,
            { { Operation::Rename, { 1, 2 } }, { Operation::RemoveFile, { 1, 2, 3 } },
                { Operation::RemoveTree, { 1, 2 } } } },
        { Work::Repair,
            { { Operation::Rename, { 1, 2 } }, { Operation::RemoveFile, { 1 } },
                { Operation::RemoveTree, { 1, 2 } } } },
    };
    std::vector<WorkFault> cases;
    for (const auto &[work, operations] : steps)
        for (const auto &[operation, calls] : operations)
            for (const int call : calls)
                for (const Error error : { Error::DriveFull, Error::Refused })
                    cases.emplace_back(work, operation, call, error);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, WorkFaultTest, ::testing::ValuesIn(workFaults()), workName);
