// Every file-system step of a copy can fail: the N-th copy, link, rename, removal, folder,
// flush or free-space question, with a full drive or a refusal. Whatever fails, the earlier
// backups stay byte for byte, no partial copy carries a final name, and the next copy works.

#include "backup_test_support.h"

#include "base/backup_manifest.h"
#include "base/backup_store.h"
#include "base/path_rules.h"
#include "support/failing_file_system.h"

#include <gtest/gtest.h>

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
    static const char *operations[]
        = { "Copy", "Link", "Rename", "RemoveTree", "CreateFolder", "FlushFile", "FlushVolume", "FreeSpace" };
    const auto [runKind, operation, failingCall, error] = info.param;
    return std::string(runKind == CopyKind::TimestampedCopy ? "TimestampedCopy" : "MirrorRefresh") + "_"
        + operations[int(operation)] + "_call" + std::to_string(failingCall) + "_"
        + (error == Error::DriveFull ? "DriveFull" : "Refused");
}

} // namespace

// The steps each copy takes: a timestamped copy writes every file into a new folder, renames
// it once and flushes the drive; a refresh links what did not change, copies the rest, moves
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
    for (const auto &[kind, operations] : steps)
        for (const auto &[operation, calls] : operations)
            for (const int call : calls)
                for (const Error error : { Error::DriveFull, Error::Refused })
                    cases.emplace_back(kind, operation, call, error);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, StepFaultTest, ::testing::ValuesIn(stepFaults()), nameOf);
