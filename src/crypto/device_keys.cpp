/*
 * Keeps the device's row in org_device_keys and records its changes for synchronisation. Row
 * writes go through one helper that runs the statement, stamps and logs the change if a row was
 * altered, and commits all of it in one transaction. Publishing the key first writes the row and
 * then, in a second transaction, attaches the stored identity assertion if it still fits. The two
 * publishing functions log their write failures and return, while the assertion setter throws to
 * its caller.
 */
#include "crypto/device_keys.hpp"

#include <functional>

#include "cloud/org_name.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "crypto/device_identity.hpp"
#include "db/field_capture.hpp"
#include "db/write_path.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::crypto {

using db::DbError;

namespace {

// The upsert of this device's own row; its WHERE leaves an unchanged,
// verified and live row untouched.
constexpr const char* kUpsertDeviceKey =
    "INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_verified, updated_at)\n"
    "VALUES (?, ?, ?, 1, datetime('now'))\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "identity_assertion = CASE\n"
    "WHEN org_device_keys.public_key_b64 <> excluded.public_key_b64\n"
    "OR org_device_keys.user_id <> excluded.user_id\n"
    "THEN NULL\n"
    "ELSE org_device_keys.identity_assertion\n"
    "END,\n"
    "user_id = excluded.user_id,\n"
    "public_key_b64 = excluded.public_key_b64,\n"
    "identity_verified = 1,\n"
    "is_deleted = 0,\n"
    "sync_version = org_device_keys.sync_version + 1,\n"
    "updated_at = datetime('now')\n"
    "WHERE org_device_keys.public_key_b64 <> excluded.public_key_b64\n"
    "OR org_device_keys.user_id <> excluded.user_id\n"
    "OR org_device_keys.identity_verified <> 1\n"
    "OR org_device_keys.is_deleted <> 0";

void log_line(const std::string& text) {
    // The text goes in as an argument, not as the format, so braces in an error message are
    // printed as they are.
    core::log_warn("{}", text);
}

// The stored assertion is attached only while it still verifies and names
// this device and key (or no key): an expired or foreign assertion stays
// in the setting but never reaches the shared row.
bool attachable(const std::string& assertion, const std::string& device_id, const std::string& public_key) {
    try {
        DeviceIdentityClaims claims = verify_device_identity_assertion(assertion, device_identity_verifying_key());
        return claims.device_id == device_id &&
               assertion_device_key_match(claims, public_key) != DeviceKeyMatch::Mismatch;
    } catch (const std::runtime_error&) {
        // A missing or malformed verifying key lands here as well, so without a usable key nothing
        // is attached.
        return false;
    }
}

}  // namespace

// Has to run after the row was written and on the same connection, because it reads the new values
// back from the row and would otherwise stamp the old ones. device_id names the row that changed,
// this_device the computer that changed it; the two can differ.
void stamp_device_key_change(db::Connection& conn, const std::string& device_id) {
    const std::string this_device = platform::get_device_id();
    core::Json values = core::Json::object();
    try {
        auto st = conn.prepare(
            "SELECT sync_version, user_id, public_key_b64, identity_assertion FROM org_device_keys WHERE id = ?");
        st.bind(1, device_id);
        if (!st.step()) throw DbError("no device key row");
        auto assertion = st.optional_text(3);
        // A cleared assertion is stamped as an explicit null, so the clearing is recorded as a
        // change like any other value.
        values["identity_assertion"] = assertion ? core::Json(*assertion) : core::Json(nullptr);
        values["public_key_b64"] = st.text(2);
        values["user_id"] = st.text(1);
        db::stamp_field_changes(conn, "org_device_key", device_id, values, this_device);
    } catch (const DbError& e) {
        throw DbError("stamp device key for " + device_id + ": " + e.what());
    }
    try {
        db::log_row_change(conn, "org_device_keys", device_id, "update", this_device);
    } catch (const DbError& e) {
        throw DbError("log device key for " + device_id + ": " + e.what());
    }
}

