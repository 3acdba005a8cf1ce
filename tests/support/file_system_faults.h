#pragma once

#include <QString>

#include <optional>

namespace kestrane::test {

// While it lives, any write that would make a file larger than `bytes` fails (EFBIG), as on
// a full disk; buffered writes fail only when they are flushed. Process-wide, so only for
// tests in which nothing else writes meanwhile. Unavailable (never active) off POSIX.
class FileSizeLimit {
public:
    explicit FileSizeLimit(long long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    bool isActive() const { return m_active; }

private:
    bool m_active = false;
    long long m_previousSoft = 0;
    void *m_previousHandler = nullptr;
};

// A small tmpfs mounted on a new folder, unmounted again at the end. Only root can mount:
// mount() returns the reason why not otherwise, for a skip message.
class SmallTmpfs {
public:
    explicit SmallTmpfs(QString folder, int kilobytes = 64);
    ~SmallTmpfs();
    SmallTmpfs(const SmallTmpfs &) = delete;
    SmallTmpfs &operator=(const SmallTmpfs &) = delete;

    // An empty result means mounted.
    std::optional<QString> mount();
    // Writes a filler file until the file system refuses more; returns false if it never did.
    bool fill();
    // Remounts it read-only: a write then fails even for root, whom file modes do not stop.
    bool makeReadOnly();
    const QString &folder() const { return m_folder; }

private:
    QString m_folder;
    int m_kilobytes;
    bool m_mounted = false;
};

} // namespace kestrane::test
