// What this computer has learnt to trust about the other computers' public
// keys, kept in its own settings table: a pin per computer (the key it
// accepted) and a hold per computer whose presented key it refuses to trust.
//
// Two scopes: "lan" (kept by the LAN device-key checks) and "platform" (kept
// by the key relay's enrolment). Keys of the settings rows: the prefix of the
// table below followed directly by the device id.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::crypto {

inline constexpr const char* kLanPinPrefix = "device_key_pin:lan:";
inline constexpr const char* kPlatformPinPrefix = "device_key_pin:platform:";
inline constexpr const char* kLanHoldPrefix = "device_key_hold:lan:";
inline constexpr const char* kPlatformHoldPrefix = "device_key_hold:platform:";

enum class HoldReason { KeyChanged, KeyNotConfirmed };
// "key_changed" / "key_not_confirmed".
const char* hold_reason_text(HoldReason reason);

struct KeyHold {
    std::string device_id;
    std::string label;
    HoldReason reason = HoldReason::KeyChanged;
};

// A LAN pin as its writer stored it: {key, iat}.
struct LanPin {
    std::string key;
    std::int64_t iat = 0;
};

// The live LAN pin of a device; none when absent, unreadable or malformed.
// Never fails.
std::optional<LanPin> read_lan_key_pin(db::Pool& pool, const std::string& device_id);

// (key less the prefix, value) of the live settings rows whose key begins with
// `prefix` byte for byte, in the query's order. Never fails (empty on error).
std::vector<std::pair<std::string, std::string>> scan_settings_prefix(db::Pool& pool, const std::string& prefix);

// Replaces every hold under `prefix` by `holds` in one BEGIN IMMEDIATE
// transaction; nothing changes on failure. Throws core::CommandError
// "begin key holds: <e>", "clear key holds: <e>", "record key hold: <e>" or
// "commit key holds: <e>".
void record_device_key_holds(db::Pool& pool, const std::string& prefix, const std::vector<KeyHold>& holds);

// The command's reply: LAN holds, then platform holds, each sorted by device
// id; items {scope, deviceId, label, reason}; unreadable values left out.
core::Json device_key_holds(db::Pool& pool);

}  // namespace talvenora::crypto
