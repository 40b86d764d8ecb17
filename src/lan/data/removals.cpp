/*
 * Applies a peer's restorations and deletions to local rows, inserts rows that arrive already
 * deleted, and judges whether a chat row may be shared. Each applier first sorts out the kinds of
 * row it must leave alone, then writes under a condition that matches only a row still needing the
 * change, and uses the changed-row count to decide whether to go on. Derived state is recomputed
 * after the write and can overrule it: an invoice or purchase order may end up the way its
 * derivation says rather than the way the peer asked. Logging, dropping captures and committing
 * follow in that order, and the event goes out last, once the data is committed.
 */
#include "lan/data/removals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "billing/derivation.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "db/hlc.hpp"
#include "db/natural_key.hpp"
#include "db/sync_registry.hpp"
#include "inventory/ledger.hpp"
#include "lan/data/apply.hpp"
#include "lan/data/apply_steps.hpp"
#include "lan/net/devices.hpp"
#include "purchasing/purchase_order.hpp"
#include "purchasing/receiving.hpp"
#include "visits/completion_records.hpp"
#include "visits/convergence.hpp"
#include "visits/service_lines.hpp"

namespace talvenora::lan::data {

using namespace detail;

namespace {

// A WHERE fragment picking out stock additions tied to both a purchase order and a receipt.
// Movements of another transaction type, or without a receipt, fall outside it and can still be
// removed by a peer.
constexpr const char* kReceiptMovement =
    "reference_type = 'purchase_order' AND transaction_type = 'add' AND reference_id IS NOT NULL AND receipt_id IS "
    "NOT NULL";
constexpr const char* kCompletionMovement =
    "reference_type = 'appointment' AND reference_id IS NOT NULL AND completion_id IS NOT NULL";
// Applies separately to the body's members and to its stamps: 512 of either is accepted, 513 is
// refused.
constexpr std::size_t kRemovedRowLimit = 512;

// Payloads may name a type by its singular entity name or by its table name, so checks made on the
// raw payload name have to accept both.
bool is_any(std::string_view type, std::string_view singular, std::string_view table) {
    return type == singular || type == table;
}

// Used where the applier gives up on purpose. A rollback that itself fails is reported as a
// failure with its own prefix instead of passing for a quiet refusal.
void rollback(ApplyTransaction& scope, const char* failure) {
    try {
        scope.rollback();
    } catch (const std::exception& e) {
        fail(std::string(failure) + e.what());
    }
}

// Tests the stored movement, not anything the peer sent. The condition is pasted into the SQL, so
// it must be one of the constants above; the id is bound. An id that is not held here gives false.
bool matches(db::Connection& conn, const char* condition, const std::string& id) {
    try {
        auto st = conn.prepare(fmt::format("SELECT 1 FROM inventory_transactions WHERE id = ? AND {}", condition));
        st.bind(1, id);
        return st.step();
    } catch (const db::DbError& e) {
        fail(fmt::format("reading movement {}: {}", id, e.what()));
    }
}

// The statement must select one integer flag and take the id as its only parameter. A missing row
// reads as not deleted, the same as a flag of 0.
bool is_deleted(db::Connection& conn, const char* sql, const std::string& id, const std::string& failure) {
    try {
        auto st = conn.prepare(sql);
        st.bind(1, id);
        return st.step() && st.int64(0) != 0;
    } catch (const db::DbError& e) {
        fail(failure + e.what());
    }
}
bool invoice_is_deleted(db::Connection& conn, const std::string& id) {
    return is_deleted(conn, "SELECT COALESCE(is_deleted, 0) FROM invoices WHERE id = ?", id,
                      fmt::format("reading whether invoice {} shows: ", id));
}
bool purchase_order_is_deleted(db::Connection& conn, const std::string& id) {
    return is_deleted(conn, "SELECT COALESCE(is_deleted, 0) FROM purchase_orders WHERE id = ?", id,
                      fmt::format("reading purchase order {}: ", id));
}

// Passes on the gaps noted before the write. When no preparation was made there is nothing to hand
// over, and the derivation receives an empty optional.
std::optional<billing::LegacyGaps> gaps_of(const std::optional<BillingPreparation>& prep) {
    return prep ? std::optional(prep->gaps) : std::nullopt;
}

void announce(core::EventBus* events, std::string_view type, std::string_view id, const char* operation,
              std::string_view device) {
    emit(events, "sync://data-updated",
         {{"entityType", type}, {"entityId", id}, {"operation", operation}, {"fromDevice", device}});
}

// A device key's removal or restoration ends or restores the device's
// admission through its invitations too, in the same transaction.
void mirror_admission(db::Connection& conn, const std::string& device_id, bool revoke) {
    try {
        lan::mirror_admission_into_invitations(conn, device_id, revoke);
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

// Null covers both a missing member and one that is not a string. The pointer refers into the
// given object, so it is usable only while that object lives unchanged.
const std::string* text_member(const core::Json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// The update comes first and the checks on derived state after it, because the derivations read
// the row as restored. A refusal at that point therefore has to roll back a write already made.
void apply_entity_restore(db::Pool& pool, const wire::EntityRestorePayload& in, core::EventBus* events) {
    const db::SyncTable& entry = registry_entry(in.entity_type);
    const std::string table = entry.table;
    const std::string& id = in.entity_id;
    if (is_any(in.entity_type, "inventory_transaction", "inventory_transactions")) {
        core::log_warn("[sync] ignoring a restore of stock movement {}", id);
        return;
    }
    if (db::natural_key_of_table(table)) {
        core::log_warn("[sync] ignoring a restore of {} {}: a removed service line or material entry stays removed",
                       in.entity_type, id);
        return;
    }
    const std::string now = core::rfc3339_now();
    ApplyTransaction scope(pool, "Failed to start restore tx: ");
    db::Connection& conn = scope.conn();
    // Must precede the writes: drop_captures uses the mark to tell what this apply captured from
    // what was there before.
    const std::int64_t mark = capture_mark(conn);
    // Runs while the row is still in its old state. The gaps it finds are given to the invoice
    // derivations after the write, when they could no longer be read from the unchanged row.
    const auto billing = prepare_invoice_for_billing_row(conn, in.entity_type, id, nullptr);

    // When several completions exist for one appointment, the one with the smallest id wins and
    // only its lines may come back. With completions "a1" and "b2", a line of "b2" stays set aside
    // and a line of "a1" goes on to the update.
    if (is_any(in.entity_type, "appointment_material_used", "appointment_materials_used")) {
        std::optional<std::pair<std::string, std::string>> line;  // (appointment, completion)
        try {
            auto st = conn.prepare("SELECT appointment_id, completion_id FROM appointment_materials_used WHERE id = ?");
            st.bind(1, id);
            if (st.step() && !st.is_null(1)) line.emplace(st.text(0), st.text(1));
        } catch (const db::DbError& e) {
            fail(fmt::format("reading line {}: {}", id, e.what()));
        }
        // A line without a completion, or a row not held here, leaves this empty and skips the
        // check. An appointment with no completions does not block the restore either.
        if (line) {
            const auto ids = visits::visit_completion_ids(conn, line->first);
            if (!ids.empty() && *std::min_element(ids.begin(), ids.end()) != line->second) {
                core::log_warn("[sync] ignoring a restore of set-aside line {}", id);
                rollback(scope, "Failed to roll back a refused restore: ");
                return;
            }
        }
    }

    std::int64_t changed = 0;
    // Only a row whose flag is exactly 1 matches, so a live row or an unknown id changes nothing.
    // For the version, a stored 7 with a sent 4 stays 7, while a stored 4 with a sent 9 becomes 9;
    // a null counts as 0.
    try {
        // The version never goes down, whatever the restoring computer held.
        changed = conn.prepare("UPDATE " + db::checked_identifier(table) +
                               " SET is_deleted = 0, sync_version = MAX(COALESCE(sync_version, 0), ?), "
                               "last_modified_device = ?, updated_at = ? WHERE id = ? AND is_deleted = 1")
                      .bind(1, in.sync_version)
                      .bind(2, in.device_id)
                      .bind(3, now)
                      .bind(4, id)
                      .run();
    } catch (const db::DbError& e) {
        fail(std::string("Failed to apply restore: ") + e.what());
    }
    if (changed == 0) {
        rollback(scope, "Failed to roll back a no-op restore: ");
        return;
    }
    // Clearing the flag is only a proposal for an invoice. The derivation settles the flag again,
    // and if it comes out deleted, the whole restore is undone, including the new version and
    // device.
    if (is_any(in.entity_type, "invoice", "invoices")) {
        billing::rederive_invoice(conn, id, gaps_of(billing));
        if (invoice_is_deleted(conn, id)) {
            rollback(scope, "Failed to roll back a refused restore: ");
            return;
        }
    }
    // Same pattern as for invoices: the derivation has the last word, and an order it keeps
    // deleted rolls the transaction back.
    if (is_any(in.entity_type, "purchase_order", "purchase_orders")) {
        purchasing::derive_purchase_order_withdrawal(conn, id);
        if (purchase_order_is_deleted(conn, id)) {
            rollback(scope, "Failed to roll back a refused restore: ");
            return;
        }
    }
    rederive_after_material_change(conn, in.entity_type, id);
    rederive_invoice_after_billing_row(conn, in.entity_type, id, in.device_id, gaps_of(billing));
    // Compares the registry's own name for the type, so it holds whichever of the two names the
    // peer used. False restores the admission that a deletion ends.
    if (std::string_view(entry.entity_type) == "org_device_key") mirror_admission(conn, id, false);
    record_applied_change(conn, in.entity_type, id, "restore", in.device_id, "{}", in.sync_version);
    // Comes after the last write of the transaction, so that captures caused by the derivations
    // and by the log entry are covered too.
    drop_captures(conn, mark);
    try {
        scope.commit();
    } catch (const std::exception& e) {
        fail(std::string("Failed to commit restore: ") + e.what());
    }
    announce(events, in.entity_type, id, "restore", in.device_id);
}

// Type checks here use the registry's name, while the payload's name is what gets logged and
// announced. The count of changed rows guards the side effects: nothing past that check runs for a
// deletion that has already been applied.
void apply_entity_delete(db::Pool& pool, const wire::EntityDeletePayload& in, core::EventBus* events) {
    const db::SyncTable& entry = registry_entry(in.entity_type);
    const std::string table = entry.table;
    const std::string type = entry.entity_type;  // either name the peer used
    const std::string& id = in.entity_id;
    const std::string now = core::rfc3339_now();
    ApplyTransaction scope(pool, "Failed to start delete tx: ");
    db::Connection& conn = scope.conn();
    const std::int64_t mark = capture_mark(conn);
    const auto billing = prepare_invoice_for_billing_row(conn, in.entity_type, id, nullptr);

    const bool movement = type == "inventory_transaction";
    // Looks at the stored row, so a movement this computer never held passes here and then simply
    // matches no row in the update.
    if (movement && matches(conn, kReceiptMovement, id)) {
        core::log_warn("[sync] ignoring a peer's removal of purchase order receipt row {}", id);
        return;
    }
    if (type == "visit_completion" || type == "visit_completion_line" ||
        (movement && matches(conn, kCompletionMovement, id))) {
        core::log_warn("[sync] ignoring a peer's removal of {} {}", in.entity_type, id);
        return;
    }

    std::int64_t changed = 0;
    try {
        const std::string quoted = db::checked_identifier(table);
        // Shared tail of the three updates. It ends in its WHERE clause so that each branch can
        // append its own condition, and it takes four values in order: version, device, time, id.
        constexpr const char* kStamp =
            "sync_version = MAX(COALESCE(sync_version, 0), ?), last_modified_device = ?, updated_at = ? WHERE id = ?";
        // Raises the withdrawal level and leaves is_deleted alone; the derivation further down
        // settles that flag. A level of null, 0 or 1 becomes 2, and a row already at 2 changes
        // nothing.
        if (type == "invoice" || type == "purchase_order") {
            changed =
                conn.prepare("UPDATE " + quoted + " SET withdrawal = 2, " + kStamp + " AND COALESCE(withdrawal, 0) < 2")
                    .bind(1, in.sync_version)
                    .bind(2, in.device_id)
                    .bind(3, now)
                    .bind(4, id)
                    .run();
        } else if (type == "appointment_material_source") {
            // A source is emptied, never tombstoned: its plan keeps its history.
            changed = conn.prepare(std::string("UPDATE appointment_material_sources SET quantity = ?, ") + kStamp +
                                   " AND COALESCE(is_deleted, 0) = 0 AND quantity > ?")
                          .bind(1, 0.0)
                          .bind(2, in.sync_version)
                          .bind(3, in.device_id)
                          .bind(4, now)
                          .bind(5, id)
                          .bind(6, 2.220446049250313e-16)
                          .run();
        } else {
            // A lot that still holds stock is not deleted.
            const char* extra = type == "inventory_lot" ? " AND COALESCE(quantity, 0) <= 0.000000001" : "";
            // The lot condition allows for rounding left by fractional amounts: 0.0000000005
            // counts as empty and 0.5 does not. A null quantity counts as 0. A refused lot looks
            // like any other update that changed no row.
            changed = conn.prepare("UPDATE " + quoted + " SET is_deleted = 1, " + kStamp +
                                   " AND COALESCE(is_deleted, 0) = 0" + extra)
                          .bind(1, in.sync_version)
                          .bind(2, in.device_id)
                          .bind(3, now)
                          .bind(4, id)
                          .run();
        }
    } catch (const db::DbError& e) {
        fail(std::string("Failed to apply delete: ") + e.what());
    }
    // Reached for an unknown id, a row already removed, or a lot with stock. Returning here is
    // what keeps a repeated deletion from unwinding the same movement from the stock twice.
    if (changed == 0) {
        return;
    }
    if (type == "org_device_key") mirror_admission(conn, id, true);
    if (movement) {
        // The unwinding shares the transaction with the flag, so a failure here also takes back
        // the deletion and the stock cannot disagree with the movement.
        try {
            inventory::unwind_inventory_movement(conn, id);
        } catch (const std::exception& e) {
            fail(fmt::format("unwinding voided inventory movement {} from the local total failed: {}", id, e.what()));
        }
        // Takes record_applied_change as a callback, so that a change to the receipt's order is
        // logged in the same way as the deletion itself.
        purchasing::record_receipt_order_change(conn, id, in.device_id, record_applied_change);
    }
    rederive_invoice_after_billing_row(conn, in.entity_type, id, in.device_id, gaps_of(billing));
    // The change log gets the outcome rather than the request. If an invoice still shows after its
    // derivation, its withdrawal is logged as an "update", since the row remains with a changed
    // level.
    std::string operation = "delete";
    if (type == "purchase_order") {
        purchasing::derive_purchase_order_withdrawal(conn, id);
        if (!purchase_order_is_deleted(conn, id)) operation = "update";
    } else if (type == "invoice") {
        billing::rederive_invoice(conn, id, std::nullopt);
        if (!invoice_is_deleted(conn, id)) operation = "update";
    }
    rederive_after_material_change(conn, in.entity_type, id);
    record_applied_change(conn, in.entity_type, id, operation, in.device_id, removal_authority_json(in.authority),
                          in.sync_version);
    drop_captures(conn, mark);
    try {
        scope.commit();
    } catch (const std::exception& e) {
        fail(std::string("Failed to commit delete: ") + e.what());
    }
    announce(events, in.entity_type, id, "delete", in.device_id);
}

// False means the row was not inserted and nothing was changed in its table; a malformed,
// oversized or negative-count body throws instead. Everything that can be judged from the body
// alone is judged before the transaction starts.
bool apply_removed_row(db::Pool& pool, const wire::EntityDeletePayload& in, core::EventBus* events) {
    if (!in.body) return false;
    const db::SyncTable& entry = registry_entry(in.entity_type);
    const std::string table = entry.table;
    const std::string& id = in.entity_id;
    const core::Json& data = in.body->entity_data;
    const auto& stamps = in.body->field_timestamps;

    if (table == "visit_completions" || table == "visit_completion_lines" || table == "appointment_material_sources")
        return false;
    // There is no stored row to test, so the protected movements are recognised from the body.
    // This mirrors the refusals in apply_entity_delete; without it, a deletion could bring in as a
    // tombstone a movement that peers may not remove.
    if (table == "inventory_transactions" && data.is_object()) {
        const std::string* reference = text_member(data, "reference_type");
        const std::string* receipt = text_member(data, "receipt_id");
        const std::string* completion = text_member(data, "completion_id");
        if (reference && *reference == "purchase_order" && receipt && !receipt->empty()) return false;
        if (reference && *reference == "appointment" && completion && !completion->empty()) return false;
    }
    // The size is checked first and only for an object; any other kind of JSON value gets past
    // this test and is refused by the next one.
    if ((data.is_object() && data.size() > kRemovedRowLimit) || stamps.size() > kRemovedRowLimit)
        fail(fmt::format("refusing oversized removed row for {}/{} (limit {} fields)", in.entity_type, id,
                         kRemovedRowLimit));
    if (!data.is_object()) fail(fmt::format("removed row for {}/{} is not a row", in.entity_type, id));
    // Shows the local hybrid clock each sent stamp, so that stamps made here later can sort after
    // them.
    for (const auto& [field, stamp] : stamps) db::hlc_observe(stamp.updated_at);

    // Column rules, on the table's declared columns: each chosen member is
    // written under the receiving table's own spelling, once.
    const std::set<std::string> receiver = receiver_columns(pool, table);
    // Both pointers refer into the payload's body, which has to outlive the list. The sent name is
    // kept beside the local one because stamps are looked up under the sent name.
    struct Column {
        std::string name;           // as the receiving table spells it
        const std::string* member;  // the body's member name
        const core::Json* value;
    };
    std::vector<Column> chosen;
    // Order matters: members barred by the rules are dropped before the table is searched, so only
    // a column that may be written can trigger the negative-count refusal. Names are compared
    // without regard to ASCII case. If "Notes" and "notes" both arrive, the first one met fills
    // the column and the other is ignored, as a column may be listed only once.
    for (auto it = data.begin(); it != data.end(); ++it) {
        const std::string& member = it.key();
        if (db::is_sync_meta_column(member) || db::is_applied_quantity_column(table, member)) continue;
        if (!db::is_syncable_column(table, member) && !db::is_lot_quantity_column(table, member)) continue;
        auto col = std::find_if(receiver.begin(), receiver.end(),
                                [&](const std::string& c) { return db::iequals_ascii(c, member); });
        if (col == receiver.end()) continue;
        if (std::any_of(chosen.begin(), chosen.end(), [&](const Column& c) { return c.name == *col; })) continue;
        // Throws rather than leaving the column out, since a tombstone lacking one value would
        // differ from the row the peer holds.
        if (db::is_non_negative_column(table, *col) && is_negative_number(it.value()))
            fail(
                fmt::format("refusing removed {} {}: {} is a count of things and cannot be negative", table, id, *col));
        chosen.push_back({*col, &member, &it.value()});
    }
    const bool has_created = receiver.count("created_at") > 0;
    const std::string now = core::rfc3339_now();

    ApplyTransaction scope(pool, "Failed to start removed-row tx: ");
    db::Connection& conn = scope.conn();
    const std::int64_t mark = capture_mark(conn);
    const std::string quoted = db::checked_identifier(table);
    try {
        // Any row with this id ends the attempt, live or deleted. Looking inside the transaction
        // keeps the answer true until the insert.
        auto st = conn.prepare("SELECT 1 FROM " + quoted + " WHERE id = ?");
        st.bind(1, id);
        if (st.step()) {
            return false;
        }
    } catch (const db::DbError& e) {
        fail(std::string("Failed to check row existence: ") + e.what());
    }
    const std::string* created = text_member(data, "created_at");
    const std::string* updated = text_member(data, "updated_at");

    // This order is the binding order used below. With created_at and two chosen columns the
    // positions are 1 id, 2 created_at, 3 and 4 the values, 5 version, 6 device, 7 updated_at, 8
    // is_deleted.
    std::vector<std::string> names = {"id"};
    if (has_created) names.push_back("created_at");
    for (const auto& c : chosen) names.push_back(c.name);
    for (const char* c : {"sync_version", "last_modified_device", "updated_at", "is_deleted"}) names.push_back(c);
    std::string columns, marks;
    for (std::size_t i = 0; i < names.size(); ++i) {
        columns += (i ? ", " : "") + db::checked_identifier(names[i]);
        marks += i ? ", ?" : "?";
    }
    // The id was just found to be free, so a skipped insert means another unique column is already
    // taken. DO NOTHING covers uniqueness conflicts only; other constraint errors still throw.
    std::int64_t inserted = 0;
    try {
        auto st =
            conn.prepare("INSERT INTO " + quoted + " (" + columns + ") VALUES (" + marks + ") ON CONFLICT DO NOTHING");
        // One counter runs through all parameters, so a new column must be added at the same place
        // here and in the name list. A missing or non-text created_at falls back to the local
        // time, and updated_at to the time of deletion.
        int i = 1;
        st.bind(i++, id);
        if (has_created) st.bind(i++, created ? *created : now);
        for (const auto& c : chosen) bind_json(st, i++, *c.value);
        st.bind(i++, in.sync_version);
        st.bind(i++, in.device_id);
        st.bind(i++, updated ? *updated : in.deleted_at);
        st.bind(i, std::int64_t{1});
        inserted = st.run();
    } catch (const db::DbError& e) {
        fail(std::string("Failed to insert removed row: ") + e.what());
    }
    if (inserted == 0) {
        scope.rollback_quietly();
        core::log_warn(
            "[sync] removed {} {} not taken in: it clashes with a different row this device holds on a unique column",
            in.entity_type, id);
        return false;
    }
    // Stamps are found by the sent spelling but stored under the local one, so later merges find
    // them by column. A value sent without a stamp gets none; a stamp for a column left out is not
    // stored.
    try {
        auto st = conn.prepare(kUpsertStamp);
        for (const auto& c : chosen) {
            auto stamp = stamps.find(*c.member);
            if (stamp == stamps.end()) continue;
            st.reset();
            st.bind(1, entry.entity_type)
                .bind(2, id)
                .bind(3, c.name)
                .bind(4, stamp->second.updated_at)
                .bind(5, stamp->second.device_id)
                .bind(6, db::field_value_hash(*c.value));
            st.run();
        }
    } catch (const db::DbError& e) {
        fail(std::string("Failed to update field timestamps: ") + e.what());
    }
    // Even a row inserted as deleted can affect its visit or its source's plans, so both are
    // brought up to date before the commit.
    if (table == "appointment_materials_used") visits::converge_visit_after_sync_write(conn, table, id);
    if (const db::NaturalKey* key = db::natural_key_of_table(table)) visits::rederive_plans_for_source(conn, *key, id);
    record_applied_change(conn, in.entity_type, id, "delete", in.device_id, removal_authority_json(in.authority),
                          in.sync_version);
    drop_captures(conn, mark);
    try {
        scope.commit();
    } catch (const std::exception& e) {
        fail(std::string("Failed to commit removed row: ") + e.what());
    }
    announce(events, in.entity_type, id, "delete", in.device_id);
    return true;
}

// Private outranks the other answers. NoRoomContext is returned only when no row is stored and the
// sent fields lack the deciding text: "kind" for a room, "room_id" for the other tables.
ShareScope check_row_share_scope(db::Pool& pool, std::string_view entity_type, std::string_view entity_id,
                                 const core::Json* sent) {
    const db::SyncTable* entry = db::sync_table_by_entity(entity_type);
    if (!entry) entry = db::sync_table_by_name(entity_type);
    if (!entry || !entry->predicate) return ShareScope::Shareable;
    const std::string table = entry->table;
    detail::Lease conn(pool);
    bool held = false;
    try {
        auto st = conn->prepare("SELECT 1 FROM " + db::checked_identifier(table) + " WHERE id = ?");
        st.bind(1, entity_id);
        held = st.step();
    } catch (const db::DbError& e) {
        fail(fmt::format("could not read the stored {} {}: {}", table, entity_id, e.what()));
    }
    // Checked before the sent fields, so a stored private row cannot become shareable by being
    // sent with a different room or kind.
    if (held && !db::row_matches_predicate(*conn, *entry, entity_id)) return ShareScope::Private;
    const bool rooms = table == "chat_rooms";
    const std::string* column = sent && sent->is_object() ? text_member(*sent, rooms ? "kind" : "room_id") : nullptr;
    // A partial change may omit the deciding column. With a stored row, which has already
    // satisfied the predicate, that is enough; with none there is nothing to judge.
    if (!column) return held ? ShareScope::Shareable : ShareScope::NoRoomContext;
    try {
        // Runs the registry's predicate on a one-row table made from the sent values, so stored
        // and sent rows are held to the same rule. The unused column is bound as null, and a
        // predicate that evaluates to null selects no row and so counts as Private.
        auto st = conn->prepare(
            fmt::format("SELECT 1 FROM (SELECT ? AS id, ? AS kind, ? AS room_id) WHERE ({})", entry->predicate));
        st.bind(1, entity_id);
        if (rooms) {
            st.bind(2, *column).bind(3, nullptr);
        } else {
            st.bind(2, nullptr).bind(3, *column);
        }
        return st.step() ? ShareScope::Shareable : ShareScope::Private;
    } catch (const db::DbError& e) {
        fail(fmt::format("could not check whether {} {} as sent is shareable: {}", table, entity_id, e.what()));
    }
}

}  // namespace talvenora::lan::data
