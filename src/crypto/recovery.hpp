// Database key recovery: "db-key-recovery.json" beside the databases holds
// the database key wrapped under a key derived from the owner's recovery key,
// so a device whose credential store lost the database key can get it back.
//
// The wrapping key is Argon2id (the recovery phrase's parameters) over the
// recovery key trimmed of white space with ASCII letters upper-cased, salted
// with the file's 16 random bytes; the wrap is a Ciphertext with the fixed
// associated data labels::kRecoveryFileAad. The file is replaced only by
// rename, and a recovered key reaches the credential store only after it
// opened a database here (or there is none to open). Failures are thrown as
// core::CommandError with the texts the interface shows.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "crypto/cipher.hpp"
#include "db/sqlite.hpp"

namespace talvenora::crypto {

inline constexpr const char* kRecoveryFileName = "db-key-recovery.json";
inline constexpr const char* kOwnerRecoveryKeyAccount = "owner-recovery-key";

struct RecoveryBlob {
    int v = 1;
    std::string salt;  // standard base64 of 16 bytes
    Ciphertext wrapped;
};

struct KeyTrialOutcome {
    std::vector<std::string> failed_files;
    std::int64_t unlocked = 0;
    bool tried_any = false;
};

// Pretty-printed (two-blank indent), keys v, salt, wrapped; no trailing newline.
std::string serialize_recovery_blob(const RecoveryBlob& blob);
// Keys in any order, each once; others ignored. Throws core::DecodeError / JsonError.
RecoveryBlob parse_recovery_blob(std::string_view text);

// Nothing for a recovery key of only white space, or (keep_existing) when a
// readable file is there. Throws CommandError "derive recovery wrapping key:
// ...", "wrap DEK: ...", "serialize recovery blob: ...", "write recovery blob
// (temp): ..." or "install recovery blob: ...".
void write_recovery_blob(const std::filesystem::path& folder, const db::SecretBytes& db_key,
                         const std::string& recovery_key, bool keep_existing);
// None when the file is absent; throws "read recovery blob: <e>" or "parse recovery blob: <e>".
std::optional<RecoveryBlob> read_recovery_blob(const std::filesystem::path& file);
Key32 recovery_wrapping_key(const std::string& recovery_key, const core::Bytes& salt);
db::SecretBytes unwrap_recovery_blob(const RecoveryBlob& blob, const std::string& recovery_key);
KeyTrialOutcome try_key_on_databases(const std::filesystem::path& folder, const db::SecretBytes& key);
std::string unlocked_databases_message(const KeyTrialOutcome& outcome);

// The owner's recovery key this device holds (credential store, account
// owner-recovery-key); none when absent, empty or unreadable.
std::optional<std::string> held_owner_recovery_key();

// The application-data folder; throws "Failed to resolve app data dir: <e>".
std::filesystem::path resolve_app_data();
// The recovery file of `folder`; throws "No recovery data was found on this
// device." when there is none, or the reading's texts.
RecoveryBlob require_recovery_blob(const std::filesystem::path& folder);
// Whether a trial makes the key worth storing: a database opened with it, or
// there was no database here to try it on.
bool key_fits_here(const KeyTrialOutcome& outcome);
inline constexpr const char* kUnwrapsButOpensNothing =
    "This key unwraps the saved recovery data, but it does not open any database on this device. ";
// store_recovered_db_key, its failure as a CommandError with the same text.
void store_recovered_key(const db::SecretBytes& key);

// The commands' work.
bool has_database_recovery();
void refresh_database_recovery(const std::string& recovery_key);
void recover_database_key(const std::string& recovery_key);

// What a backup carries so that its owner can open it on another computer:
// {"v": 1, "phrase": <the database key as a Ciphertext under a key derived
// from the master key>, "recovery": <this computer's recovery file>}, each
// part present only when this computer can give it (a master key is held, a
// readable recovery file is here). None when neither can be given. Nothing
// is written.
std::optional<core::Json> backup_key_recovery(const db::SecretBytes& db_key);
// The database keys that the carried data gives up to the keys this computer
// holds: the master key (restored from the recovery phrase or received) and
// the owner's recovery key (kept at an online sign-in). Parts that do not
// open, or are not what they should be, give nothing; never throws.
std::vector<db::SecretBytes> unwrap_backup_key_recovery(const core::Json& carried);

// Fills the recovery slots of db::hooks() (the start-up open's recovery-file
// refresh and its check before plaintext backups are removed).
void install_recovery_hooks();

}  // namespace talvenora::crypto
