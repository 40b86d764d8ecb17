// Custody of the one database key of this installation, and the connection
// options that carry it into every connection.
//
// The key is 32 random bytes kept in the credential store (service
// "com.quill-fen.talvenora", account "db-encryption-key", standard base64).
// It is created the first time one is needed and never replaced while an
// entry exists, even one that cannot be read: every database encrypted under
// it would become unreadable. After the first read the key comes from a
// process-wide cache.
//
//   db::ConnectOptions opts = db::db_connect_options("sqlite:" + path.string() + "?mode=rwc");
//   db::Connection conn = db::Connection::open(opts);
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "db/sqlite.hpp"

namespace talvenora::db {

inline constexpr const char* kKeyringService = "com.quill-fen.talvenora";
inline constexpr const char* kDbKeyAccount = "db-encryption-key";

// The cached key, or the credential store's key when it holds exactly 32
// bytes (which fills the cache); none otherwise. Never creates a key.
std::optional<SecretBytes> cached_db_key();

// The key, created and stored when the credential store has no entry.
// Concurrent first calls create one key between them. Throws DbError with a
// sentence for people when an entry exists but cannot be read or has the
// wrong length, or when a new key cannot be stored.
SecretBytes get_or_create_db_key();
// The key pragma value of get_or_create_db_key(): "\"x'<64 hex>'\"".
std::string get_or_create_db_key_pragma();

// Puts a recovered key in the cache, then in the credential store (replacing
// whatever is there). Throws DbError when the store cannot be written; the key
// stays cached for this process.
void store_recovered_db_key(const SecretBytes& key);

// Options for "sqlite:<path>?mode=ro|rw|rwc" with the key applied first, a
// 5-second busy timeout and write-ahead-log mode. Throws DbError "Invalid sqlite url '<url>': <why>"
// or the refusal of get_or_create_db_key().
ConnectOptions db_connect_options(const std::string& url);
// The same options without a key (a plaintext file).
ConnectOptions plain_connect_options(const std::string& url);

// "file://" URI of a path: backslashes become slashes, and every byte but
// letters, digits, "-._~", "/" and ":" is percent-escaped ("%20", "%23", ...).
// Statements that name a file (ATTACH) bind the file name instead.
std::string sqlite_file_uri(const std::filesystem::path& path);

// Deletes "<path>-journal", "<path>-wal" and "<path>-shm" where present;
// failures are passed over.
void remove_sqlite_sidecars(const std::filesystem::path& path);

namespace testing {
// Empties the process cache so a test can start from the credential store
// alone. Only tests call this; the running program never empties the cache.
void forget_cached_db_key();
}  // namespace testing

}  // namespace talvenora::db