namespace {

// One BEGIN IMMEDIATE transaction on a pooled connection: `write` (its
// failures and the begin's as "<what> for <id>: <e>"), the stamp when it
// changed a row, then the commit ("<commit_what> for <id>: <e>").
void write_device_key_row(db::Pool& pool, const std::string& device_id, const char* what, const char* commit_what,
                          const std::function<std::int64_t(db::Connection&)>& write) {
    auto conn = pool.acquire();
    // Optional so that the begin can fail inside the first try while the transaction outlives that
    // block. It is declared after conn and therefore destroyed before it, while the connection is
    // still held.
    std::optional<db::Transaction> tx;
    std::int64_t changed = 0;
    try {
        tx.emplace(*conn);
        changed = write(*conn);
    } catch (const DbError& e) {
        throw DbError(std::string(what) + " for " + device_id + ": " + e.what());
    }
    // A statement that altered no row leaves no stamp and no log entry. The stamp's errors already
    // name their step and device, so they pass through without another prefix. A throw here skips
    // the commit.
    if (changed > 0) stamp_device_key_change(*conn, device_id);
    try {
        tx->commit();
    } catch (const DbError& e) {
        throw DbError(std::string(commit_what) + " for " + device_id + ": " + e.what());
    }
}

}  // namespace

// Writes the assertion when it is new or different. Storing the same text again matches no row, so
// sync_version does not rise, and a device without a row is passed over without an error. The IS
// NULL test is needed because in SQL a comparison of NULL with <> is not true.
void set_device_identity_assertion(db::Pool& pool, const std::string& device_id, const std::string& assertion) {
    write_device_key_row(
        pool, device_id, "set identity assertion", "commit identity assertion", [&](db::Connection& conn) {
            return conn
                .prepare(
                    "UPDATE org_device_keys SET identity_assertion = ?, sync_version = sync_version + 1, "
                    "updated_at = datetime('now') WHERE id = ? AND (identity_assertion IS NULL OR identity_assertion "
                    "<> ?)")
                .bind(1, assertion)
                .bind(2, device_id)
                .bind(3, assertion)
                .run();
        });
}

void publish_device_key(db::Pool& pool, const std::string& device_id, const std::optional<std::string>& user_id,
                        const std::optional<std::string>& public_key) {
    // The row needs both an owner and a key; with either missing, any existing row stays as it is.
    if (!user_id || !public_key) return;
    try {
        write_device_key_row(pool, device_id, "upsert device key", "commit device key", [&](db::Connection& conn) {
            // A changed key or owner also clears the row's old assertion, which vouched for the
            // former pair; the steps below may then attach the stored one.
            return conn.prepare(kUpsertDeviceKey).bind(1, device_id).bind(2, *user_id).bind(3, *public_key).run();
        });
    } catch (const std::exception& e) {
        log_line("[LocalSync] could not publish the device key for " + device_id + ": " + e.what());
        // The row may be missing or hold an old key, so no assertion is attached to it.
        return;
    }

    std::optional<std::string> stored;
    try {
        stored = cloud::read_setting_value(pool, kDeviceIdentitySetting);
    } catch (const std::exception&) {
        // The key row is already committed at this point; only the assertion is left for a later
        // run.
        return;
    }
    // The stored assertion may be from an earlier key of this device, so it is checked against the
    // key just published.
    if (!stored || stored->empty() || !attachable(*stored, device_id, *public_key)) return;
    try {
        set_device_identity_assertion(pool, device_id, *stored);
    } catch (const std::exception& e) {
        log_line("[LocalSync] could not attach the identity assertion for " + device_id + ": " + e.what());
    }
}

void publish_shared_device_key(db::Pool& pool, const std::string& device_id, const std::string& public_key) {
    try {
        write_device_key_row(pool, device_id, "record shared device key", "commit shared device key",
                             [&](db::Connection& conn) {
                                 // Records a key whose owner is not verified. DO NOTHING leaves an
                                 // existing row alone, so a verified one is not downgraded, and
                                 // run then reports 0 rows and nothing is stamped. A later
                                 // publish_device_key takes the row over, since its
                                 // identity_verified of 0 meets the upsert's condition.
                                 return conn
                                     .prepare(
                                         "INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_verified, "
                                         "updated_at) VALUES (?, '', ?, 0, datetime('now')) ON CONFLICT(id) DO NOTHING")
                                     .bind(1, device_id)
                                     .bind(2, public_key)
                                     .run();
                             });
    } catch (const std::exception& e) {
        log_line("[LocalSync] could not publish the device key for " + device_id + ": " + e.what());
    }
}

}  // namespace talvenora::crypto
