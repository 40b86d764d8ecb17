/*
 * Checks the open SQLite database against two fixed lists of names and reports what is absent, and
 * also counts rows, runs SQLite's own integrity check and compacts the file. The health report and
 * the row counts walk the same table list and ask the schema catalogue about one name at a time.
 * The functions share no state beyond those constant lists, take their own connection from the
 * pool and can be called in any order. They differ in how they treat failure: the health report
 * turns errors into fields of its result, while the others let most of them reach the caller.
 */
#include "db/health.hpp"

namespace talvenora::db {

namespace {

// Expected tables, in the order in which reports name them. A table added to the schema has to be
// added here too, or its absence goes unnoticed; a name left here after its table is dropped makes
// the health report unhealthy for good. Virtual tables such as chat_messages_fts belong here as
// well, because SQLite catalogues them with type 'table'.
const std::vector<std::string> kTables = {
    "patients",
    "appointments",
    "records",
    "prescription_templates",
    "prescription_template_items",
    "treatment_plan_templates",
    "treatment_template_milestones",
    "treatment_template_materials",
    "appointment_treatment_plans",
    "appointment_prescriptions",
    "patient_followups",
    "patient_recare",
    "inventory_categories",
    "inventory_items",
    "inventory_transactions",
    "inventory_locations",
    "inventory_lots",
    "inventory_stock",
    "service_categories",
    "services",
    "service_materials",
    "appointment_services",
    "appointment_materials_planned",
    "appointment_material_sources",
    "appointment_materials_used",
    "purchase_orders",
    "po_receipt_baselines",
    "visit_completions",
    "visit_completion_lines",
    "invoices",
    "invoice_items",
    "payments",
    "legacy_invoice_rows",
    "staff",
    "users",
    "sessions",
    "roles",
    "audit_log",
    "member_specialties",
    "dental_conditions",
    "dental_images",
    "dental_procedures",
    "dental_treatment_items",
    "perio_exams",
    "perio_measurements",
    "lab_cases",
    "record_templates",
    "operatories",
    "chat_rooms",
    "chat_room_members",
    "chat_messages",
    "chat_messages_fts",
    "chat_message_reactions",
    "chat_read_state",
    "chat_outbox",
    "chat_delivery_queue",
    "chat_room_key_queue",
    "org_device_keys",
    "calendar_sync_links",
    "branding",
    "settings",
    "documents",
    "notifications",
    "backup_settings",
    "org_member_mirror",
    "practice_profile",
    "sync_changelog",
    "field_timestamps",
    "sync_invitations",
    "local_sync_peers",
    "sync_stuck_changes",
    "sync_undelivered_report",
    "sync_field_capture",
};

// Expected indexes, kept in step with the schema by the same rule as the tables. The check is by
// name alone, so an index that keeps its name but covers other columns still counts as present.
const std::vector<std::string> kIndexes = {
    "idx_records_patient",
    "idx_records_type",
    "idx_records_appointment",
    "idx_appointments_patient",
    "idx_appointments_date",
    "idx_appointments_status",
    "idx_appointments_staff",
    "idx_appointments_assignment",
    "idx_appointments_date_status",
    "idx_appointments_patient_status",
    "idx_inventory_category",
    "idx_inventory_sku",
    "idx_inventory_active",
    "idx_inventory_items_locked_by",
    "idx_inventory_locations_parent",
    "idx_inventory_lots_expiry",
    "idx_inventory_lots_item",
    "idx_inventory_stock_item",
    "idx_inventory_stock_location",
    "idx_inv_trans_item",
    "idx_inv_trans_type",
    "idx_inv_trans_date",
    "idx_inv_trans_item_created",
    "idx_inv_trans_lot",
    "idx_inv_trans_reference",
    "idx_inv_trans_ref_completion",
    "idx_apt_materials_used_completion",
    "idx_visit_completions_apt",
    "idx_visit_completion_lines_apt",
    "idx_service_categories_active",
    "idx_services_active",
    "idx_services_category",
    "idx_services_locked_by",
    "idx_service_materials_service",
    "idx_service_materials_item",
    "idx_appointment_services_appointment",
    "idx_appointment_services_service",
    "idx_appointment_services_order",
    "idx_apt_materials_planned_apt",
    "idx_apt_materials_planned_item",
    "idx_apt_materials_used_apt",
    "idx_apt_materials_used_item",
    "idx_apt_material_sources_apt",
    "idx_apt_material_sources_planned",
    "idx_apt_material_sources_source",
    "idx_purchase_orders_status",
    "idx_invoices_patient",
    "idx_invoices_status",
    "idx_invoices_date",
    "idx_invoices_number",
    "idx_invoices_appointment",
    "idx_invoice_items_invoice",
    "idx_invoice_items_reference",
    "idx_payments_invoice",
    "idx_payments_date",
    "idx_payments_idempotency",
    "idx_staff_role",
    "idx_staff_active",
    "idx_documents_patient",
    "idx_documents_record",
    "idx_documents_category",
    "idx_users_username",
    "idx_users_email",
    "idx_users_staff",
    "idx_sessions_user",
    "idx_sessions_token",
    "idx_sessions_expires",
    "idx_roles_name",
    "idx_roles_active",
    "idx_pt_active",
    "idx_pt_name",
    "idx_pti_template",
    "idx_pti_item",
    "idx_tpt_active",
    "idx_tpt_name",
    "idx_ttm_template",
    "idx_ttmat_template",
    "idx_ttmat_item",
    "idx_atp_appt",
    "idx_atp_template",
    "idx_ap_appt",
    "idx_ap_template",
    "idx_pf_patient",
    "idx_pf_due",
    "idx_pf_assigned",
    "idx_pf_completed",
    "idx_recare_patient",
    "idx_record_templates_specialty",
    "idx_dental_conditions_patient",
    "idx_dental_images_patient",
    "idx_dental_treatment_items_patient",
    "idx_perio_exams_patient",
    "idx_perio_meas_exam",
    "idx_lab_cases_patient",
    "idx_chat_members_room",
    "idx_chat_members_user",
    "idx_chat_messages_room_sent",
    "idx_chat_reactions_message",
    "idx_chat_read_state_user",
    "idx_chat_outbox_message",
    "idx_chat_delivery_queue_target",
    "idx_chat_room_key_queue_target",
    "idx_chat_room_key_queue_natural",
    "idx_org_device_keys_user",
    "idx_cal_links_appointment",
    "idx_cal_links_status",
    "idx_audit_log_user",
    "idx_audit_log_action",
    "idx_audit_log_entity",
    "idx_audit_log_date",
    "idx_notifications_user",
    "idx_notifications_unread",
    "idx_notifications_type",
    "idx_notifications_entity",
    "idx_notifications_created",
    "idx_settings_scope",
    "idx_org_member_mirror_status",
    "idx_sync_changelog_pending",
    "idx_sync_changelog_entity",
    "idx_field_ts_device",
    "idx_sync_inv_code",
    "idx_sync_inv_expires",
    "idx_sync_invitations_used_by_device",
    "idx_local_peers_org",
};

// Looks one object up in SQLite's catalogue. The type is joined into the SQL text, so callers pass
// a literal ("table" or "index"); the name is bound as a parameter. The comparison is
// case-sensitive, so a table created as "Patients" would not match "patients". Errors are not
// caught here, which leaves each caller to decide what a failed lookup means.
bool exists(Connection& conn, const char* type, const std::string& name) {
    Statement st = conn.prepare(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='") + type + "' AND name=?");
    st.bind(1, name);
    // COUNT(*) without GROUP BY yields exactly one row even when nothing matches, so the result of
    // step() need not be tested before column 0 is read.
    st.step();
    return st.int64(0) >= 1;
}

}  // namespace

// Runs the table checks, then the index checks, then the size query on one connection.
// total_tables and total_indexes are the lengths of the expected lists, not the number of objects
// found in the database.
core::Json get_database_health(Pool& pool) {
    auto conn = pool.acquire();
    core::Json missing_tables = core::Json::array();
    for (const auto& t : kTables) {
        try {
            if (!exists(*conn, "table", t)) missing_tables.push_back(t);
        } catch (const std::exception& e) {
            // The first failed table check ends the report. Names collected so far are dropped, so
            // both missing lists are empty although is_healthy is false; a caller has to read
            // error_message to tell this case from absent tables. The indexes and the size are not
            // looked at.
            core::Json out = core::Json::object();
            out["is_healthy"] = false;
            out["total_tables"] = kTables.size();
            out["missing_tables"] = core::Json::array();
            out["total_indexes"] = kIndexes.size();
            out["missing_indexes"] = core::Json::array();
            out["database_size_kb"] = nullptr;
            out["error_message"] = "Failed to check table " + t + ": " + e.what();
            return out;
        }
    }
    core::Json missing_indexes = core::Json::array();
    for (const auto& i : kIndexes) {
        // Stays false when the lookup throws, which is how a failed check ends up in the missing
        // list. Unlike a failed table check, it does not stop the loop.
        bool present = false;
        try {
            present = exists(*conn, "index", i);
        } catch (const std::exception&) {
            // An index that cannot be checked is listed as missing.
        }
        if (!present) missing_indexes.push_back(i);
    }
    core::Json size_kb = nullptr;
    try {
        const auto pages = static_cast<std::int32_t>(conn->query_int("PRAGMA page_count"));
        const auto page_size = static_cast<std::int32_t>(conn->query_int("PRAGMA page_size"));
        // Widened to 64 bits before multiplying, since the product can exceed 32 bits: 1,000,000
        // pages of 4096 bytes are 4,096,000,000 bytes, reported as 4,000,000. The division drops
        // any part of a kilobyte.
        size_kb = static_cast<std::int64_t>(pages) * static_cast<std::int64_t>(page_size) / 1024;
    } catch (const std::exception&) {
        // The size is reported as unknown.
    }
    // The size plays no part in the verdict, so a database whose size could not be read can still
    // be healthy.
    const bool healthy = missing_tables.empty() && missing_indexes.empty();
    core::Json out = core::Json::object();
    out["is_healthy"] = healthy;
    out["total_tables"] = kTables.size();
    out["missing_tables"] = missing_tables;
    out["total_indexes"] = kIndexes.size();
    out["missing_indexes"] = missing_indexes;
    out["database_size_kb"] = size_kb;
    // Null for a healthy database, otherwise both counts even if one is zero, for example "2
    // missing tables, 0 missing indexes".
    out["error_message"] = healthy ? core::Json(nullptr)
                                   : core::Json(std::to_string(missing_tables.size()) + " missing tables, " +
                                                std::to_string(missing_indexes.size()) + " missing indexes");
    return out;
}

core::Json get_table_statistics(Pool& pool) {
    auto conn = pool.acquire();
    core::Json out = core::Json::array();
    for (const auto& t : kTables) {
        // Absent tables are left out instead of being listed with a count of 0. This lookup stands
        // outside the try block, so its failure ends the whole call, whereas a failed count costs
        // one table its number.
        if (!exists(*conn, "table", t)) continue;
        std::int32_t count = -1;
        try {
            // The name comes from the fixed list above.
            count = static_cast<std::int32_t>(conn->query_int("SELECT COUNT(*) FROM " + t));
        } catch (const std::exception&) {
            // The count stays -1, which reads as unknown.
        }
        out.push_back(core::Json{{"name", t}, {"row_count", count}});
    }
    return out;
}

// Reads one row only. SQLite reports several problems as several rows, so a text other than "ok"
// is the first finding and not the full list.
std::string run_integrity_check(Pool& pool) {
    // A check of a large file is let run to its end.
    UnboundedReads unbounded;
    auto conn = pool.acquire();
    Statement st = conn->prepare("PRAGMA integrity_check");
    // No row at all gives an empty string, which a caller must not take for "ok".
    if (!st.step()) return "";
    return st.text(0);
}

void vacuum_database(Pool& pool) {
    UnboundedReads unbounded;
    auto conn = pool.acquire();
    // SQLite refuses VACUUM inside an open transaction, so it is executed on its own, on a
    // connection taken just for it.
    conn->execute("VACUUM");
}

}  // namespace talvenora::db
