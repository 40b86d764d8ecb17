// A backup made on another computer of the practice is encrypted with that
// computer's database key. Its manifest carries that key wrapped for the
// practice's owner (crypto::backup_key_recovery), so a computer that holds
// the owner's keys (the master key restored from the recovery phrase, or the
// owner's recovery key of an online sign-in) can open it, and a restore
// re-encrypts it with this computer's own key: the database key of this
// computer never changes under the files it already encrypts.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "db/sqlite.hpp"

namespace talvenora::backup {

// The refusal names the place where a recovery phrase is given with a
// backup, on any computer and at any time: the Security settings.
inline constexpr const char* kAnotherDatabaseKey =
    "This backup was made with another database key. Enter your recovery phrase in Settings › Security › Restore "
    "from recovery phrase (12 words), then try again.";

// The refusal of an encrypted backup that does not open here and has no
// manifest beside it (which carries the key that opens it elsewhere):
// "This backup's manifest (<manifest file name>) is not beside it; copy it
// next to the backup and try again."
core::CommandError lone_backup_refusal(const std::filesystem::path& backup);

// A backup opened read-only for checking. `carried` is the key it opened
// with when that is not this computer's: the key its manifest carries.
struct BackupOpening {
    db::Connection conn;
    std::optional<db::SecretBytes> carried;
};

// Opens `backup` with this computer's key, as plaintext, or with a key that
// the manifest of `manifest_of` carries and the keys this computer holds
// unwrap. When nothing opens it and the manifest beside `manifest_of` vouches
// for the file (its SHA-256 matches), the key is what is missing:
// CommandError kAnotherDatabaseKey. When a carried key was unwrapped but does
// not open the file, or no manifest vouches for it, the open's own failure is
// thrown, except for a file that may be encrypted and has no manifest beside
// `manifest_of`: lone_backup_refusal(manifest_of).
BackupOpening open_backup_anywhere(const std::filesystem::path& backup, const std::filesystem::path& manifest_of);

// Writes the database of `source`, encrypted with `key`, into the new file
// `destination` encrypted with this computer's database key, user_version
// kept. `destination` must not exist; on failure nothing of it is left.
// Throws std::exception.
void reencrypt_for_this_computer(const std::filesystem::path& source, const db::SecretBytes& key,
                                 const std::filesystem::path& destination);

}  // namespace talvenora::backup
