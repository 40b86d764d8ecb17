// The last way back to an unopenable personal database: the plaintext copy
// the conversion to encryption took just before it encrypted the file
// ("personal.pre-encryption-<UTC stamp>.bak" beside "personal.db").
//
// Only the newest copy that is still a readable plaintext SQLite file is ever
// restored, and only when the interface names exactly that file: the path
// comes from outside, so nothing else can be copied over the database.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace talvenora::crypto {

struct PreEncryptionBackup {
    std::string path;
    std::string stamp;  // the 14-digit UTC time of the conversion
    std::uint64_t size_bytes = 0;
};

// The first 16 bytes are "SQLite format 3" and a zero byte.
bool is_plaintext_sqlite_file(const std::filesystem::path& path);
// The newest non-empty, readable backup of `database` (greatest stamp; equal
// stamps keep listing order); none when there is none or the folder cannot be listed.
std::optional<PreEncryptionBackup> newest_pre_encryption_backup(const std::filesystem::path& database);

// "find_database_backup": {"path", "taken_at", "size_bytes"} or null.
core::Json find_database_backup();
// "restore_database_backup": sets "personal.db" aside as
// "personal.unopenable-<UTC stamp>.db", removes its journal files, copies the
// backup in its place and returns the backup's stamp. Throws core::CommandError.
std::string restore_database_backup(const std::string& backup_path);

}  // namespace talvenora::crypto
