/*
 * Decides field by field whether a received value replaces the local one, and records the values
 * that lose. The merge itself works on stamps and rows already in memory and returns a report;
 * loading the stored stamps before it and auditing the losers after it are separate calls that use
 * the database. A strict JSON comparison tells whether a losing value really differed, while a
 * looser one helps recognise this computer's own write coming back. A stored stamp too far ahead
 * of the local clock cannot hold its field against a received value.
 */
#include "lan/data/merge.hpp"

#include <algorithm>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/hlc.hpp"
#include "db/sync_registry.hpp"
#include "lan/data/apply_steps.hpp"

namespace talvenora::lan::data {

namespace {

using T = core::Json::value_t;

bool is_integer(const core::Json& v) {
    return v.is_number_integer();
}  // signed or unsigned

// Same kind and equal; integers equal integers of the same value and floats
// equal floats, never each other.
bool json_equal_strict(const core::Json& a, const core::Json& b) {
    // Numbers come before the type test because one integer can be held as signed or unsigned,
    // which are different types: a parsed 7 is unsigned, one built from an int64 is signed.
    if (a.is_number() && b.is_number()) {
        if (is_integer(a) != is_integer(b)) return false;
        if (is_integer(a)) {
            if (a.is_number_unsigned() || b.is_number_unsigned()) {
                if (a.is_number_unsigned() && b.is_number_unsigned())
                    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
                // The sign is tested before the cast; otherwise -1 would become
                // 18446744073709551615 and equal that number.
                const core::Json& s = a.is_number_unsigned() ? b : a;
                const core::Json& u = a.is_number_unsigned() ? a : b;
                return s.get<std::int64_t>() >= 0 &&
                       static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
            }
            return a.get<std::int64_t>() == b.get<std::int64_t>();
        }
        return a.get<double>() == b.get<double>();
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case T::array:
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!json_equal_strict(a[i], b[i])) return false;
            return true;
        case T::object:
            // With equal sizes, finding each key of one side in the other proves that the key sets
            // match, whatever their order.
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !json_equal_strict(it.value(), *other)) return false;
            }
            return true;
        default:
            return a == b;
    }
}

// The action is joined into the SQL text instead of being bound, so it must be a constant, as it
// is in both callers.
void insert_sync_audit(db::Pool& pool, const char* action, std::string_view entity_type, std::string_view entity_id,
                       const core::Json& values) {
    try {
        detail::Lease conn(pool);
        conn->prepare_cached(
                std::string("INSERT INTO audit_log (id, user_id, action, entity_type, entity_id, old_values, "
                            "new_values, created_at) VALUES (?, NULL, '") +
                action + "', ?, ?, NULL, ?, ?)")
            .bind(1, "audit-" + core::new_uuid())
            .bind(2, entity_type)
            .bind(3, entity_id)
            .bind(4, core::dump_compact(values))
            .bind(5, core::rfc3339_now())
            .run();
    } catch (const std::exception&) {
        // The audit trail of a merge decision never fails the apply.
    }
}

}  // namespace

bool json_equal_by_value(const core::Json& a, const core::Json& b) {
    if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case T::array:
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!json_equal_by_value(a[i], b[i])) return false;
            return true;
        case T::object:
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !json_equal_by_value(it.value(), *other)) return false;
            }
            return true;
        default:
            return a == b;
    }
}

// A stored stamp too far ahead settles the matter before any comparison, so even an older received
// stamp wins against it.
bool received_stamp_wins(std::string_view received_at, std::string_view received_device, std::string_view stored_at,
                         std::string_view stored_device) {
    return db::hlc_is_too_far_ahead(stored_at) ||
           db::stamp_is_newer(received_at, received_device, stored_at, stored_device);
}

// Both conditions must hold to keep a stamp back: an ordinary field stamped too far ahead still
// goes out.
bool stamp_goes_out(std::string_view field, std::string_view updated_at) {
    return !(db::is_sync_meta_column(field) && db::hlc_is_too_far_ahead(updated_at));
}

MergeReport new_merge_report() {
    return {};
}

StampMap load_field_timestamps(db::Connection& conn, std::string_view entity_type, std::string_view entity_id) {
    auto st = conn.prepare_cached(
        "SELECT entity_type, entity_id, field_name, updated_at, device_id\n         FROM field_timestamps\n"
        "         WHERE entity_type = ? AND entity_id = ?");
    st.bind(1, entity_type).bind(2, entity_id);
    StampMap out;
    while (st.step()) out[st.text(2)] = FieldTimestamp{st.text(3), st.text(4)};
    return out;
}

// Borrows a connection for this read alone. Code inside a transaction needs the other overload,
// since another connection does not see its uncommitted stamps.
StampMap load_field_timestamps(db::Pool& pool, std::string_view entity_type, std::string_view entity_id) {
    detail::Lease conn(pool);
    return load_field_timestamps(*conn, entity_type, entity_id);
}

