// This computer's verdict on the other devices' keys in org_device_keys:
// each row's identity assertion is checked against the cloud's built-in key,
// set beside the key this computer pinned for the device, and the row marked
// verified (a pin), held (with a hold record saying why) or left unverified.
// Only verified devices receive room keys and envelopes, and only they are
// believed when they send them.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "crypto/device_identity.hpp"
#include "crypto/key_trust.hpp"
#include "db/pool.hpp"

namespace talvenora::chat {

struct TrustDecision {
    enum class Kind { Pin, Hold, None } kind = Kind::None;
    std::string key;                                             // Pin: the key to pin
    std::int64_t iat = 0;                                        // Pin: the issue time the pin rests on
    crypto::HoldReason reason = crypto::HoldReason::KeyChanged;  // Hold
};

// The decision table for one device: its row's key, its stored pin and the
// verified claims of its assertion (none when it has none that verifies and
// binds to it).
TrustDecision check_device_key_trust(const std::string& public_key_b64, const std::optional<crypto::LanPin>& pin,
                                     const std::optional<crypto::DeviceIdentityClaims>& claims);

// Re-judges every other live row of the directory, writes pins, marks rows
// and replaces the hold records. One pass at a time per database; a verdict
// is written only while the row still holds the key and assertion that were
// judged, so a row changed during a pass is left for the next pass. Throws
// ChatError "read device directory: ..." or the hold record failure.
void reverify_device_keys(db::Pool& pool, const std::string& own_device_id, const std::string& org_hash);

// Called between judging a row and writing its verdict; empty in the
// running program. Tests set it to change a row in that window.
std::function<void()>& reverify_pause_for_tests();

}  // namespace talvenora::chat
