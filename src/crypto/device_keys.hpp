// This organization's table of device keys (org_device_keys): this device's
// own row, and the stamping that sends a changed row to the other computers.
//
// identity_verified is this computer's own verdict on a row and never leaves
// it: the row travels with the sync registry's allow-listed columns only.
#pragma once
#include <optional>
#include <string>

#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace talvenora::crypto {

// Records the device's row (user_id, public_key_b64, identity_assertion) as
// changed for LAN sync: field stamps and an "update" change-log row, on the
// caller's transaction. Throws DbError "stamp device key for <id>: <e>" or
// "log device key for <id>: <e>".
void stamp_device_key_change(db::Connection& conn, const std::string& device_id);

// Sets the row's identity_assertion when it differs (raising sync_version and
// updated_at, then stamping) in one BEGIN IMMEDIATE transaction. Throws
// DbError "set identity assertion for <id>: <e>", "commit identity assertion
// for <id>: <e>" or the stamp's text.
void set_device_identity_assertion(db::Pool& pool, const std::string& device_id, const std::string& assertion);

// Records this device's public key under its user. A new or changed row is
// verified and live, a changed key or user clears the stored assertion, and
// an unchanged row is left alone (so only a real change reaches LAN sync).
// Then attaches the stored assertion (setting chat_device_identity) when it
// still verifies and names this device and key. Never throws: failures are
// logged as "[LocalSync] ..." lines.
void publish_device_key(db::Pool& pool, const std::string& device_id, const std::optional<std::string>& user_id,
                        const std::optional<std::string>& public_key);

// Records the public key of a computer no member is signed in on (a shared
// desk), so that whichever computer of the practice hosts can admit it on
// that key: a row with an empty user_id, not verified by anyone, sent to the
// other computers. A row the device already has is left alone, whoever it
// names. Never throws: a failure is logged as a "[LocalSync] ..." line.
void publish_shared_device_key(db::Pool& pool, const std::string& device_id, const std::string& public_key);

inline constexpr const char* kDeviceIdentitySetting = "chat_device_identity";

}  // namespace talvenora::crypto
