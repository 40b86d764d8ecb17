/*
 * Answers which tables, columns and rows are synchronized, from constant lists that are only read
 * after they are built. Names resolve to a registry entry first; its allow list then decides on
 * columns, and its predicate, run as a query on the caller's connection, decides on rows. The
 * other column rules test names against separate lists or fixed texts without consulting the
 * entry, so a column can fall under one of them and still not be syncable. Identifier checks and
 * quoting serve names that go into SQL text, while row ids are bound as parameters.
 */
#include "db/sync_registry.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/log.hpp"
#include "db/sqlite.hpp"

namespace talvenora::db {

namespace {

using Cols = std::vector<std::string_view>;

// A table with such a list shares nothing else: a column added to the table later is not syncable
// until it is added to the list as well.
const Cols kInventoryStock = {"id",           "item_id",    "location_id",          "quantity",  "reorder_point",
                              "sync_version", "is_deleted", "last_modified_device", "is_sample", "created_at",
                              "updated_at"};
// Leaves out `quantity`, so `is_syncable_column` answers false for it; `is_lot_quantity_column`
// picks out that same column.
const Cols kInventoryLots = {"id",         "item_id",      "location_id", "lot_number",           "expiry_date",
                             "note",       "sync_version", "is_deleted",  "last_modified_device", "is_sample",
                             "created_at", "updated_at"};
// Neither `quantity_in_stock` nor `reserved_quantity` is listed, so `is_syncable_column` answers
// false for both, although `kNonNegative` holds a rule for them.
const Cols kInventoryItems = {"id",         "category_id",     "name",          "description", "sku",
                              "unit",       "min_stock_alert", "cost_per_unit", "supplier",    "is_active",
                              "created_at", "updated_at",      "sync_version",  "is_deleted",  "last_modified_device",
                              "is_sample",  "locked_by",       "locked_at",     "tracks_lots", "image_url"};
const Cols kUsers = {"id",
                     "username",
                     "email",
                     "password_hash",
                     "staff_id",
                     "role",
                     "permissions",
                     "is_active",
                     "created_at",
                     "updated_at",
                     "sync_version",
                     "is_deleted",
                     "last_modified_device"};
const Cols kDentalImages = {
    "id",    "patient_id",   "appointment_id", "tooth_fdi_list",       "image_type", "is_diagnostic", "captured_at",
    "width", "height",       "mime_type",      "original_format",      "byte_size",  "sha256",        "attachment_id",
    "note",  "sync_version", "is_deleted",     "last_modified_device", "is_sample",  "created_at",    "updated_at"};
const Cols kOrgDeviceKeys = {"id",           "user_id",    "public_key_b64",       "identity_assertion",
                             "sync_version", "is_deleted", "last_modified_device", "is_sample",
                             "created_at",   "updated_at"};

// A row of these tables qualifies through its room, so one whose `room_id` matches no existing
// room, or a room of another kind, is not shared.
constexpr const char* kOrgRoomRows = "room_id IN (SELECT id FROM chat_rooms WHERE kind = 'org')";

// After the two names come the allow list, the snapshot list and the predicate, so the chat
// entries need `nullptr` twice to reach the last. `inventory_stock` sets just an allow list, while
// `users` uses one list for both purposes. The vector is filled during static initialization, so
// the lookups must not be called from another file's static initializers.
const std::vector<SyncTable> kSyncTables = {
    {"patients", "patient"},
    {"appointments", "appointment"},
    {"calendar_sync_links", "calendar_sync_link"},
    {"records", "record"},
    {"inventory_categories", "inventory_category"},
    {"inventory_locations", "inventory_location"},
    {"inventory_stock", "inventory_stock", &kInventoryStock},
    {"inventory_transactions", "inventory_transaction"},
    {"inventory_lots", "inventory_lot", &kInventoryLots},
    {"purchase_orders", "purchase_order"},
    {"inventory_items", "inventory_item", &kInventoryItems},
    {"service_categories", "service_category"},
    {"services", "service"},
    {"invoices", "invoice"},
    {"invoice_items", "invoice_item"},
    {"payments", "payment"},
    {"staff", "staff"},
    {"prescription_templates", "prescription_template"},
    {"prescription_template_items", "prescription_template_item"},
    {"treatment_plan_templates", "treatment_plan_template"},
    {"treatment_template_milestones", "treatment_template_milestone"},
    {"treatment_template_materials", "treatment_template_material"},
    {"appointment_treatment_plans", "appointment_treatment_plan"},
    {"appointment_prescriptions", "appointment_prescription"},
    {"patient_followups", "patient_followup"},
    {"documents", "document"},
    {"users", "user", &kUsers, &kUsers},
    {"branding", "branding"},
    {"practice_profile", "practice_profile"},
    {"member_specialties", "member_specialty"},
    {"record_templates", "record_template"},
    {"dental_conditions", "dental_condition"},
    {"dental_images", "dental_image", &kDentalImages, &kDentalImages},
    {"perio_exams", "perio_exam"},
    {"perio_measurements", "perio_measurement"},
    {"dental_procedures", "dental_procedure"},
    {"dental_treatment_items", "dental_treatment_item"},
    {"lab_cases", "lab_case"},
    {"patient_recare", "patient_recare"},
    {"operatories", "operatory"},
    {"appointment_services", "appointment_service"},
    {"appointment_materials_planned", "appointment_material_planned"},
    {"appointment_materials_used", "appointment_material_used"},
    {"visit_completions", "visit_completion"},
    {"visit_completion_lines", "visit_completion_line"},
    {"appointment_material_sources", "appointment_material_source"},
    {"service_materials", "service_material"},
    {"chat_rooms", "chat_room", nullptr, nullptr, "kind = 'org'"},
    {"chat_room_members", "chat_room_member", nullptr, nullptr, kOrgRoomRows},
    {"chat_messages", "chat_message", nullptr, nullptr, kOrgRoomRows},
    {"chat_read_state", "chat_read_state", nullptr, nullptr, kOrgRoomRows},
    {"chat_message_reactions", "chat_message_reaction", nullptr, nullptr, kOrgRoomRows},
    {"org_device_keys", "org_device_key", &kOrgDeviceKeys, &kOrgDeviceKeys},
};

const Cols kMetaColumns = {"id", "created_at", "updated_at", "sync_version", "last_modified_device", "is_deleted"};
const Cols kLedgerColumns = {"item_id",      "transaction_type", "quantity",   "lot_id",        "reference_type",
                             "reference_id", "created_at",       "receipt_id", "completion_id", "applied_quantity"};

// Holds views, not copies, so the text behind them must outlive the lists, as string literals do.
struct Pair {
    std::string_view table;
    std::string_view column;
};
const std::vector<Pair> kNonNegative = {
    {"appointment_material_sources", "quantity"},
    {"appointment_materials_planned", "quantity_planned"},
    {"appointment_materials_used", "quantity_used"},
    {"inventory_items", "quantity_in_stock"},
    {"inventory_items", "reserved_quantity"},
    {"inventory_lots", "quantity"},
    {"inventory_stock", "quantity"},
    {"inventory_transactions", "quantity"},
};
// Table and column count together: `item_id` is write-once in `service_materials` but not in
// `inventory_stock`. `kind` of `chat_rooms` also bears on sharing, because the chat predicates
// read it: changing it would switch a room and its messages between shared and withheld.
const std::vector<Pair> kWriteOnce = {
    {"payments", "invoice_id"},
    {"chat_rooms", "kind"},
    {"invoice_items", "invoice_id"},
    {"invoice_items", "item_type"},
    {"invoice_items", "reference_id"},
    {"org_device_keys", "public_key_b64"},
    {"org_device_keys", "user_id"},
    {"service_materials", "item_id"},
    {"service_materials", "service_id"},
    {"visit_completions", "appointment_id"},
    {"appointment_services", "appointment_id"},
    {"appointment_services", "service_id"},
    {"visit_completion_lines", "used_id"},
    {"visit_completion_lines", "item_id"},
    {"visit_completion_lines", "removed"},
    {"visit_completion_lines", "unit_cost"},
    {"visit_completion_lines", "completion_id"},
    {"visit_completion_lines", "quantity_used"},
    {"visit_completion_lines", "appointment_id"},
    {"visit_completion_lines", "is_other_expense"},
    {"visit_completion_lines", "other_expense_description"},
    {"appointment_materials_used", "appointment_id"},
    {"appointment_materials_used", "completion_id"},
    {"appointment_material_sources", "planned_id"},
    {"appointment_material_sources", "source_kind"},
    {"appointment_material_sources", "source_id"},
};

bool contains_ci(const Cols& list, std::string_view column) {
    return std::any_of(list.begin(), list.end(), [&](std::string_view c) { return iequals_ascii(c, column); });
}

}  // namespace

// Folds just A to Z, by adding 32 ('I' is 73 and becomes 105, 'i'), so the locale plays no part
// and bytes above 127 must match exactly. The length test up front also keeps `b[i]` in range.
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

const std::vector<SyncTable>& sync_tables() {
    return kSyncTables;
}

// Compares contents, not pointers, since `table` is a string view. The result points into the
// constant vector, so it stays valid while the program runs; null means the table is not
// registered.
const SyncTable* sync_table_by_name(std::string_view table) {
    for (const auto& t : kSyncTables)
        if (table == t.table) return &t;
    return nullptr;
}

const SyncTable* sync_table_by_entity(std::string_view name) {
    for (const auto& t : kSyncTables)
        if (name == t.entity_type || name == t.table) return &t;
    return nullptr;
}

// For `patient` the table lookup finds nothing and the entity lookup then gives {`patients`,
// `patient`}. The texts are copied into the result, which therefore owns them.
std::optional<SyncTarget> sync_table_for_entity(std::string_view name) {
    const SyncTable* t = sync_table_by_name(name);
    if (!t) t = sync_table_by_entity(name);
    if (!t) return std::nullopt;
    return SyncTarget{t->table, t->entity_type};
}

bool is_plain_identifier(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    // Explicit ranges keep the answer independent of the locale: `_tmp1` passes, `1tmp` fails on
    // its first character and `lab-cases` on the hyphen.
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(name[0])) return false;
    return std::all_of(name.begin() + 1, name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        // Without the doubling an inner quote would end the identifier early; `a"b` becomes
        // `"a""b"`.
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// A plain name contains no quotes, so quoting adds just the outer pair, which still matters for
// names that are SQL keywords, such as `order`.
std::string checked_identifier(std::string_view name) {
    if (!is_plain_identifier(name)) throw DbError("invalid SQL identifier: " + std::string(name));
    return quote_identifier(name);
}

// An unregistered table has no syncable columns.
bool is_syncable_column(std::string_view table, std::string_view column) {
    const SyncTable* t = sync_table_by_name(table);
    return t && is_syncable_column(*t, column);
}

// With an allow list the column must be in it, and with or without one it must be a plain
// identifier. For `patients`, which has no list, the second test alone decides, so true does not
// prove that the column exists.
bool is_syncable_column(const SyncTable& entry, std::string_view column) {
    if (entry.allow_list &&
        std::find(entry.allow_list->begin(), entry.allow_list->end(), column) == entry.allow_list->end())
        return false;
    return is_plain_identifier(column);
}

bool is_sync_meta_column(std::string_view column) {
    return contains_ci(kMetaColumns, column);
}

// The rules overlap: `created_at` of `inventory_transactions` is a ledger column here and a meta
// column in `is_sync_meta_column`.
bool is_ledger_column(std::string_view table, std::string_view column) {
    return table == "inventory_transactions" && contains_ci(kLedgerColumns, column);
}

bool is_write_once_column(std::string_view table, std::string_view column) {
    return std::any_of(kWriteOnce.begin(), kWriteOnce.end(),
                       [&](const Pair& p) { return p.table == table && iequals_ascii(p.column, column); });
}

bool is_non_negative_column(std::string_view table, std::string_view column) {
    return std::any_of(kNonNegative.begin(), kNonNegative.end(),
                       [&](const Pair& p) { return iequals_ascii(p.table, table) && iequals_ascii(p.column, column); });
}

bool is_lot_quantity_column(std::string_view table, std::string_view column) {
    return table == "inventory_lots" && column == "quantity";
}

// This column is in `kLedgerColumns` too, so `is_ledger_column` also answers true for it.
bool is_applied_quantity_column(std::string_view table, std::string_view column) {
    return table == "inventory_transactions" && iequals_ascii(column, "applied_quantity");
}

bool is_public_key_column(std::string_view column) {
    return column == "public_key_b64";
}

bool is_refused_device_key_write(DeviceKeyWrite operation, std::string_view entity_type, std::string_view entity_id,
                                 std::string_view sender_device_id) {
    // Either spelling of the entity is recognized; changes to other entities are not refused here.
    if (entity_type != "org_device_keys" && entity_type != "org_device_key") return false;
    switch (operation) {
        case DeviceKeyWrite::Write:
            // A sender may write just the row whose id equals its own device id: device `A` may
            // write row `A` but not row `B`.
            return entity_id != sender_device_id;
        case DeviceKeyWrite::Restore:
            // Refused even for the sender's own row.
            return true;
        case DeviceKeyWrite::Delete:
            return false;
    }
    return false;
}

// A row that does not exist yields no result and so counts as not matching, the same as one that
// fails the predicate.
bool row_matches_predicate(Connection& conn, const SyncTable& entry, std::string_view row_id) {
    if (!entry.predicate) return true;
    try {
        // Both the table and the predicate are fixed texts of the registry.
        std::string sql = std::string("SELECT 1 FROM ") + quote_identifier(entry.table) + " WHERE id = ? AND (" +
                          entry.predicate + ")";
        // The parentheses around the predicate keep an OR inside it from bypassing the id test.
        // The row id comes from the caller, so it is bound instead of being written into the text.
        Statement st = conn.prepare(sql);
        st.bind(1, row_id);
        return st.step();
    } catch (const DbError& e) {
        throw std::runtime_error("Failed to check whether " + std::string(entry.table) + " " + std::string(row_id) +
                                 " is shareable: " + e.what());
    }
}

// Judges by the predicate alone: an unregistered name, or an entry without a predicate, gives
// false, so false does not mean that the table is synchronized. Where there is a predicate, a row
// already gone from the table is withheld, because it cannot match.
bool is_row_withheld(Connection& conn, std::string_view name, std::string_view row_id) {
    const SyncTable* t = sync_table_by_entity(name);
    if (!t) t = sync_table_by_name(name);
    if (!t || !t->predicate) return false;
    try {
        return !row_matches_predicate(conn, *t, row_id);
    } catch (const std::exception& e) {
        core::log_error("[LocalSync] row predicate check failed for {} {}; treating as not shareable: {}", t->table,
                        row_id, e.what());
        return true;
    }
}

}  // namespace talvenora::db
