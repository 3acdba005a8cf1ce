#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrane::backup {

// How far a copy was from fitting on its drive.
struct SpaceShortfall {
    std::uint64_t needed = 0;
    std::uint64_t available = 0;
};

// A whole operation that stopped. Nothing it wrote carries a final name; what() is a
// sentence a player understands ("The backup drive is full: 1.2 GB needed, 300 MB free").
class BackupFailure : public std::runtime_error {
public:
    enum class Reason {
        OutOfSpace, // the target drive is full, or would be
        Device, // a drive failed or went away
        SourceMissing, // the save folder is not there
        SourceChanged, // the save folder was moved or deleted while it was copied
        FolderBusy, // another Kestrane works in the backup folder
        Stopped, // the program is ending
        Entry, // one entry could not be copied where every entry must be (a restore)
        InUse, // a file or folder is open in another program
        NotAllowed, // the file system refuses the change (permissions, or a file open on Windows)
        Other, // anything else the OS reports
    };
    BackupFailure(Reason reason, const std::string &message, std::optional<SpaceShortfall> shortfall = std::nullopt)
        : std::runtime_error(message)
        , m_reason(reason)
        , m_shortfall(shortfall)
    {
    }
    Reason reason() const noexcept { return m_reason; }
    // For a copy that did not fit (OutOfSpace, when the drive could say): by how much.
    const std::optional<SpaceShortfall> &shortfall() const noexcept { return m_shortfall; }

private:
    Reason m_reason;
    std::optional<SpaceShortfall> m_shortfall;
};

// The reason given for one entry that the permissions kept from being copied, in place of the
// OS's words; what is shown to the player turns it into the next step.
inline constexpr std::string_view notAllowedReason = "its permissions do not allow it";

// The failure of a whole operation (a restore, a delete) from an OS error, in a player's
// words: `doing` says what was under way ("Could not move the save folder aside").
BackupFailure failureFrom(const std::system_error &error, const std::string &doing);

} // namespace kestrane::backup
