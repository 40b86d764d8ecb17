/*
 * Keeps this computer's records about other devices' keys as settings rows, one per device under a
 * key prefix. record_device_key_holds replaces all holds under one prefix with small JSON values,
 * and device_key_holds reads them back through scan_settings_prefix and read_stored_hold. The
 * readers turn a failed query or malformed value into an absent result, while the writer throws a
 * refusal naming the step that failed. Nothing is cached here, so the table is the only shared
 * state.
 */
#include "crypto/key_trust.hpp"

#include <algorithm>

#include "cloud/org_name.hpp"
#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "db/db_error.hpp"
#include "db/sqlite.hpp"

namespace talvenora::crypto {

using core::CommandError;
using core::Json;

namespace {

// The LIKE pattern of a prefix: each "_" escaped with a backslash, then "%".
std::string like_prefix(const std::string& prefix) {
    // In LIKE a bare "_" matches any one character, so "a_b" must become "a\_b%". The queries
    // using this pattern need the matching ESCAPE clause. Only "_" is escaped, so prefixes must
    // not contain "%" or a backslash.
    std::string out;
    for (char c : prefix) {
        if (c == '_') out += '\\';
        out += c;
    }
    return out + "%";
}

std::optional<HoldReason> read_reason(const Json& v) {
    auto from_text = [](const std::string& t) -> std::optional<HoldReason> {
        if (t == "key_changed") return HoldReason::KeyChanged;
        if (t == "key_not_confirmed") return HoldReason::KeyNotConfirmed;
        return std::nullopt;
    };
    if (v.is_string()) return from_text(v.get<std::string>());
    // The older form: an object whose only key is the reason, with null.
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return from_text(v.begin().key());
    return std::nullopt;
}

// Returns nothing for a value it cannot interpret, so one damaged row is left out of the list
// instead of failing the whole list.
std::optional<KeyHold> read_stored_hold(const std::string& device_id, const std::string& text) {
    try {
        Json v = core::parse_strict(text);
        if (!v.is_object()) return std::nullopt;
        auto label = v.find("label");
        auto reason = v.find("reason");
        if (label == v.end() || !label->is_string() || reason == v.end()) return std::nullopt;
        auto r = read_reason(*reason);
        if (!r) return std::nullopt;
        return KeyHold{device_id, label->get<std::string>(), *r};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// These words are stored in the settings table as well as shown, so read_reason must recognize
// each of them; a word it does not know makes the hold disappear from device_key_holds.
const char* hold_reason_text(HoldReason reason) {
    return reason == HoldReason::KeyChanged ? "key_changed" : "key_not_confirmed";
}

// No pin, a malformed pin and a failed read all give nullopt, and the caller cannot tell them
// apart.
std::optional<LanPin> read_lan_key_pin(db::Pool& pool, const std::string& device_id) {
    try {
        auto value = cloud::read_setting_value(pool, kLanPinPrefix + device_id);
        if (!value) return std::nullopt;
        Json v = core::parse_strict(*value);
        if (!v.is_object()) return std::nullopt;
        auto key = v.find("key");
        auto iat = v.find("iat");
        if (key == v.end() || !key->is_string() || iat == v.end() || !iat->is_number_integer()) return std::nullopt;
        // An unsigned JSON number also counts as an integer. One above INT64_MAX, such as
        // 9223372036854775808, would turn negative in the conversion below.
        if (iat->is_number_unsigned() && iat->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return std::nullopt;
        return LanPin{key->get<std::string>(), iat->get<std::int64_t>()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::pair<std::string, std::string>> scan_settings_prefix(db::Pool& pool, const std::string& prefix) {
    std::vector<std::pair<std::string, std::string>> out;
    try {
        auto conn = pool.acquire();
        // A row whose is_deleted is NULL counts as live.
        auto st = conn->prepare(
            "SELECT key, value FROM settings\n"
            "         WHERE key LIKE ? ESCAPE '\\' AND COALESCE(is_deleted, 0) = 0");
        st.bind(1, like_prefix(prefix));
        while (st.step()) {
            std::string key = st.text(0);
            // LIKE ignores the case of ASCII letters; the prefix must match byte for byte.
            if (key.compare(0, prefix.size(), prefix) != 0) continue;
            // Only the part after the prefix is returned, which for pins and holds is the device
            // id.
            out.emplace_back(key.substr(prefix.size()), st.text(1));
        }
    } catch (const std::exception&) {
        // A scan that fails midway returns nothing rather than part of the rows, so an empty
        // result can also mean a failure.
        out.clear();
    }
    return out;
}

void record_device_key_holds(db::Pool& pool, const std::string& prefix, const std::vector<KeyHold>& holds) {
    auto conn = pool.acquire();
    // Declared after the connection, so it is destroyed while the connection is still held. The
    // clearing and the inserts share it, so they take effect together at the commit.
    std::optional<db::Transaction> tx;
    try {
        tx.emplace(*conn);
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_BEGIN_KEY_HOLDS", e);
    }
    try {
        // The rows are really deleted, not marked: a marked row would still occupy its key and
        // make the plain INSERT for the same device fail. An empty list of holds stops at this
        // clearing.
        conn->prepare("DELETE FROM settings WHERE key LIKE ? ESCAPE '\\'").bind(1, like_prefix(prefix)).run();
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_CLEAR_KEY_HOLDS", e);
    }
    const std::string now = core::rfc3339_now();
    for (const KeyHold& hold : holds) {
        Json value = Json::object();
        value["label"] = hold.label;
        value["reason"] = hold_reason_text(hold.reason);
        try {
            conn->prepare(
                    "INSERT INTO settings (key, value, scope, updated_at, is_deleted)\n"
                    "         VALUES (?, ?, 'device', ?, 0)")
                .bind(1, prefix + hold.device_id)
                .bind(2, core::dump_compact(value))
                .bind(3, now)
                .run();
        } catch (const std::exception& e) {
            core::CommandError refusal = db::refusal_behind_code("FAILED_RECORD_KEY_HOLD", e);
            // Two holds for one device are the caller's list at fault, not a
            // record a person repeated: the step keeps its own words, under
            // the constraint's code.
            if (!core::constraint_sentence(refusal.code()).empty())
                refusal = core::CommandError(refusal.code(), std::string("record key hold: ") + e.what());
            throw refusal;
        }
    }
    try {
        tx->commit();
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_COMMIT_KEY_HOLDS", e);
    }
}

Json device_key_holds(db::Pool& pool) {
    Json out = Json::array();
    const std::pair<const char*, const char*> scopes[] = {{"lan", kLanHoldPrefix}, {"platform", kPlatformHoldPrefix}};
    for (const auto& [scope, prefix] : scopes) {
        auto rows = scan_settings_prefix(pool, prefix);
        // The query sets no order, so sorting by device id keeps the list stable between calls.
        // Holds "b" and "a" under lan and "a" under platform come out as lan a, lan b, platform a.
        std::sort(rows.begin(), rows.end());
        for (const auto& [device_id, value] : rows) {
            auto hold = read_stored_hold(device_id, value);
            if (!hold) continue;
            Json item = Json::object();
            item["scope"] = scope;
            item["deviceId"] = device_id;
            item["label"] = hold->label;
            item["reason"] = hold_reason_text(hold->reason);
            out.push_back(item);
        }
    }
    return out;
}

}  // namespace talvenora::crypto
