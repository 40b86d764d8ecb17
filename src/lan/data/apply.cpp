/*
 * Applies rows and single field changes received from other devices to the local database. A
 * received row is merged field by field against the local stamps, filtered through rules on which
 * columns a peer may write, and stored in one transaction with its stamps and a change-log entry.
 * Values that depend on other rows, such as invoice state, reserved stock and planned quantities,
 * are derived again here after the write. Decisions are made before the transaction opens and,
 * outside a page batch, the stamps are compared again inside it, because a local write may have
 * come between. Errors leave through fail() before the commit.
 */
#include "lan/data/apply.hpp"

#include <fmt/format.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "core/clock.hpp"
#include "core/events.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "crypto/device_identity.hpp"
#include "db/field_capture.hpp"
#include "db/hlc.hpp"
#include "db/intent.hpp"
#include "db/natural_key.hpp"
#include "db/sync_registry.hpp"
#include "db/write_path.hpp"
#include "inventory/reservations.hpp"
#include "inventory/stock_replay.hpp"
#include "lan/data/apply_steps.hpp"
#include "lan/data/stamped_ahead.hpp"
#include "lan/data/stock.hpp"
#include "purchasing/purchase_order.hpp"
#include "purchasing/receiving.hpp"
#include "scheduling/appointment.hpp"
#include "visits/convergence.hpp"
#include "visits/planned_quantity.hpp"
#include "visits/service_lines.hpp"

