/*
 * Keeps the room rows and the room reference stored on appointments. Reads take a pooled
 * connection and run one SELECT, while writes go through a db::WriteScope and end in its commit,
 * so an exception on the way skips that commit. Removal sets the is_deleted flag instead of
 * dropping the row; list_operatories and set_appointment_operatory filter on that flag. JSON input
 * is turned into a struct by decode_upsert_operatory_input, and to_json turns a room back into
 * JSON.
 */
#include "scheduling/operatories.hpp"

#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/write_path.hpp"

namespace talvenora::scheduling {

using core::Json;

namespace {

// Reads by position, so a query passed here must select id, name, is_active, sort_order in that
// order. A null in one of the four raises an error naming the column instead of passing as an
// empty text or zero.
Operatory read_operatory(const db::Statement& st) {
    for (int c = 0; c < 4; ++c) {
        if (st.is_null(c)) {
            throw db::DbError("error occurred while decoding column \"" + st.column_name(c) +
                              "\": unexpected null; try decoding as an `Option`");
        }
    }
    return {st.text(0), st.text(1), st.int64(2), st.int64(3)};
}

}  // namespace

Json to_json(const Operatory& o) {
    Json j = Json::object();
    j["id"] = o.id;
    j["name"] = o.name;
    j["is_active"] = o.is_active;
    j["sort_order"] = o.sort_order;
    return j;
}

// The array form is rewritten as an object so that both forms pass the same field checks: [null,
// "Room 1", true, 3] becomes id null, name "Room 1", is_active true, sort_order 3. The order of
// kNames therefore fixes the meaning of each array position.
UpsertOperatoryInput decode_upsert_operatory_input(const Json& value) {
    static const char* const kNames[] = {"id", "name", "is_active", "sort_order"};
    Json object = value;
    if (value.is_array()) {
        if (value.size() != 4) {
            throw core::DecodeError("invalid length " + std::to_string(value.size()) +
                                    ", expected struct UpsertOperatoryInput with 4 elements");
        }
        object = Json::object();
        for (std::size_t i = 0; i < 4; ++i) object[kNames[i]] = value[i];
    }
    core::Fields f(object);
    return {f.optional<std::string>("id"), f.required<std::string>("name"), f.optional<bool>("is_active"),
            f.optional<std::int64_t>("sort_order")};
}

std::vector<Operatory> list_operatories(db::Pool& pool) {
    auto conn = pool.acquire();
    auto st = conn->prepare(
        "SELECT id, name, is_active, sort_order FROM operatories WHERE is_deleted = 0 ORDER BY sort_order, name");
    std::vector<Operatory> out;
    while (st.step()) out.push_back(read_operatory(st));
    return out;
}

// Inserts under a new UUID when no id is given; an id already in the table updates that row. An
// update replaces the optional values too, so leaving out sort_order sets an existing room's order
// back to 0.
Operatory upsert_operatory(db::Pool& pool, const UpsertOperatoryInput& input) {
    const std::string id = input.id.value_or(core::new_uuid());
    // An explicit false stores 0; true and a left-out value both store 1.
    const std::int64_t active = input.is_active && !*input.is_active ? 0 : 1;
    db::WriteScope w(pool);
    w.conn()
        .prepare(
            "INSERT INTO operatories (id, name, is_active, sort_order) VALUES (?, ?, ?, ?)\n"
            "ON CONFLICT(id) DO UPDATE SET name = excluded.name, is_active = excluded.is_active, sort_order = "
            "excluded.sort_order, updated_at = datetime('now')")
        .bind(1, id)
        .bind(2, input.name)
        .bind(3, active)
        .bind(4, input.sort_order.value_or(0))
        .run();
    // Reads the row back inside the same write scope, so the recorded change and the returned room
    // carry what the table holds.
    auto st = w.conn().prepare("SELECT id, name, is_active, sort_order FROM operatories WHERE id = ?");
    st.bind(1, id);
    if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
    Operatory o = read_operatory(st);
    w.record_update("operatories", id,
                    Json{{"id", o.id}, {"is_active", o.is_active}, {"name", o.name}, {"sort_order", o.sort_order}});
    w.commit();
    return o;
}

void delete_operatory(db::Pool& pool, const std::string& id) {
    const std::string now = core::rfc3339_now();
    bool removed = false;
    {
        db::WriteScope w(pool);
        db::Connection& conn = w.conn();
        // The ids must be collected before the UPDATE below sets operatory_id to NULL, because
        // afterwards nothing links these appointments to the room.
        std::vector<std::string> appointments;
        {
            auto st = conn.prepare("SELECT id FROM appointments WHERE operatory_id = ?");
            st.bind(1, id);
            while (st.step()) appointments.push_back(st.text(0));
        }
        conn.prepare("UPDATE appointments SET operatory_id = NULL, updated_at = ? WHERE operatory_id = ?")
            .bind(1, now)
            .bind(2, id)
            .run();
        // COALESCE counts a null sync_version as 0, so such a row moves to 1.
        auto del = conn.prepare(
            "UPDATE operatories SET is_deleted = 1, sync_version = COALESCE(sync_version, 0) + 1, "
            "last_modified_device = ?, updated_at = ? WHERE id = ?");
        del.bind(1, w.device_id()).bind(2, now).bind(3, id);
        removed = del.run() > 0;
        // Each cleared appointment is recorded on its own, before the commit that covers the row
        // changes.
        for (const auto& appointment : appointments) {
            w.record_update("appointments", appointment, Json{{"operatory_id", nullptr}});
            w.log_change("appointments", appointment, "update");
        }
        w.commit();
    }
    // The audit trail records removals that happened, not requests that
    // named no room.
    if (!removed) return;
    // Runs after the write scope has closed, on a connection of its own. The removal is already
    // committed by then, so a failed audit write is logged and not thrown to the caller.
    try {
        auto conn = pool.acquire();
        db::audit_row_delete(*conn, "operatories", id);
    } catch (const std::exception& e) {
        core::log_error("[audit_log] delete of operatory {} not recorded: {}", id, e.what());
    }
}

// An unknown appointment and an appointment without a room both give nullopt, so a caller cannot
// tell them apart.
std::optional<std::string> get_appointment_operatory(db::Pool& pool, const std::string& appointment_id) {
    auto conn = pool.acquire();
    auto st = conn->prepare("SELECT operatory_id FROM appointments WHERE id = ?");
    st.bind(1, appointment_id);
    if (!st.step()) return std::nullopt;
    return st.optional_text(0);
}

void set_appointment_operatory(db::Pool& pool, const std::string& appointment_id,
                               const std::optional<std::string>& operatory_id) {
    db::WriteScope w(pool);
    // Without a room id the check is skipped and the update below clears the appointment's room.
    if (operatory_id) {
        auto st = w.conn().prepare("SELECT 1 FROM operatories WHERE id = ? AND is_deleted = 0");
        st.bind(1, *operatory_id);
        if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
    }
    w.conn()
        .prepare("UPDATE appointments SET operatory_id = ?, updated_at = datetime('now') WHERE id = ?")
        .bind(1, operatory_id)
        .bind(2, appointment_id)
        .run();
    w.record_update("appointments", appointment_id,
                    Json{{"operatory_id", operatory_id ? Json(*operatory_id) : Json(nullptr)}});
    w.commit();
}

}  // namespace talvenora::scheduling
