/*
 * Reads the other devices' live rows into memory and judges them one at a time. For each row,
 * claims_of turns the assertion into verified claims, check_device_key_trust weighs them against
 * the stored pin without touching the database, and reverify_device_keys writes the outcome. A pin
 * is stored before its row is marked verified, so a verified mark rests on a pin that exists.
 * Holds are gathered over the whole pass and recorded once at its end, and one turn per pool is
 * held throughout.
 */
#include "chat/trust.hpp"

#include <memory>
#include <vector>

#include "chat/keys.hpp"
#include "cloud/org_name.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "db/db_error.hpp"
#include "db/sqlite.hpp"
#include "runtime/serialiser.hpp"

namespace talvenora::chat {

namespace {

bool is_device_key(const std::string& text) {
    return crypto::decode_public_key_b64(text).has_value();
}

// One re-verification pass per database at a time: two would each mark the
// same rows from what the other is changing.
runtime::Serialiser& pass_turns(const db::Pool* pool) {
    static runtime::SerialiserSet<const db::Pool*> turns("a device-key re-verification");
    return turns[pool];
}

// Kept for the whole pass: the key and assertion copied here are also what the final UPDATE
// compares against the row.
struct DirectoryRow {
    std::string id;
    std::string user_id;
    std::string public_key;
    std::optional<std::string> assertion;
};

// Folds a missing assertion, one that fails verification and one bound to another device, user or
// organization into the same empty result, so a bad row is judged as having no claims and does not
// end the pass.
std::optional<crypto::DeviceIdentityClaims> claims_of(const DirectoryRow& row, const std::string& org_hash) {
    if (!row.assertion) return std::nullopt;
    try {
        crypto::VerifyingKey key = crypto::device_identity_verifying_key();
        crypto::DeviceIdentityClaims claims = crypto::verify_device_identity_assertion(*row.assertion, key);
        if (!crypto::assertion_binds_member_device(claims, row.id, row.user_id, org_hash)) return std::nullopt;
        return claims;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string pin_json(const std::string& key, std::int64_t iat) {
    core::JsonWriter w;
    w.begin_object();
    w.key("key").string(key);
    w.key("iat").integer(iat);
    w.end_object();
    return w.take().text;
}

}  // namespace

std::function<void()>& reverify_pause_for_tests() {
    static std::function<void()> pause;
    return pause;
}

TrustDecision check_device_key_trust(const std::string& public_key_b64, const std::optional<crypto::LanPin>& pin_in,
                                     const std::optional<crypto::DeviceIdentityClaims>& claims) {
    using K = TrustDecision::Kind;
    auto pin_to = [](std::string key, std::int64_t iat) { return TrustDecision{K::Pin, std::move(key), iat, {}}; };
    auto hold = [](crypto::HoldReason r) { return TrustDecision{K::Hold, {}, 0, r}; };
    // A row key that does not decode gets the default decision, None, whatever the pin or claims
    // say.
    if (!is_device_key(public_key_b64)) return {};
    std::optional<crypto::LanPin> pin = pin_in;
    // A pin that does not decode counts as no pin; otherwise it would differ from every good key
    // and hold the device as changed.
    if (pin && !is_device_key(pin->key)) pin.reset();
    std::optional<crypto::DeviceKeyMatch> match;
    if (claims) match = crypto::assertion_device_key_match(*claims, public_key_b64);
    // Anything but Mismatch is enough for a first pin or for the key already pinned; replacing a
    // pin further down asks for Match itself.
    const bool supports = match && *match != crypto::DeviceKeyMatch::Mismatch;
    if (!pin) {
        if (!claims) return {};
        if (!supports) return hold(crypto::HoldReason::KeyNotConfirmed);
        return pin_to(public_key_b64, claims->iat);
    }
    // Compares decoded keys, so two base64 spellings of one key are equal. Both sides are known to
    // decode by now, so two empty results cannot pass as the same key.
    const bool same = crypto::decode_public_key_b64(pin->key) == crypto::decode_public_key_b64(public_key_b64);
    if (same) {
        if (!claims) return {};
        if (!supports) return hold(crypto::HoldReason::KeyChanged);
        // The issue time never moves back: with a pin at 200 and claims at 150 it stays 200, so an
        // assertion from 180 cannot later bring in another key.
        return pin_to(public_key_b64, std::max(claims->iat, pin->iat));
    }
    // A different key replaces the pin only with a strictly newer assertion: against a pin at 100,
    // claims at 101 replace it and claims at 100 end in a hold.
    if (claims && match == crypto::DeviceKeyMatch::Match && claims->iat > pin->iat)
        return pin_to(public_key_b64, claims->iat);
    return hold(crypto::HoldReason::KeyChanged);
}

void reverify_device_keys(db::Pool& pool, const std::string& own_device_id, const std::string& org_hash) {
    auto turn = pass_turns(&pool).enter();
    std::vector<DirectoryRow> rows;
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare(
            "SELECT id, user_id, public_key_b64, identity_assertion\n"
            "           FROM org_device_keys\n"
            "          WHERE is_deleted = 0 AND id <> ?");
        st.bind(1, own_device_id);
        while (st.step()) rows.push_back({st.text(0), st.text(1), st.text(2), st.optional_text(3)});
    } catch (const std::exception& e) {
        throw ChatError(core::refusal("CHAT_READ_DEVICE_DIRECTORY_FAILED", {e.what()}));
    }
    std::vector<crypto::KeyHold> holds;
    for (const DirectoryRow& row : rows) {
        std::optional<crypto::DeviceIdentityClaims> claims = claims_of(row, org_hash);
        std::optional<crypto::LanPin> pin = crypto::read_lan_key_pin(pool, row.id);
        TrustDecision decision = check_device_key_trust(row.public_key, pin, claims);
        int verified = 0;
        if (decision.kind == TrustDecision::Kind::Pin) {
            // The pin is compared as text here, so one that spells the same key differently is
            // written again in the row's spelling.
            if (pin && pin->key == decision.key && pin->iat == decision.iat) {
                verified = 1;
            } else {
                // A pin that cannot be stored leaves the row unverified, and the pass goes on.
                try {
                    cloud::write_device_setting(pool, crypto::kLanPinPrefix + row.id,
                                                pin_json(decision.key, decision.iat));
                    verified = 1;
                } catch (const std::exception&) {
                    verified = 0;
                }
            }
        } else if (decision.kind == TrustDecision::Kind::Hold) {
            // The label is a convenience for the hold record; it stays empty when the member is
            // not found or the lookup fails.
            std::string label;
            try {
                auto conn = pool.acquire();
                auto st = conn->prepare("SELECT display_name FROM org_member_mirror WHERE qf_user_id = ?");
                st.bind(1, row.user_id);
                if (st.step()) label = st.text(0);
            } catch (const std::exception&) {
                label.clear();
            }
            holds.push_back({row.id, label, decision.reason});
        }
        if (auto pause = reverify_pause_for_tests()) pause();
        try {
            // The verdict holds only for the key and assertion judged.
            auto conn = pool.acquire();
            // IS also matches when both sides are NULL, which a row without an assertion needs;
            // with = such a row would never match and would look changed.
            std::int64_t judged = conn->prepare(
                                          "UPDATE org_device_keys SET identity_verified = ?\n"
                                          " WHERE id = ? AND public_key_b64 = ? AND identity_assertion IS ?")
                                      .bind(1, verified)
                                      .bind(2, row.id)
                                      .bind(3, row.public_key)
                                      .bind(4, row.assertion)
                                      .run();
            // Changed since it was read: untrusted until a pass judges it.
            if (judged == 0)
                conn->prepare("UPDATE org_device_keys SET identity_verified = 0 WHERE id = ?").bind(1, row.id).run();
        } catch (const std::exception& e) {
            core::log_warn("[chat] could not store the judgement of device key {}: {}", row.id, e.what());
        }
    }
    crypto::record_device_key_holds(pool, crypto::kLanHoldPrefix, holds);
}

}  // namespace talvenora::chat
