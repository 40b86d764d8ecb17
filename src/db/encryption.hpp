// Encryption at rest: every database file is opened only after
// ensure_database_encrypted() has made sure it is encrypted with this
// installation's key.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "db/sqlite.hpp"

namespace talvenora::db {

// After success the file either does not exist (the caller creates it, keyed)
// or opens with the database key. A plaintext file is converted in place,
// leaving its plaintext copy "<stem>.pre-encryption-<UTC %Y%m%d%H%M%S>.bak"
// beside it. Throws DbError with a text for people when the file is missing
// but leftovers of an unfinished conversion lie beside it, when it is
// encrypted with another key, or when the conversion fails (the plaintext
// file is then left as it was).
void ensure_database_encrypted(const std::filesystem::path& path);

// Whether the file at `url` opens and reads with the given key (none: as
// plaintext).
bool probe_database(const std::string& url, const std::optional<SecretBytes>& key);

// A backup file opened read-only for verification: with the database key
// first, then as plaintext. Throws DbError.
Connection open_backup_database(const std::filesystem::path& path);

// Names of the files a conversion leaves beside a database file.
std::filesystem::path encryption_target_path(const std::filesystem::path& db);  // <stem>.encrypting.tmp
std::filesystem::path set_aside_path(const std::filesystem::path& db);          // <stem>.pre-swap.old
// The current UTC time as "%Y%m%d%H%M%S", the stamp in the names of the files
// a conversion or a backup restore leaves beside a database file.
std::string utc_file_stamp();

}  // namespace talvenora::db
