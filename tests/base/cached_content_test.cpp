// A check of a copy reads the drive: what the cache kept of writing the copy is let go first.
#include "backup_test_support.h"

#include "base/backup_manifest.h"
#include "base/file_ops.h"

#include <gtest/gtest.h>

#include <fstream>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

using namespace kestrane;
using namespace kestrane::test;

namespace {

// How many of the file's pages the OS holds in memory now.
std::size_t residentPages(const fs::path &path)
{
    const int file = ::open(path.c_str(), O_RDONLY);
    const std::size_t size = fs::file_size(path);
    void *map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file, 0);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((size + page - 1) / page);
    ::mincore(map, size, resident.data());
    ::munmap(map, size);
    ::close(file);
    return static_cast<std::size_t>(
        std::count_if(resident.begin(), resident.end(), [](unsigned char p) { return p & 1; }));
}

// Bytes this process has had read from the drive (not from the cache).
std::uint64_t bytesReadFromDrive()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "read_bytes:")
            return value;
    return 0;
}

} // namespace

TEST(CachedContent, AReadingOfACopyComesFromTheDrive)
{
    TempFolder root;
    const fs::path copy = u8(root / "copy");
    writeFile(copy / "car.dat", std::string(1 << 20, 'c'));
    struct statfs volume { };
    ASSERT_EQ(::statfs(copy.c_str(), &volume), 0);
    if (volume.f_type == 0x01021994) // tmpfs: its pages are the file itself
        GTEST_SKIP() << "the temp folder is on tmpfs, which has no drive to read from";
    const int file = ::open((copy / "car.dat").c_str(), O_RDONLY);
    ::fsync(file);
    ::close(file);
    manifest::write(manifest::manifestPathOf(copy), manifest::record(copy));
    ASSERT_GT(residentPages(copy / "car.dat"), 0u); // just written and read: in memory

    fileops::forgetCachedContent(copy / "car.dat");
    EXPECT_EQ(residentPages(copy / "car.dat"), 0u);
    // A check of the copy, with the file in memory again, still reads it from the drive.
    std::ifstream(copy / "car.dat").ignore(1 << 21);
    ASSERT_GT(residentPages(copy / "car.dat"), 0u);
    const std::uint64_t before = bytesReadFromDrive();
    ASSERT_EQ(manifest::checkBackup(copy).state, manifest::BackupCheck::State::Intact);
    EXPECT_GE(bytesReadFromDrive() - before, std::uint64_t(1 << 20));
}
#endif
