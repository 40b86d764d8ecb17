/*
 * Wraps the database key under keys that can be produced again, and gets it back from them.
 * write_recovery_blob derives a wrapping key from the owner's recovery key and a fresh salt and
 * stores the salt with the ciphertext; recover_database_key reads that file, unwraps the key,
 * tries it on the databases beside it and only then stores it. Backups carry the same content next
 * to a second wrap under the master key, each part opened on its own. Both directions of a wrap
 * must use the same label. install_recovery_hooks makes part of this available through
 * db::hooks().
 */
#include "crypto/recovery.hpp"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/unicode.hpp"
#include "crypto/labels.hpp"
#include "crypto/phrase.hpp"
#include "db/db_error.hpp"
#include "db/db_key.hpp"
#include "db/encryption.hpp"
#include "db/hooks.hpp"
#include "platform/file_util.hpp"
#include "platform/keyring.hpp"
#include "platform/paths.hpp"

namespace talvenora::crypto {

namespace fs = std::filesystem;
using core::CommandError;

namespace {

constexpr const char* kRecoveryFailed =
    "Recovery failed: this recovery key does not match this database, or the recovery data is corrupt. Copy the "
    "exact recovery key from the owner's cloud account dashboard and try again.";

// White_Space trimmed at both ends (Unicode), then a-z upper-cased.
std::string prepare_recovery_key(std::string_view key) {
    // Writing and reading both pass through here, so " ab-12 " and "AB-12" derive the same key.
    // White space inside the key and letters beyond ASCII stay as they are.
    std::string out(core::unicode::trim_white_space(key));
    for (char& ch : out)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return out;
}

// Whether the file's metadata can be read (the file is there).
bool metadata_readable(const fs::path& path) {
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

}  // namespace

fs::path resolve_app_data() {
    try {
        return platform::app_data_dir();
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_RESOLVE_APP_DATA_FOLDER", e);
    }
}

RecoveryBlob require_recovery_blob(const fs::path& folder) {
    auto blob = read_recovery_blob(folder / kRecoveryFileName);
    if (!blob) throw core::refusal("NO_RECOVERY_DATA_FOUND_DEVICE");
    return std::move(*blob);
}

bool key_fits_here(const KeyTrialOutcome& outcome) {
    return !outcome.tried_any || outcome.unlocked > 0;
}

void store_recovered_key(const db::SecretBytes& key) {
    try {
        db::store_recovered_db_key(key);
    } catch (const std::exception& e) {
        db::throw_refusal_or_fault(e);
    }
}

std::string serialize_recovery_blob(const RecoveryBlob& blob) {
    core::Json j = core::Json::object();
    j["v"] = blob.v;
    j["salt"] = blob.salt;
    j["wrapped"] = ciphertext_json(blob.wrapped);
    return j.dump(2);
}

RecoveryBlob parse_recovery_blob(std::string_view text) {
    core::Json v = core::parse_strict(text);
    core::Fields f(v);
    RecoveryBlob b;
    if (!f.has("v")) throw core::DecodeError("missing field `v`");
    const core::Json& version = v.at("v");
    // Only the u8 range is checked here. unwrap_recovery_blob accepts version 1 alone, so a file
    // with version 2 can be read but is refused there.
    if (!version.is_number_integer() || version.get<std::int64_t>() < 0 || version.get<std::int64_t>() > 255)
        throw core::DecodeError("invalid value: " + core::describe_value(version) + ", expected u8");
    b.v = static_cast<int>(version.get<std::int64_t>());
    b.salt = f.required<std::string>("salt");
    if (!f.has("wrapped")) throw core::DecodeError("missing field `wrapped`");
    b.wrapped = read_ciphertext(v.at("wrapped"));
    return b;
}

Key32 recovery_wrapping_key(const std::string& recovery_key, const core::Bytes& salt) {
    std::string prepared = prepare_recovery_key(recovery_key);
    if (prepared.empty()) throw core::refusal("RECOVERY_KEY_EMPTY");
    try {
        Key32 k = argon2id_key(prepared, as_view(salt));
        wipe(prepared);
        return k;
    } catch (const KdfError& e) {
        wipe(prepared);
        throw db::refusal_behind_code("FAILED_DERIVE_RECOVERY_KEY", e);
    }
}

void write_recovery_blob(const fs::path& folder, const db::SecretBytes& db_key, const std::string& recovery_key,
                         bool keep_existing) {
    // Leaves quietly where recovery_wrapping_key would throw: without a recovery key there is
    // nothing to wrap under.
    if (prepare_recovery_key(recovery_key).empty()) return;
    const fs::path file = folder / kRecoveryFileName;
    if (keep_existing) {
        try {
            // Readable means that it parses; whether it opens with this recovery_key or holds this
            // db_key is not tested. An absent file gives none and falls through to the writing.
            if (read_recovery_blob(file)) return;
        } catch (const CommandError&) {
            // An unreadable file is replaced.
        }
    }
    // A new salt for each file written, so the same recovery key gives a different wrapping key.
    // It is stored in the blob because the reader cannot derive the key without it.
    const core::Bytes salt = core::random_bytes(16);
    RecoveryBlob blob;
    blob.salt = core::base64_encode(salt);
    {
        Key32 wrapping = recovery_wrapping_key(recovery_key, salt);
        try {
            // The associated data is authenticated but not stored in the file;
            // unwrap_recovery_blob must pass the same label or decryption fails.
            blob.wrapped = encrypt_ciphertext(wrapping, as_view(db_key.bytes()), labels::kRecoveryFileAad);
        } catch (const CipherError& e) {
            throw db::refusal_behind_code("FAILED_WRAP_DATABASE_KEY", e);
        }
    }
    const std::string text = serialize_recovery_blob(blob);
    // The only way back into the databases when the credential store loses
    // the key: it must survive a power cut.
    try {
        platform::write_file_replace(file, text, 0600);
    } catch (const platform::FileError& e) {
        throw db::refusal_behind_code("FAILED_INSTALL_RECOVERY_DATA", e);
    }
}

std::optional<RecoveryBlob> read_recovery_blob(const fs::path& file) {
    // Absence is kept apart from damage: none here, a refusal below for a file that cannot be read
    // or parsed. require_recovery_blob turns only the first into its no-data refusal.
    if (!metadata_readable(file)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in && !in.eof()) throw core::refusal("RECOVERY_BLOB_UNREADABLE", {file.string()});
    try {
        return parse_recovery_blob(ss.str());
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_PARSE_RECOVERY_DATA", e);
    }
}

db::SecretBytes unwrap_recovery_blob(const RecoveryBlob& blob, const std::string& recovery_key) {
    // Version and salt are checked before the Argon2id run, which is slow and takes much memory,
    // and each has a refusal of its own.
    if (blob.v != 1) throw core::refusal("RECOVERY_BLOB_VERSION_UNSUPPORTED", {std::to_string(blob.v)});
    auto salt = core::base64_decode(blob.salt);
    if (!salt) throw core::refusal("RECOVERY_SALT_NOT_BASE64");
    if (salt->size() != 16)
        throw core::refusal("RECOVERY_SALT_INVALID", {KdfError::invalid_salt_length(salt->size()).what()});
    Key32 wrapping = recovery_wrapping_key(recovery_key, *salt);
    core::Bytes plain;
    try {
        // A wrong recovery key and an altered ciphertext fail the same authentication check, so
        // both get one refusal.
        plain = decrypt_ciphertext(wrapping, blob.wrapped, labels::kRecoveryFileAad);
    } catch (const CipherError&) {
        throw core::refusal("RECOVERY_FAILED_RECOVERY_KEY_DOES");
    }
    // Content that decrypts can still have the wrong size for a database key. It is wiped before
    // the refusal because it may be secret all the same.
    if (plain.size() != 32) {
        sodium_memzero(plain.data(), plain.size());
        throw core::refusal("RECOVERED_KEY_WRONG_LENGTH");
    }
    return db::SecretBytes(std::move(plain));
}

KeyTrialOutcome try_key_on_databases(const fs::path& folder, const db::SecretBytes& key) {
    KeyTrialOutcome out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        // Only entries directly in the folder with exactly this extension count; a side file such
        // as a.db-wal has the extension .db-wal and is skipped.
        if (path.extension() != ".db") continue;
        if (!metadata_readable(path)) continue;
        out.tried_any = true;
        // mode=ro opens the file read-only, so a trial does not create a database or write to its
        // content.
        if (db::probe_database("sqlite:" + path.string() + "?mode=ro", key)) {
            ++out.unlocked;
        } else {
            std::string name = path.filename().string();
            out.failed_files.push_back(core::valid_utf8(name) ? name : "?");
        }
    }
    return out;
}

// With 1 unlocked and a.db and b.db failed: "Unlocked 1 database(s). These could not be opened
// with this key: a.db, b.db."
std::string unlocked_databases_message(const KeyTrialOutcome& outcome) {
    std::string text = "Unlocked " + std::to_string(outcome.unlocked) + " database(s).";
    if (outcome.failed_files.empty()) return text;
    text += " These could not be opened with this key: ";
    for (std::size_t i = 0; i < outcome.failed_files.size(); ++i) text += (i ? ", " : "") + outcome.failed_files[i];
    return text + ".";
}

std::optional<std::string> held_owner_recovery_key() {
    try {
        core::Bytes bytes = platform::keyring_get_secret(platform::kKeyService, kOwnerRecoveryKeyAccount);
        std::string key(bytes.begin(), bytes.end());
        if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
        if (key.empty()) return std::nullopt;
        return key;
    } catch (const platform::KeyringError&) {
        return std::nullopt;
    }
}

bool has_database_recovery() {
    return metadata_readable(resolve_app_data() / kRecoveryFileName);
}

void refresh_database_recovery(const std::string& recovery_key) {
    // Without a cached database key there is nothing to wrap, and the recovery key is not kept
    // either.
    auto key = db::cached_db_key();
    if (!key) return;
    // Kept so that the start-up open refreshes the file with it later. A store
    // that refuses only costs that refresh, and says so.
    if (!prepare_recovery_key(recovery_key).empty()) {
        try {
            // Kept as given; recovery_wrapping_key trims and upper-cases it on each use.
            platform::keyring_set_secret(platform::kKeyService, kOwnerRecoveryKeyAccount,
                                         core::Bytes(recovery_key.begin(), recovery_key.end()));
        } catch (const platform::KeyringError& e) {
            core::log_warn(
                "[recovery] the owner's recovery key could not be kept in the credential store, so the recovery file "
                "is not refreshed at start: {}",
                e.what());
        }
    }
    // The last argument keeps a readable recovery file as it is, so this only fills in a missing
    // file or replaces an unreadable one.
    write_recovery_blob(resolve_app_data(), *key, recovery_key, true);
}

void recover_database_key(const std::string& recovery_key) {
    const fs::path folder = resolve_app_data();
    const RecoveryBlob blob = require_recovery_blob(folder);
    db::SecretBytes key = unwrap_recovery_blob(blob, recovery_key);
    KeyTrialOutcome outcome = try_key_on_databases(folder, key);
    // Unwrapping proves that the recovery key fits the file, not that the result fits these
    // databases. A key that was tried and opened none of them is refused before the credential
    // store is touched.
    if (!key_fits_here(outcome))
        throw core::refusal("KEY_UNWRAPS_SAVED_RECOVERY_DATA", {unlocked_databases_message(outcome)});
    store_recovered_key(key);
}

namespace {

// The master key this computer holds; none when absent or unreadable.
std::optional<Key32> held_master_key() {
    try {
        core::Bytes bytes = platform::keyring_get_secret(platform::kKeyService, platform::kMasterKeyAccount);
        std::optional<Key32> out;
        if (bytes.size() == 32) {
            out.emplace();
            std::memcpy(out->bytes.data(), bytes.data(), 32);
        }
        if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
        return out;
    } catch (const platform::KeyringError&) {
        return std::nullopt;
    }
}

// Gives the same key on every computer with the same master key; the info label keeps it apart
// from keys derived with another label.
Key32 backup_wrapping_key(const Key32& master) {
    // No salt: RFC 5869 reads that as a string of HashLen zero bytes.
    static const std::string kNoSalt(32, '\0');
    return hkdf_sha256_32(kNoSalt, as_view(master.bytes), labels::kBackupKeyWrapInfo);
}

}  // namespace

std::optional<core::Json> backup_key_recovery(const db::SecretBytes& db_key) {
    core::Json out = core::Json::object();
    out["v"] = 1;
    if (auto master = held_master_key()) {
        Key32 wrapping = backup_wrapping_key(*master);
        // The label serves twice, as HKDF info and as associated data; unwrap_backup_key_recovery
        // must repeat both.
        out["phrase"] =
            ciphertext_json(encrypt_ciphertext(wrapping, as_view(db_key.bytes()), labels::kBackupKeyWrapInfo));
    }
    try {
        // Parsed and written anew, so only v, salt and wrapped are carried, as a JSON object
        // rather than as text.
        if (auto blob = read_recovery_blob(resolve_app_data() / kRecoveryFileName))
            out["recovery"] = core::parse_strict(serialize_recovery_blob(*blob));
    } catch (const CommandError&) {
        // An unreadable recovery file is no help to anyone elsewhere either.
    }
    // v is already set, so the object is not empty even without a part; the two have to be asked
    // for by name.
    if (!out.contains("phrase") && !out.contains("recovery")) return std::nullopt;
    return out;
}

std::vector<db::SecretBytes> unwrap_backup_key_recovery(const core::Json& carried) {
    std::vector<db::SecretBytes> keys;
    if (!carried.is_object()) return keys;
    auto keep = [&](core::Bytes plain) {
        if (plain.size() == 32) {
            keys.emplace_back(std::move(plain));
        } else if (!plain.empty()) {
            sodium_memzero(plain.data(), plain.size());
        }
    };
    if (auto it = carried.find("phrase"); it != carried.end()) {
        if (auto master = held_master_key()) {
            // Each part has its own try, so one that fails does not keep the other from giving its
            // key.
            try {
                Key32 wrapping = backup_wrapping_key(*master);
                keep(decrypt_ciphertext(wrapping, read_ciphertext(*it), labels::kBackupKeyWrapInfo));
            } catch (const std::exception&) {
                // Another practice's master key, or a damaged part.
            }
        }
    }
    if (auto it = carried.find("recovery"); it != carried.end()) {
        if (auto owner_key = held_owner_recovery_key()) {
            try {
                // Dumped back to text so that the carried part passes the same parsing and checks
                // as a recovery file.
                db::SecretBytes key = unwrap_recovery_blob(parse_recovery_blob(it->dump()), *owner_key);
                keys.push_back(std::move(key));
            } catch (const std::exception&) {
                // Another owner's key, or a damaged part.
            }
            wipe(*owner_key);
        }
    }
    // The phrase part's key comes first. When both parts open, the same key can be listed twice.
    return keys;
}

void install_recovery_hooks() {
    db::hooks().held_owner_recovery_key = []() -> std::optional<db::SecretBytes> {
        auto key = held_owner_recovery_key();
        if (!key) return std::nullopt;
        db::SecretBytes out(core::Bytes(key->begin(), key->end()));
        wipe(*key);
        return out;
    };
    db::hooks().write_recovery_blob = [](const fs::path& folder, const db::SecretBytes& db_key,
                                         const db::SecretBytes& recovery_key, bool keep_existing) {
        // The hook is given SecretBytes but the writer takes a string, so a copy is made here and
        // wiped on success and on failure alike.
        std::string text(recovery_key.bytes().begin(), recovery_key.bytes().end());
        try {
            write_recovery_blob(folder, db_key, text, keep_existing);
        } catch (...) {
            wipe(text);
            throw;
        }
        wipe(text);
    };
    db::hooks().recovery_blob_readable = [](const fs::path& file) {
        try {
            // True only for a file that parses. Absent and damaged files both give false, so a
            // check made before plaintext backups are removed does not pass on a file that is
            // merely there.
            return read_recovery_blob(file).has_value();
        } catch (const CommandError&) {
            return false;
        }
    };
}

}  // namespace talvenora::crypto