// Stamps alone pick the winner; values only decide what is listed as discarded. Without a local
// stamp the received value wins, even if it has no stamp either. Data that is not an object gives
// an empty report.
MergeReport merge_remote_row(const core::Json& received, const StampMap& received_stamps, const StampMap& local_stamps,
                             const std::optional<core::Json>& local_row, std::string_view sender_device_id) {
    MergeReport report;
    if (!received.is_object()) return report;
    std::vector<std::string> names;
    for (auto it = received.begin(); it != received.end(); ++it) names.push_back(it.key());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (db::is_sync_meta_column(name)) continue;
        const core::Json& value = received[name];
        auto r = received_stamps.find(name);
        auto l = local_stamps.find(name);
        const bool has_r = r != received_stamps.end();
        const bool has_l = l != local_stamps.end();
        FieldTimestamp stamp = has_r ? r->second : FieldTimestamp{db::kHlcZeroTime, std::string(sender_device_id)};
        bool remote_wins;
        if (!has_l || db::hlc_is_too_far_ahead(l->second.updated_at)) {
            remote_wins = true;
        } else if (has_r) {
            remote_wins =
                received_stamp_wins(stamp.updated_at, stamp.device_id, l->second.updated_at, l->second.device_id);
        } else {
            remote_wins = false;
        }
        // A field can lose only when it has a local stamp, because a missing one set remote_wins
        // above. That is what makes l valid to dereference here, so changes to the branches must
        // keep it.
        if (!remote_wins) {
            const core::Json* local_value = nullptr;
            if (local_row && local_row->is_object()) {
                auto lv = local_row->find(name);
                if (lv != local_row->end()) local_value = &*lv;
            }
            // An equal value is no loss and is not listed. The comparison is strict, so a received
            // 5.0 against a local 5 is listed, as is a field the local row lacks.
            if (!local_value || !json_equal_strict(*local_value, value))
                report.discarded.push_back(
                    DiscardedWrite{name, stamp.device_id, stamp.updated_at, l->second.device_id, l->second.updated_at});
        }
        // Losing fields are entered too, with the received value and not the local one, so readers
        // must check remote_wins before using the value.
        report.fields[name] = FieldMergeResult{value, stamp, remote_wins};
    }
    return report;
}

void audit_discarded_writes(db::Pool& pool, std::string_view entity_type, std::string_view entity_id,
                            const std::vector<DiscardedWrite>& discarded, std::string_view label) {
    for (const DiscardedWrite& d : discarded) {
        core::log_warn(
            "[SyncBridge] LWW discarded remote write{}: {}/{}.{} from device {} @ {} (kept local from device {} @ {})",
            label, entity_type, entity_id, d.field, d.discarded_from_device, d.discarded_updated_at, d.kept_from_device,
            d.kept_updated_at);
        core::Json values = {{"discardedFromDevice", d.discarded_from_device},
                             {"discardedUpdatedAt", d.discarded_updated_at},
                             {"field", d.field},
                             {"keptFromDevice", d.kept_from_device},
                             {"keptUpdatedAt", d.kept_updated_at}};
        insert_sync_audit(pool, "sync_lww_discarded", entity_type, entity_id, values);
    }
}

void audit_refused_rewrites(db::Pool& pool, std::string_view entity_type, std::string_view entity_id,
                            const std::vector<RefusedRewrite>& refused) {
    for (const RefusedRewrite& r : refused) {
        const std::string value = core::dump_compact(r.value);
        core::log_warn(
            "[SyncBridge] refused a rewrite of ledger history: {}/{}.{} = {} from device {} @ {}. A recorded movement "
            "is append-only; only a void may change it.",
            entity_type, entity_id, r.field, value, r.from_device, r.updated_at);
        // Unlike the record of a discarded write, this one keeps the refused value itself.
        core::Json values = {{"field", r.field},
                             {"refusedValue", r.value},
                             {"fromDevice", r.from_device},
                             {"refusedUpdatedAt", r.updated_at}};
        insert_sync_audit(pool, "sync_history_rewrite_refused", entity_type, entity_id, values);
    }
}

bool is_own_echo(const StampMap& received_stamps, const core::Json& received, const StampMap& local_stamps,
                 const std::optional<core::Json>& local_row, std::string_view device_id) {
    // With no stamps the loop would check nothing and the change would pass for an echo.
    if (received_stamps.empty()) return false;
    for (const auto& [field, stamp] : received_stamps) {
        if (stamp.device_id != device_id) return false;
        auto l = local_stamps.find(field);
        if (l != local_stamps.end()) {
            // An equal or older time still counts as an echo, whoever made the local stamp: an own
            // write at time 5, since overwritten by another device at 8, only repeats. An own
            // stamp of 9 against a stored 8 names a write not held here, so it is no echo.
            if (db::hlc_is_newer(stamp.updated_at, l->second.updated_at)) return false;
            continue;
        }
        // Without a local stamp only the values can tell, so a missing row or a field absent on
        // either side means the write is not held here.
        if (!local_row || !local_row->is_object() || !received.is_object()) return false;
        auto lv = local_row->find(field);
        auto rv = received.find(field);
        if (lv == local_row->end() || rv == received.end()) return false;
        if (!json_equal_by_value(*lv, *rv)) return false;
    }
    return true;
}

}  // namespace talvenora::lan::data