namespace talvenora::lan::data {

using namespace detail;

namespace {

// Stamp order of a received write against the stored one: later time wins,
// equal times go to the bytewise greater device id, identical stamps lose; a
// stored stamp too far ahead of this computer's clock never wins.
bool incoming_wins(const FieldTimestamp& incoming, const FieldTimestamp& stored) {
    return received_stamp_wins(incoming.updated_at, incoming.device_id, stored.updated_at, stored.device_id);
}

// Later times win, so a stamp far in the future would beat honest edits until the clock caught up
// with it. The whole change is refused, not just the field; the name is there for the message.
void refuse_far_future_stamp(std::string_view field, const FieldTimestamp& stamp) {
    if (db::hlc_is_too_far_ahead(stamp.updated_at))
        fail(fmt::format("Field stamp more than 24 hours ahead of this computer's clock: {}", field));
}

// A missing row and a NULL item_id give the same empty answer, which callers take as no item to
// recompute. The table name goes into SQL text, hence the identifier check.
std::optional<std::string> read_item_of(db::Connection& conn, const std::string& table, std::string_view id) {
    auto st = conn.prepare("SELECT item_id FROM " + db::checked_identifier(table) + " WHERE id = ?");
    st.bind(1, id);
    if (!st.step() || st.is_null(0)) return std::nullopt;
    return st.text(0);
}

// A missing row reads as not deleted. The SQL must select one integer and take the id as its
// single placeholder; failure is put in front of the database's message.
bool row_is_deleted(db::Connection& conn, const char* sql, std::string_view id, const std::string& failure) {
    try {
        auto st = conn.prepare(sql);
        st.bind(1, id);
        return st.step() && st.int64(0) != 0;
    } catch (const db::DbError& e) {
        fail(failure + e.what());
    }
}

// Meant for statements whose WHERE clause matches just the rows that still need the repair, as
// both callers' do, so that running one again changes nothing.
void run_repair(db::Connection& conn, const char* sql, std::string_view id, const char* failure) {
    try {
        conn.prepare(sql).bind(1, id).run();
    } catch (const db::DbError& e) {
        fail(std::string(failure) + e.what());
    }
}

// Whether a received public key of an existing device-key row is vouched for
// by a cloud-signed assertion for this device, its stored member and that key.
bool device_key_identity_verified(db::Pool& pool, std::string_view entity_id, const MergeReport& report) {
    // Fields that lost the merge are passed over: they will not be written, so they neither need
    // proof nor supply it. The pointers refer into report, which outlives them.
    const FieldMergeResult* key = nullptr;
    const FieldMergeResult* assertion_field = nullptr;
    for (const auto& [name, r] : report.fields) {
        if (!r.remote_wins) continue;
        if (db::iequals_ascii(name, "public_key_b64")) key = &r;
        if (db::iequals_ascii(name, "identity_assertion")) assertion_field = &r;
    }
    // Without a winning key there is nothing to vouch for, and false leaves the write-once rule in
    // force.
    if (!key || !key->value.is_string()) return false;
    std::string user_id;
    std::optional<std::string> stored_assertion;
    try {
        detail::Lease conn(pool);
        auto st = conn->prepare("SELECT user_id, identity_assertion FROM org_device_keys WHERE id = ?");
        st.bind(1, entity_id);
        if (!st.step()) return false;
        user_id = st.text(0);
        stored_assertion = st.optional_text(1);
    } catch (const std::exception&) {
        // A failed read counts as not verified. The caller then holds the key back instead of
        // failing the whole row.
        return false;
    }
    // A winning received assertion takes precedence; without one, the stored assertion has to
    // vouch for the new key. A received assertion that is not text ends the check and does not
    // fall back to the stored one.
    std::string assertion;
    if (assertion_field) {
        if (!assertion_field->value.is_string()) return false;
        assertion = assertion_field->value.get<std::string>();
    } else {
        if (!stored_assertion) return false;
        assertion = *stored_assertion;
    }
    try {
        const crypto::VerifyingKey vk = crypto::device_identity_verifying_key();
        const crypto::DeviceIdentityClaims claims = crypto::verify_device_identity_assertion(assertion, vk);
        // The assertion must name this row's device, the member already stored and the received
        // key. A validly signed assertion for another device or member therefore does not unlock
        // this row.
        return claims.device_id == entity_id && claims.user_id == user_id &&
               crypto::assertion_device_key_match(claims, key->value.get<std::string>()) ==
                   crypto::DeviceKeyMatch::Match;
    } catch (const std::exception&) {
        return false;
    }
}

// Whether a received device-key row that names a member for a row naming
// none (a computer no member was signed in on when it joined) is vouched for
// by a cloud-signed assertion for this device, that member and the row's key.
// Only such a row takes its first member; a member once named stays.
bool device_key_first_member_verified(db::Pool& pool, std::string_view entity_id, const MergeReport& report) {
    // Collects the winners as device_key_identity_verified does, with the received member added,
    // since here it is the member that needs proof.
    const FieldMergeResult* user = nullptr;
    const FieldMergeResult* key = nullptr;
    const FieldMergeResult* assertion_field = nullptr;
    for (const auto& [name, r] : report.fields) {
        if (!r.remote_wins) continue;
        if (db::iequals_ascii(name, "user_id")) user = &r;
        if (db::iequals_ascii(name, "public_key_b64")) key = &r;
        if (db::iequals_ascii(name, "identity_assertion")) assertion_field = &r;
    }
    // An empty user_id cannot be a first member, so it is turned down before the database is read.
    if (!user || !user->value.is_string() || user->value.get<std::string>().empty()) return false;
    std::string stored_user, stored_key;
    std::optional<std::string> stored_assertion;
    try {
        detail::Lease conn(pool);
        auto st = conn->prepare("SELECT user_id, public_key_b64, identity_assertion FROM org_device_keys WHERE id = ?");
        st.bind(1, entity_id);
        if (!st.step()) return false;
        stored_user = st.text(0);
        stored_key = st.text(1);
        stored_assertion = st.optional_text(2);
    } catch (const std::exception&) {
        return false;
    }
    if (!stored_user.empty()) return false;
    if (key && !key->value.is_string()) return false;
    const std::string row_key = key ? key->value.get<std::string>() : stored_key;
    std::string assertion;
    if (assertion_field) {
        if (!assertion_field->value.is_string()) return false;
        assertion = assertion_field->value.get<std::string>();
    } else {
        if (!stored_assertion) return false;
        assertion = *stored_assertion;
    }
    try {
        const crypto::VerifyingKey vk = crypto::device_identity_verifying_key();
        const crypto::DeviceIdentityClaims claims = crypto::verify_device_identity_assertion(assertion, vk);
        // The claimed member is compared with the received user_id, because the stored one is
        // empty at this point. That is the main difference from the check for a changed key.
        return claims.device_id == entity_id && claims.user_id == user->value.get<std::string>() &&
               crypto::assertion_device_key_match(claims, row_key) == crypto::DeviceKeyMatch::Match;
    } catch (const std::exception&) {
        return false;
    }
}

// columns and values run in parallel, values[i] belonging to columns[i], and stamps has one entry
// for each of those columns. held_back lists winners stopped by the ledger and write-once rules;
// winners skipped for other reasons are not listed.
struct ColumnRules {
    std::vector<std::string> columns;
    std::vector<core::Json> values;
    StampMap stamps;
    std::vector<RefusedRewrite> held_back;
};

// Reduces the merge's winners to the columns that may be written. The order of the tests decides
// what happens to a field: intents and applied quantities drop out silently before the ledger and
// write-once tests could report them, held-back fields leave before the sign test, and a negative
// count that gets that far fails the whole row.
ColumnRules run_column_rules(const db::SyncTable& entry, const std::vector<db::IntentColumn>& intents,
                             std::string_view entity_id, bool new_row, const std::set<std::string>& receiver,
                             const MergeReport& report, bool identity_verified, bool first_member_verified) {
    const std::string table = entry.table;
    auto is_intent = [&](std::string_view field) {
        return std::any_of(intents.begin(), intents.end(),
                           [&](const db::IntentColumn& c) { return db::iequals_ascii(c.column, field); });
    };
    ColumnRules out;
    for (const auto& [field, r] : report.fields) {
        if (!r.remote_wins) continue;
        if (is_intent(field)) continue;                              // raised by the repairs, never written as a field
        if (db::is_applied_quantity_column(table, field)) continue;  // each computer computes it for itself
        // These two rules protect values that are already stored. A new row has none, so its
        // ledger and write-once fields go on to the tests below.
        if (!new_row) {
            if (db::is_ledger_column(table, field)) {
                out.held_back.push_back({field, r.stamp.device_id, r.stamp.updated_at, r.value});
                continue;
            }
            // Each verified flag opens its own kind of column: a vouched key opens the public key,
            // a vouched first member opens user_id. Other write-once fields stay closed even when
            // both flags are set.
            const bool may_rewrite = (identity_verified && db::is_public_key_column(field)) ||
                                     (first_member_verified && db::iequals_ascii(field, "user_id"));
            if (db::is_write_once_column(table, field) && !may_rewrite) {
                out.held_back.push_back({field, r.stamp.device_id, r.stamp.updated_at, r.value});
                continue;
            }
        }
        // Stands after the hold-back tests, so a negative number in a held-back field is kept for
        // the audit instead of failing the row. Here a count of -3 ends the whole apply.
        if (db::is_non_negative_column(table, field) && is_negative_number(r.value))
            fail(
                fmt::format("refusing {} {}: {} is a count of things and cannot be negative, and this row from "
                            "device {} carries {}",
                            table, entity_id, field, r.stamp.device_id, core::dump_compact(r.value)));
        if (db::is_sync_meta_column(field)) continue;
        // A lot quantity that is not otherwise syncable is accepted with the row that creates the
        // lot, which gives the lot its starting figure. On an existing row the same field is
        // skipped.
        if (!db::is_syncable_column(entry, field) && !(new_row && db::is_lot_quantity_column(table, field))) continue;
        // A column this database lacks (a peer with a newer schema) is skipped;
        // only names of the receiving table's own columns ever reach SQL text.
        if (!receiver.count(field)) continue;
        out.columns.push_back(field);
        out.values.push_back(r.value);
        out.stamps[field] = r.stamp;
    }
    return out;
}

// Two doubles with the same bits (so -0.0 differs from 0.0, and a NaN
// equals only the very same NaN), as a stored value is compared.
bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Whether binding `received` (as bind_json binds it) to a column that holds
// `held` (as read_local_row reads it) would leave the stored value exactly as
// it is: the same storage class and the same value, bit for bit. A value
// already stored has taken its column's affinity, which leaves it as it is,
// so an identical value bound lands identical. Null is never taken as
// unchanged: read_local_row reads a blob as null too.
bool stored_unchanged_by(const core::Json& received, const core::Json& held) {
    using T = core::Json::value_t;
    switch (received.type()) {
        case T::boolean:
            // A boolean is compared as the integer 1 or 0: true matches a held 1 but not a held
            // 1.0, which has another storage class.
            return held.is_number_integer() && held.get<std::int64_t>() == (received.get<bool>() ? 1 : 0);
        case T::number_integer:
            return held.is_number_integer() && held.get<std::int64_t>() == received.get<std::int64_t>();
        case T::number_unsigned: {
            const std::uint64_t u = received.get<std::uint64_t>();
            // SQLite integers are signed 64-bit. Up to 9223372036854775807 the value is compared
            // as an integer; from 9223372036854775808 on it is compared as the double it becomes.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return held.is_number_integer() && held.get<std::int64_t>() == static_cast<std::int64_t>(u);
            const double d = static_cast<double>(u);
            return held.is_number_float() && same_bits(d, held.get_ref<const double&>());
        }
        case T::number_float: {
            const double d = received.get<double>();
            return held.is_number_float() && same_bits(d, held.get_ref<const double&>());
        }
        case T::string:
            return held.is_string() && held.get_ref<const std::string&>() == received.get_ref<const std::string&>();
        case T::array:
        case T::object:
            // Arrays and objects are compared in their compact text form, so a stored text with
            // other spacing counts as different and is written again.
            return held.is_string() && held.get_ref<const std::string&>() == core::dump_compact(received);
        // In doubt the answer is false: that costs a redundant assignment, whereas a mistaken true
        // would lose a write.
        default:
            return false;
    }
}

// The positions must match the placeholders of kUpsertStamp: type, id, field, time, device, hash.
void bind_stamp(db::Statement& st, std::string_view entity_type, std::string_view entity_id, std::string_view field,
                const FieldTimestamp& stamp, const std::optional<std::string>& hash) {
    st.bind(1, entity_type).bind(2, entity_id).bind(3, field).bind(4, stamp.updated_at).bind(5, stamp.device_id);
    st.bind(6, hash);
}

// Stores the stamp of one field, for apply_field_change. A received row hands its whole set to
// write_stamps instead.
void upsert_stamp(db::Connection& conn, std::string_view entity_type, std::string_view entity_id,
                  std::string_view field, const FieldTimestamp& stamp, const std::optional<std::string>& hash) {
    auto st = conn.prepare_cached(kUpsertStamp);
    bind_stamp(st, entity_type, entity_id, field, stamp, hash);
    st.run();
}

// The item's reservation before and after a material row moved (each item once).
void recompute_material_items(db::Connection& conn, const std::string& table, std::string_view entity_id,
                              const std::optional<std::string>& item_before) {
    // Both ends of a move need recomputing. When the row goes from item A to item B, A gives up
    // its share and B takes it on; when the item stays the same it is computed once, and when the
    // link was cleared only A is.
    std::optional<std::string> item_after;
    try {
        item_after = read_item_of(conn, table, entity_id);
    } catch (const db::DbError& e) {
        fail(std::string("read the material row's item after the merge: ") + e.what());
    }
    if (item_before) inventory::recompute_reserved_quantity(conn, *item_before);
    if (item_after && item_after != item_before) inventory::recompute_reserved_quantity(conn, *item_after);
}

// Holds references to the caller's data and is built in place for one call, so it must not be
// kept. item_before and billing have to be captured before the row is written, because they
// describe the state the write replaces.
struct RepairInput {
    const db::SyncTable& entry;
    std::string_view entity_id;
    std::string_view source_device;
    const core::Json& data;
    const std::optional<std::string>& item_before;
    const std::optional<BillingPreparation>& billing;
    bool new_row;
};

// Whether repair_after_received_row does anything for rows of the type:
// keep the two in step.
bool has_repair(const db::SyncTable& entry) {
    // Tables with a natural key are covered by the lookup below and need no entry here. The answer
    // also decides whether stamps may wait in a page batch, so a type missing from the set would
    // have its stamps held back although a repair runs.
    static const std::set<std::string, std::less<>> repaired = {"inventory_transaction",
                                                                "invoice",
                                                                "payment",
                                                                "invoice_item",
                                                                "purchase_order",
                                                                "appointment_material_planned",
                                                                "appointment_material_used",
                                                                "appointment_material_source",
                                                                "visit_completion",
                                                                "appointment",
                                                                "patient_recare"};
    return repaired.count(entry.entity_type) > 0 || db::natural_key_of_table(entry.table) != nullptr;
}

// Re-derives what depends on a received row, inside the apply transaction.
// Returns the change-log operation ("delete" when the row's own derivation
// removed it), else none.
std::optional<std::string> repair_after_received_row(db::Connection& conn, const RepairInput& in) {
    // The names come from the registry entry, so the branches below match whichever name the peer
    // used for the type.
    const std::string type = in.entry.entity_type;
    const std::string table = in.entry.table;
    const std::string id(in.entity_id);
    if (type == "inventory_transaction") {
        // Only a newly stored movement moves stock; a changed one never does.
        if (!in.new_row) return std::nullopt;
        try {
            settle_received_movement(conn, id);
        } catch (const std::exception& e) {
            fail(fmt::format("applying inventory movement {} to the local total failed: {}", id, e.what()));
        }
        // record_applied_change is handed over as the recorder, so an order change caused by the
        // receipt gets the same kind of log entry, with the sending device's id available to it.
        purchasing::record_receipt_order_change(conn, id, std::string(in.source_device), record_applied_change);
    } else if (type == "invoice") {
        // run_column_rules leaves intent columns out of the field writes. Their received levels
        // enter the row here, ahead of the derivation that follows.
        db::raise_intents_from_row(conn, type, id, in.data);
        billing::rederive_invoice(conn, id, in.billing ? std::optional(in.billing->gaps) : std::nullopt);
        if (row_is_deleted(conn, "SELECT COALESCE(is_deleted, 0) FROM invoices WHERE id = ?", id,
                           fmt::format("reading whether invoice {} shows: ", id)))
            return "delete";
    } else if (type == "payment" || type == "invoice_item") {
        rederive_invoice_after_billing_row(conn, type, id, in.source_device,
                                           in.billing ? std::optional(in.billing->gaps) : std::nullopt);
    } else if (type == "purchase_order") {
        db::raise_intents_from_row(conn, type, id, in.data);
        purchasing::derive_purchase_order_withdrawal(conn, id);
        if (row_is_deleted(conn, "SELECT COALESCE(is_deleted, 0) FROM purchase_orders WHERE id = ?", id,
                           fmt::format("reading purchase order {}: ", id)))
            return "delete";
    } else if (type == "appointment_material_planned") {
        // The planned quantity is settled before the reservation, the same order as in
        // rederive_after_material_source; a reservation computed first would rest on the old
        // quantity.
        visits::rederive_planned_quantity(conn, id);
        recompute_material_items(conn, table, id, in.item_before);
    } else if (type == "appointment_material_used") {
        visits::converge_visit_after_sync_write(conn, type, id);
        // An other-expense line holds no link to a stock item. Clearing the link before the
        // recompute means the row is read back with no item, so only the item it named before is
        // computed again.
        run_repair(conn,
                   "UPDATE appointment_materials_used SET item_id = NULL WHERE id = ? AND is_other_expense = 1 AND "
                   "item_id IS NOT NULL",
                   id, "repair other-expense item link: ");
        recompute_material_items(conn, table, id, in.item_before);
    } else if (type == "appointment_material_source") {
        // The plan's id is taken from the received data when it is there as text. Otherwise it
        // stays empty and the helper looks it up in the stored row.
        std::optional<std::string> planned;
        if (in.data.is_object()) {
            auto p = in.data.find("planned_id");
            if (p != in.data.end() && p->is_string()) planned = p->get<std::string>();
        }
        rederive_after_material_source(conn, id, planned);
    } else if (const db::NaturalKey* key = db::natural_key_of_table(table)) {
        // A table with a natural key stops at this branch, so the branches below are reached only
        // by types without one.
        visits::rederive_plans_for_source(conn, *key, id);
    } else if (type == "visit_completion") {
        visits::converge_visit_after_sync_write(conn, type, id);
    } else if (type == "appointment") {
        visits::derive_completed_status(conn, id);
        inventory::recompute_planned_reservations(conn, id);
        scheduling::apply_received_appointment_rules(conn, id);
    } else if (type == "patient_recare") {
        // Clears a reminder that was sent for another due date. If reminded_for names a day in May
        // and next_due_at has moved to November, both reminder fields are emptied. A missing due
        // date compares as empty text, so it clears a reminder sent for a real date too.
        run_repair(conn,
                   "UPDATE patient_recare SET reminded_at = NULL, reminded_for = NULL WHERE id = ? AND reminded_at IS "
                   "NOT NULL AND reminded_for IS NOT NULL AND reminded_for <> COALESCE(next_due_at, '')",
                   id, "repair recare reminder: ");
    }
    return std::nullopt;
}

}  // namespace

// Accepts an entity type or a table name. True means that no repair runs after such a row, so its
// stamps can be written later with others of the batch. An unknown name answers false.
bool stamps_may_wait(std::string_view entity_type) {
    const db::SyncTable* entry = db::sync_table_by_entity(entity_type);
    if (!entry) entry = db::sync_table_by_name(entity_type);
    return entry && !has_repair(*entry);
}

// Adds one log entry for a change that came from a peer, already marked as synced and carrying the
// sender's device id. It runs on the caller's connection, so the entry is committed or rolled back
// together with the change it describes.
void record_applied_change(db::Connection& conn, std::string_view entity_type, std::string_view entity_id,
                           std::string_view operation, std::string_view device_id, std::string_view data,
                           std::int64_t sync_version) {
    try {
        conn.prepare_cached(
                "INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, "
                "created_at, is_synced)\n         VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1)")
            .bind(1, core::new_uuid())
            .bind(2, entity_type)
            .bind(3, entity_id)
            .bind(4, operation)
            .bind(5, data)
            .bind(6, sync_version)
            .bind(7, device_id)
            .bind(8, core::rfc3339_now())
            .run();
    } catch (const db::DbError& e) {
        fail(fmt::format("Failed to record applied change in changelog ({}/{}): {}", entity_type, entity_id, e.what()));
    }
}

namespace {

// Whether the received row carries a level of one of `intents` (the intent
// columns of its type) above the local row's; false without a query when
// there are none. `entity_type` is the name the row came under, for the
// failure's text.
bool raises_intent(db::Pool& pool, const std::vector<db::IntentColumn>& intents, std::string_view entity_type,
                   std::string_view entity_id, const core::Json& data) {
    if (intents.empty()) return false;
    // The optional lets the lease be taken inside the try and live on after it. Errors from the
    // comparison itself then pass through without being reworded as a failure to get a connection.
    std::optional<detail::Lease> conn;
    try {
        conn.emplace(pool);
    } catch (const std::exception& e) {
        fail(fmt::format("Failed to read the intent of {} {}: {}", entity_type, entity_id, e.what()));
    }
    return db::incoming_raises_intent(conn->get(), intents, entity_id, data);
}

}  // namespace

// Finds the invoice a billing row belongs to and notes its state and gaps before the row is
// written; the derivation after the write takes those gaps as input. An invoice is its own answer,
// a stored payment or line uses its stored link, and a new one uses the link in the received data.
// The result is empty for other types and where no invoice can be named.
std::optional<BillingPreparation> prepare_invoice_for_billing_row(db::Connection& conn, std::string_view entity_type,
                                                                  std::string_view entity_id,
                                                                  const core::Json* received) {
    std::string invoice_id;
    if (entity_type == "invoice" || entity_type == "invoices") {
        invoice_id = std::string(entity_id);
    } else {
        // Entity type and table name are both accepted. The text that reaches the SQL is one of
        // two literals, not what the peer sent.
        const char* table = entity_type == "payment" || entity_type == "payments"             ? "payments"
                            : entity_type == "invoice_item" || entity_type == "invoice_items" ? "invoice_items"
                                                                                              : nullptr;
        if (!table) return std::nullopt;
        std::optional<std::string> local;
        try {
            auto st = conn.prepare(std::string("SELECT invoice_id FROM ") + table + " WHERE id = ?");
            st.bind(1, entity_id);
            if (st.step()) local = st.optional_text(0);
        } catch (const db::DbError& e) {
            fail(fmt::format("reading the invoice of {} {}: {}", table, entity_id, e.what()));
        }
        // The stored link outranks the received one. local is also empty when the row exists but
        // its invoice_id is NULL, and then the received link is used.
        if (local) {
            invoice_id = *local;
        } else if (received && received->is_object()) {
            auto link = received->find("invoice_id");
            if (link == received->end() || !link->is_string()) return std::nullopt;
            invoice_id = link->get<std::string>();
        } else {
            return std::nullopt;
        }
    }
    BillingPreparation prep;
    prep.invoice_id = invoice_id;
    // The gaps are read only when the invoice has a derivation state. Without one the preparation
    // is still returned, with coverage empty and gaps at their default.
    prep.coverage = billing::invoice_derivation_state(conn, invoice_id);
    if (prep.coverage) prep.gaps = billing::read_legacy_gaps(conn, invoice_id);
    return prep;
}

// Follows a changed payment or line to its invoice, derives that invoice again and logs the result
// under the invoice's own id, since the caller's entry covers only the billing row. A missing row
// or an empty link ends the work without an error.
void rederive_invoice_after_billing_row(db::Connection& conn, std::string_view entity_type, std::string_view entity_id,
                                        std::string_view device_id, const std::optional<billing::LegacyGaps>& gaps) {
    const char* table = entity_type == "payment" || entity_type == "payments"             ? "payments"
                        : entity_type == "invoice_item" || entity_type == "invoice_items" ? "invoice_items"
                                                                                          : nullptr;
    if (!table) return;
    std::string invoice_id;
    try {
        auto st = conn.prepare(std::string("SELECT invoice_id FROM ") + table + " WHERE id = ?");
        st.bind(1, entity_id);
        if (!st.step() || st.is_null(0)) return;
        invoice_id = st.text(0);
    } catch (const db::DbError& e) {
        fail(fmt::format("reading the invoice of {} {}: {}", table, entity_id, e.what()));
    }
    const std::optional<bool> outcome = billing::rederive_invoice(conn, invoice_id, gaps);
    // Read after the derivation, so the log entry carries the version the derivation left behind.
    std::optional<std::int64_t> version;
    try {
        auto st = conn.prepare("SELECT COALESCE(sync_version, 0) FROM invoices WHERE id = ?");
        st.bind(1, invoice_id);
        if (st.step()) version = st.int64(0);
    } catch (const db::DbError& e) {
        fail(fmt::format("reading the version of invoice {}: {}", invoice_id, e.what()));
    }
    if (!version) return;  // no such invoice here: nothing to record
    // Only an outcome that holds true is logged as a deletion; false and an empty outcome both
    // become an update.
    record_applied_change(conn, "invoice", invoice_id, outcome == std::optional<bool>(true) ? "delete" : "update",
                          device_id, "{}", *version);
}

// Derives the plan's quantity from its sources and then the reservation of the plan's item. A
// caller that knows the plan passes its id and saves the lookup; if the lookup finds no plan, or
// the plan yields no item, there is nothing left to recompute.
void rederive_after_material_source(db::Connection& conn, std::string_view source_id,
                                    const std::optional<std::string>& planned_id) {
    std::string planned;
    if (planned_id) {
        planned = *planned_id;
    } else {
        auto st = conn.prepare(
            "SELECT planned_id FROM appointment_material_sources WHERE id = ? /* natural-key: every provenance row - "
            "the plan one provenance row names, by id */");
        st.bind(1, source_id);
        if (!st.step() || st.is_null(0)) return;
        planned = st.text(0);
    }
    const std::optional<std::string> item = visits::rederive_planned_quantity(conn, planned);
    if (!item) return;
    inventory::recompute_reserved_quantity(conn, *item);
}

// Recomputes what hangs on a material row when neither the received data nor the former item is at
// hand. For used and planned materials only the item the row names now is computed, unlike
// recompute_material_items, which also covers the one it left. An unknown type does nothing.
void rederive_after_material_change(db::Connection& conn, std::string_view entity_type, std::string_view entity_id) {
    const db::SyncTable* entry = db::sync_table_by_entity(entity_type);
    if (!entry) return;
    const std::string type = entry->entity_type;
    const std::string id(entity_id);
    if (type == "appointment_material_used" || type == "appointment_material_planned") {
        std::optional<std::string> item;
        try {
            item = read_item_of(conn, entry->table, id);
        } catch (const db::DbError& e) {
            fail(std::string("reading the material row's item failed: ") + e.what());
        }
        if (item) inventory::recompute_reserved_quantity(conn, *item);
    } else if (type == "appointment_material_source") {
        rederive_after_material_source(conn, id, std::nullopt);
    } else if (const db::NaturalKey* key = db::natural_key_of_table(entry->table)) {
        visits::rederive_plans_for_source(conn, *key, id);
    } else if (type == "appointment") {
        inventory::recompute_planned_reservations(conn, id);
    }
}

namespace {

// The stored row of a registry entry, as read_local_row reads it.
std::optional<core::Json> read_local_row(db::Connection& conn, const db::SyncTable* entry, std::string_view entity_id) {
    // An unknown type, passed as a null entry, and a missing row give the same empty result.
    if (!entry) return std::nullopt;
    try {
        auto st = conn.prepare_cached("SELECT * FROM " + db::checked_identifier(entry->table) + " WHERE id = ?");
        st.bind(1, entity_id);
        if (!st.step()) return std::nullopt;
        core::Json row = core::Json::object();
        for (int i = 0; i < st.column_count(); ++i) {
            // SQLite types each value, not the column, so the storage class picks the JSON type: a
            // stored 1 becomes an integer and 1.0 a float, a difference stored_unchanged_by relies
            // on. The class is asked for before the value is read, because it is undefined after a
            // conversion.
            switch (sqlite3_column_type(st.handle(), i)) {
                case SQLITE_INTEGER:
                    row[st.column_name(i)] = st.int64(i);
                    break;
                case SQLITE_FLOAT:
                    row[st.column_name(i)] = st.real(i);
                    break;
                case SQLITE_TEXT:
                    row[st.column_name(i)] = st.text(i);
                    break;
                default:
                    row[st.column_name(i)] = nullptr;
                    break;
            }
        }
        return row;
    } catch (const db::DbError& e) {
        fail(fmt::format("Failed to read {} {}: {}", entry->table, entity_id, e.what()));
    }
}

std::optional<core::Json> read_local_row(db::Pool& pool, const db::SyncTable& entry, std::string_view entity_id) {
    detail::Lease conn(pool);
    return read_local_row(*conn, &entry, entity_id);
}

// apply_received_row of a row whose registry entry was looked up: every step
// is handed the entry (and its intent columns) instead of finding it again by
// name.
void apply_received_row(db::Pool& pool, const db::SyncTable& entry, const ReceivedRow& row, const MergeReport& report,
                        core::EventBus* events, const std::optional<core::Json>* stored) {
    // 1. to 7.: decide what to write, outside any transaction.
    const std::vector<db::IntentColumn> intents = db::intent_columns_of(entry);
    const std::string table = entry.table;
    const std::string quoted = db::checked_identifier(table);
    // Field stamps are kept under the registry's entity type, whichever name the peer used.
    const std::string stamp_type = entry.entity_type;
    const std::set<std::string> receiver = receiver_columns(pool, table);

    // Chooses between INSERT and UPDATE and decides whether the ledger and write-once rules apply.
    // A soft-deleted row still exists, so it does not count as new.
    bool new_row;
    try {
        detail::Lease conn(pool);
        auto st = conn->prepare_cached("SELECT 1 FROM " + quoted + " WHERE id = ?");
        st.bind(1, row.entity_id);
        new_row = !st.step();
    } catch (const db::DbError& e) {
        fail(std::string("Failed to check row existence: ") + e.what());
    }
    // The call is qualified because the variable being declared already hides the function of the
    // same name.
    const bool raises_intent =
        !new_row && lan::data::raises_intent(pool, intents, row.entity_type, row.entity_id, row.data);
    // The two device-key checks run only for a row of org_device_keys that already exists, as a
    // new row is not held to the write-once rule they lift.
    const bool identity_verified =
        !new_row && table == "org_device_keys" && device_key_identity_verified(pool, row.entity_id, report);
    const bool first_member_verified =
        !new_row && table == "org_device_keys" && device_key_first_member_verified(pool, row.entity_id, report);

    // Stamps of losing fields are not stored, so they are not tested. apply_received_entity has
    // tested its stamps already; this covers a caller that comes with its own report.
    for (const auto& [field, r] : report.fields)
        if (r.remote_wins) refuse_far_future_stamp(field, r.stamp);
    ColumnRules rules = run_column_rules(entry, intents, row.entity_id, new_row, receiver, report, identity_verified,
                                         first_member_verified);
    const std::string now = core::rfc3339_now();

    // A held-back field whose value equals the stored one asks for no change, so only differing
    // values go to the audit. If the row cannot be read, each held-back field counts as differing
    // and the refusal still leaves a trace. The local stored hides the parameter of that name.
    if (!rules.held_back.empty()) {
        std::optional<core::Json> stored;
        try {
            stored = read_local_row(pool, entry, row.entity_id);
        } catch (const std::exception& e) {
            core::log_warn("[SyncBridge] could not read {} {} to compare its held-back fields: {}", row.entity_type,
                           row.entity_id, e.what());
        }
        std::vector<RefusedRewrite> differing;
        for (auto& h : rules.held_back) {
            const core::Json* current = nullptr;
            if (stored) {
                auto it = stored->find(h.field);
                if (it != stored->end()) current = &*it;
            }
            if (!current || !json_equal_by_value(*current, h.value)) differing.push_back(std::move(h));
        }
        audit_refused_rewrites(pool, row.entity_type, row.entity_id, differing);
    }
    // A row without a writable column goes on only if it raises an intent, which the repair step
    // stores. A new row in that position is not created.
    if (rules.columns.empty() && !raises_intent) return;

    // 8. to 19.: one transaction.
    ApplyTransaction scope(pool, "Failed to start merge tx: ");
    db::Connection& conn = scope.conn();
    // The mark is taken before the first write and given to drop_captures after the last one. A
    // write added outside that stretch would keep its captures.
    const std::int64_t mark = capture_mark(conn);
    const std::optional<BillingPreparation> billing =
        prepare_invoice_for_billing_row(conn, row.entity_type, row.entity_id, &row.data);

    // Read before the write, because afterwards the row may name another item and the reservation
    // of the old one could no longer be found from here.
    std::optional<std::string> item_before;
    if (entry.entity_type == std::string_view("appointment_material_used") ||
        entry.entity_type == std::string_view("appointment_material_planned")) {
        try {
            item_before = read_item_of(conn, table, row.entity_id);
        } catch (const db::DbError& e) {
            fail(std::string("read the material row's item before the merge: ") + e.what());
        }
    }

    // Inside a page batch the stamps were read on the batch's connection,
    // which has held the write lock since: nothing can have changed them.
    PageBatch* batch = current_batch();
    // The stamps behind the report were read before this transaction, so a local edit may have
    // come in since. If the received stamp is from 10:02 and beat a stored 10:00, but a local edit
    // at 10:05 has landed meanwhile, the field is dropped here. Column, value and stamp move over
    // together to keep the lists aligned.
    if (!new_row && !batch) {
        StampMap stored;
        try {
            stored = load_field_timestamps(conn, stamp_type, row.entity_id);
        } catch (const db::DbError& e) {
            fail(std::string("Failed to re-read field timestamps: ") + e.what());
        }
        ColumnRules winners;
        for (std::size_t i = 0; i < rules.columns.size(); ++i) {
            const std::string& c = rules.columns[i];
            auto s = stored.find(c);
            // A field without a stored stamp has no rival, so the received value stands.
            if (s != stored.end() && !incoming_wins(rules.stamps[c], s->second)) continue;
            winners.columns.push_back(c);
            winners.values.push_back(rules.values[i]);
            winners.stamps[c] = rules.stamps[c];
        }
        rules.columns = std::move(winners.columns);
        rules.values = std::move(winners.values);
        rules.stamps = std::move(winners.stamps);
        if (rules.columns.empty() && !raises_intent) return;  // every field lost meanwhile: rolled back
    }

    if (new_row) {
        // The order of the names here is the order of the binds below: id, created_at where the
        // table has it, the ruled columns, then the four bookkeeping columns.
        std::vector<std::string> cols = {"id"};
        const bool has_created = receiver.count("created_at") > 0;
        if (has_created) cols.push_back("created_at");
        for (const auto& c : rules.columns) cols.push_back(c);
        for (const char* c : {"sync_version", "last_modified_device", "updated_at", "is_deleted"}) cols.push_back(c);
        std::string names, marks;
        for (std::size_t i = 0; i < cols.size(); ++i) {
            names += (i ? ", " : "") + db::checked_identifier(cols[i]);
            marks += i ? ", ?" : "?";
        }
        try {
            auto st = conn.prepare_cached("INSERT INTO " + quoted + " (" + names + ") VALUES (" + marks + ")");
            // After the loop, i stands on the first bookkeeping column. With created_at and two
            // ruled columns the id takes 1, created_at 2, the values 3 and 4, and the bookkeeping
            // columns 5 to 8.
            int i = 1;
            st.bind(i++, row.entity_id);
            if (has_created) {
                // The sender's creation time is kept when it is text; otherwise the row gets this
                // computer's time. updated_at below takes the local time in either case.
                auto created = row.data.is_object() ? row.data.find("created_at") : row.data.end();
                if (row.data.is_object() && created != row.data.end() && created->is_string())
                    st.bind(i++, created->get<std::string>());
                else
                    st.bind(i++, now);
            }
            for (const auto& v : rules.values) bind_json(st, i++, v);
            st.bind(i, row.sync_version);
            st.bind(i + 1, row.source_device);
            st.bind(i + 2, now);
            st.bind(i + 3, std::int64_t{0});
            st.run();
        } catch (const db::DbError& e) {
            fail(std::string("Failed to insert entity: ") + e.what());
        }
    } else if (!rules.columns.empty()) {
        // Only a row read on this batch's connection is known to be current:
        // the batch has held the write lock since.
        const core::Json* current = batch && stored && *stored && (*stored)->is_object() ? &**stored : nullptr;
        std::string set;
        std::vector<const core::Json*> values;
        bool key_changed = false;
        for (std::size_t k = 0; k < rules.columns.size(); ++k) {
            const std::string& c = rules.columns[k];
            key_changed = key_changed || db::iequals_ascii(c, "public_key_b64");
            // A column that already holds the identical value is left out of the SET list. Its
            // stamp is still stored further down, because the stamps are built from rules.stamps
            // and not from this list.
            if (current) {
                auto held = current->find(c);
                if (held != current->end() && stored_unchanged_by(rules.values[k], *held)) continue;
            }
            set += db::checked_identifier(c) + " = ?, ";
            values.push_back(&rules.values[k]);
        }
        // A mark earned by the former key must not pass to the new one, so writing a key clears it
        // in the same statement.
        if (table == "org_device_keys" && key_changed) set += "identity_verified = 0, ";
        // The version never moves backwards: a peer's older version must not
        // undo the count of offers made of the newer one.
        set += "sync_version = MAX(COALESCE(sync_version, 0), ?), last_modified_device = ?, updated_at = ?";
        // When no column differs, the list holds just the bookkeeping columns and the statement
        // still runs. A stored version 7 stays 7 when the row brings 5, and a stored NULL becomes
        // 5.
        try {
            auto st = conn.prepare_cached("UPDATE " + quoted + " SET " + set + " WHERE id = ?");
            int i = 1;
            for (const core::Json* v : values) bind_json(st, i++, *v);
            st.bind(i, row.sync_version);
            st.bind(i + 1, row.source_device);
            st.bind(i + 2, now);
            st.bind(i + 3, row.entity_id);
            st.run();
        } catch (const db::DbError& e) {
            fail(std::string("Failed to apply merge: ") + e.what());
        }
    }

    // A changed password ends the user's sessions in the same transaction, so neither takes effect
    // alone. rules.columns has been through the second stamp comparison by now, so a hash that
    // lost does not sign anyone out.
    if (table == "users" && !new_row &&
        std::find(rules.columns.begin(), rules.columns.end(), "password_hash") != rules.columns.end()) {
        try {
            conn.prepare("DELETE FROM sessions WHERE user_id = ?").bind(1, row.entity_id).run();
        } catch (const db::DbError& e) {
            fail(std::string("Failed to revoke sessions on remote password change: ") + e.what());
        }
    }

    // Built from the fields that passed the rules. A field that was held back, skipped or beaten
    // gets no new stamp, so its stored stamp goes on describing the stored value.
    std::vector<StampRow> writes;
    writes.reserve(rules.stamps.size());
    for (const auto& [field, stamp] : rules.stamps) {
        auto r = report.fields.find(field);
        std::optional<std::string> hash;
        if (r != report.fields.end()) hash = db::field_value_hash(r->second.value);
        writes.push_back({stamp_type, row.entity_id, field, stamp.updated_at, stamp.device_id, std::move(hash)});
    }
    // Two things keep stamps out of the batch's store: a type with repairs, and a row whose stamps
    // are already held. In both cases the held stamps have to be written before this row begins,
    // and the other branch fails the row if they were not.
    if (batch && !has_repair(entry) && !batch->holds_stamps_of(stamp_type, row.entity_id)) {
        batch->hold_stamps(std::move(writes));
    } else {
        // The page's entry loop writes held stamps before such a row's
        // savepoint; written inside it, a rollback would lose them.
        if (batch && batch->held_stamps() > 0 &&
            (has_repair(entry) || batch->holds_stamps_of(stamp_type, row.entity_id)))
            fail("held field stamps were not written before " + table + " " + row.entity_id);
        try {
            write_stamps(conn, writes);
        } catch (const db::DbError& e) {
            fail(std::string("Failed to update field timestamps: ") + e.what());
        }
    }

    // A derivation can end in the row being deleted. The operation it returns then replaces create
    // or update in the log entry.
    std::string operation = new_row ? "create" : "update";
    if (auto op = repair_after_received_row(
            conn, {entry, row.entity_id, row.source_device, row.data, item_before, billing, new_row}))
        operation = *op;
    // Logged under the type name the row came with, whereas the stamps are filed under the
    // registry's name.
    record_applied_change(conn, row.entity_type, row.entity_id, operation, row.source_device, "{}", row.sync_version);
    drop_captures(conn, mark);
    try {
        scope.commit();
    } catch (const std::exception& e) {
        fail(std::string("Failed to commit merge: ") + e.what());
    }
    // Sent after the commit, so a failed apply announces nothing. The event says create or update
    // according to whether the row was new; a deletion made by the derivation is told only in the
    // log.
    emit(events, "sync://data-updated",
         {{"entityType", row.entity_type},
          {"entityId", row.entity_id},
          {"operation", new_row ? "create" : "update"},
          {"fromDevice", row.source_device}});
}

}  // namespace

// An unknown type yields an empty result here, not an error.
std::optional<core::Json> read_local_row(db::Connection& conn, std::string_view entity_type,
                                         std::string_view entity_id) {
    return read_local_row(conn, db::sync_table_by_entity(entity_type), entity_id);
}

std::optional<core::Json> read_local_row(db::Pool& pool, std::string_view entity_type, std::string_view entity_id) {
    detail::Lease conn(pool);
    return read_local_row(*conn, entity_type, entity_id);
}

// stored is the local row as the caller read it, or null. It is used only inside a page batch, to
// leave unchanged columns out of the UPDATE.
void apply_received_row(db::Pool& pool, const ReceivedRow& row, const MergeReport& report, core::EventBus* events,
                        const std::optional<core::Json>* stored) {
    apply_received_row(pool, registry_entry(row.entity_type), row, report, events, stored);
}

// Merges and applies one received row. The result is empty for an echo that brings nothing, 0 for
// an echo that still raised an intent, and otherwise the number of fields that won the merge.
// Audit entries for discarded local or received values are written before the apply.
std::optional<std::size_t> apply_received_entity(db::Pool& pool, const ReceivedRow& row, const StampMap& stamps,
                                                 std::string_view local_device_id, core::EventBus* events,
                                                 std::string_view label) {
    const db::SyncTable& entry = registry_entry(row.entity_type);
    // Two loops on purpose: each stamp is tested before the first one is observed. In a single
    // loop, an early stamp could move the local clock for a row that a later stamp then causes to
    // be refused.
    for (const auto& [field, stamp] : stamps) refuse_far_future_stamp(field, stamp);
    for (const auto& [field, stamp] : stamps) db::hlc_observe(stamp.updated_at);
    StampMap local_stamps;
    std::optional<core::Json> local_row;
    try {
        local_stamps = load_field_timestamps(pool, entry.entity_type, row.entity_id);
    } catch (const db::DbError& e) {
        fail(fmt::format("Failed to read field stamps of {} {}: {}", entry.entity_type, row.entity_id, e.what()));
    }
    // Has to come before the echo test and the merge, as both compare against local_stamps.
    date_stamps_ahead(pool, entry.entity_type, row.entity_id, local_stamps);
    local_row = read_local_row(pool, entry, row.entity_id);
    // This computer's own writes coming back need no merge, but the row may still carry a higher
    // intent level. It is then applied with an empty report, so no field is written and the
    // repairs raise the level.
    if (is_own_echo(stamps, row.data, local_stamps, local_row, local_device_id)) {
        if (!raises_intent(pool, db::intent_columns_of(entry), row.entity_type, row.entity_id, row.data))
            return std::nullopt;
        apply_received_row(pool, entry, row, new_merge_report(), events, &local_row);
        return std::size_t{0};
    }
    const MergeReport report = merge_remote_row(row.data, stamps, local_stamps, local_row, row.source_device);
    audit_discarded_writes(pool, row.entity_type, row.entity_id, report.discarded, label);
    apply_received_row(pool, entry, row, report, events, &local_row);
    // Counts the winners of the merge, including those that the column rules went on to hold back
    // or skip.
    return static_cast<std::size_t>(std::count_if(report.fields.begin(), report.fields.end(),
                                                  [](const auto& field) { return field.second.remote_wins; }));
}

// Applies one field sent without its row. The path is that of a whole row in small: echo test,
// stamp checks, column rules, then one transaction with a second comparison, the update, its
// stamp, the derivations and the log entry. A field that loses or may not be written here returns
// without an error, while an unknown type, a negative count or a stamp too far ahead fails.
void apply_field_change(db::Pool& pool, const FieldChange& change, std::string_view local_device_id,
                        core::EventBus* events) {
    const db::SyncTable* entry = db::sync_table_by_entity(change.entity_type);
    // Stamps are kept under the registry's entity type; an unknown type fails below.
    const std::string stamp_type = entry ? entry->entity_type : change.entity_type;
    StampMap stored = load_field_timestamps(pool, stamp_type, change.entity_id);
    date_stamps_ahead(pool, stamp_type, change.entity_id, stored);
    const FieldTimestamp remote{change.updated_at, change.device_id};

    // Echo of this computer's own write.
    if (change.device_id == local_device_id) {
        // A failed read is only logged; local stays empty and the echo test decides without the
        // row.
        std::optional<core::Json> local;
        try {
            local = read_local_row(pool, change.entity_type, change.entity_id);
        } catch (const std::exception& e) {
            core::log_warn("[SyncBridge] could not read {} {} to stamp its own echo: {}", change.entity_type,
                           change.entity_id, e.what());
        }
        const StampMap one = {{change.field_name, remote}};
        // The JSON library turns a list of pairs that start with a string into an object, so this
        // is a row with a single field, the shape is_own_echo is also given for whole rows.
        const core::Json value = {{change.field_name, change.field_value}};
        if (is_own_echo(one, value, stored, local, local_device_id)) return;
    }
    // Tested before it is observed, so a refused stamp cannot move the local clock. An echo has
    // returned by now and is neither refused nor observed.
    refuse_far_future_stamp(change.field_name, remote);
    db::hlc_observe(change.updated_at);
    // This first comparison spares a losing change the transaction. It is repeated inside, where
    // the answer is final.
    if (auto s = stored.find(change.field_name); s != stored.end() && !incoming_wins(remote, s->second)) return;

    if (!entry) fail(fmt::format("Unknown entity type: {}", change.entity_type));
    const std::string table = entry->table;
    const std::string& field = change.field_name;
    if (!db::is_syncable_column(table, field) || db::is_sync_meta_column(field) || db::is_intent_column(table, field))
        return;
    // Such a column cannot be changed by a single field, and the attempt is audited. There is no
    // exception for a vouched device key here; that takes a whole row, through run_column_rules.
    if (db::is_ledger_column(table, field) || db::is_write_once_column(table, field)) {
        audit_refused_rewrites(pool, change.entity_type, change.entity_id,
                               {{field, change.device_id, change.updated_at, change.field_value}});
        return;
    }
    if (db::is_non_negative_column(table, field) && is_negative_number(change.field_value))
        fail(fmt::format("refusing {} {}: {} is a count of things and cannot be negative, and device {} sent {}", table,
                         change.entity_id, field, change.device_id, core::dump_compact(change.field_value)));
    // A column this database lacks (a peer with a newer schema) is skipped
    // without error, and only the table's own column names reach SQL text.
    if (!receiver_columns(pool, table).count(field)) return;
    const std::string sql = "UPDATE " + db::checked_identifier(table) + " SET " + db::checked_identifier(field) +
                            " = ?, last_modified_device = ?, updated_at = ? WHERE id = ?";
    const std::string now = core::rfc3339_now();

    ApplyTransaction scope(pool, "Failed to start field-change tx: ");
    db::Connection& conn = scope.conn();
    const std::int64_t mark = capture_mark(conn);
    const std::optional<BillingPreparation> billing =
        prepare_invoice_for_billing_row(conn, change.entity_type, change.entity_id, nullptr);
    try {
        // The stamp may have changed since the first comparison. Returning from here leaves the
        // scope without a commit, so nothing is changed.
        auto st = conn.prepare(
            "SELECT updated_at, device_id FROM field_timestamps WHERE entity_type = ? AND entity_id = ? AND "
            "field_name = ?");
        st.bind(1, stamp_type).bind(2, change.entity_id).bind(3, field);
        if (st.step() && !incoming_wins(remote, FieldTimestamp{st.text(0), st.text(1)})) return;
    } catch (const db::DbError& e) {
        fail(std::string("Failed to re-read field timestamp: ") + e.what());
    }
    std::int64_t changed = 0;
    try {
        auto st = conn.prepare(sql);
        bind_json(st, 1, change.field_value);
        st.bind(2, change.device_id).bind(3, now).bind(4, change.entity_id);
        changed = st.run();
    } catch (const db::DbError& e) {
        fail(std::string("Failed to apply field change: ") + e.what());
    }
    if (changed == 0) return;  // a field change never creates a row; the scope rolls back
    // Stored only once a row was really updated; otherwise a stamp could exist for a row this
    // database does not have.
    try {
        upsert_stamp(conn, stamp_type, change.entity_id, field, remote, db::field_value_hash(change.field_value));
    } catch (const db::DbError& e) {
        fail(std::string("Failed to update field timestamp: ") + e.what());
    }
    if (table == "users" && field == "password_hash") {
        try {
            conn.prepare("DELETE FROM sessions WHERE user_id = ?").bind(1, change.entity_id).run();
        } catch (const db::DbError& e) {
            fail(std::string("Failed to revoke sessions on relayed password change: ") + e.what());
        }
    }
    // A shorter set of derivations than a whole row gets. There are no intents to raise, because
    // intent columns were turned away above, and no received row to read a plan's id from, so a
    // material source looks its plan up.
    const std::string type = entry->entity_type;
    const std::optional<billing::LegacyGaps> gaps = billing ? std::optional(billing->gaps) : std::nullopt;
    if (type == "invoice") {
        billing::rederive_invoice(conn, change.entity_id, gaps);
    } else if (type == "payment" || type == "invoice_item") {
        rederive_invoice_after_billing_row(conn, type, change.entity_id, change.device_id, gaps);
    } else if (type == "appointment") {
        visits::derive_completed_status(conn, change.entity_id);
        inventory::recompute_planned_reservations(conn, change.entity_id);
    } else if (type == "purchase_order") {
        purchasing::derive_purchase_order_withdrawal(conn, change.entity_id);
    } else if (type == "appointment_material_planned") {
        const std::optional<std::string> item = visits::rederive_planned_quantity(conn, change.entity_id);
        if (item) inventory::recompute_reserved_quantity(conn, *item);
    } else if (type == "appointment_material_source") {
        rederive_after_material_source(conn, change.entity_id, std::nullopt);
    }
    // Logged with version 0, since a single field brings no row version. The UPDATE leaves the
    // row's sync_version as it was.
    record_applied_change(conn, change.entity_type, change.entity_id, "update", change.device_id, "{}", 0);
    drop_captures(conn, mark);
    try {
        scope.commit();
    } catch (const std::exception& e) {
        fail(std::string("Failed to commit field change: ") + e.what());
    }
    // Sent only after the commit succeeded, under its own event name and with the field, so that a
    // listener can tell it from a whole-row update.
    emit(events, "sync://field-updated",
         {{"entityType", change.entity_type},
          {"entityId", change.entity_id},
          {"field", change.field_name},
          {"fromDevice", change.device_id}});
}

}  // namespace talvenora::lan::data
