/*
 * Reads and writes staff rows, with rows marked deleted hidden from the public reads. Input JSON
 * is decoded into a create or update struct, and the write functions then work inside one
 * WriteScope: change the row, read it back, hand the stored values to the write path, commit.
 * Reading back through the scope's own connection matters, because the row is not yet committed
 * and the recorded values must match what the table holds. An exception before the commit leaves
 * the table as it was.
 */
#include "access/staff.hpp"

#include <cmath>

#include "access/rows.hpp"
#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/pool.hpp"
#include "db/write_path.hpp"

namespace talvenora::access {
namespace {

// The statement must stand on a row, so callers step it first. The column map is built anew for
// each row.
StaffMember read_member(const db::Statement& st) {
    RowReader r(st);
    StaffMember m;
    m.id = r.text("id");
    m.first_name = r.text("first_name");
    m.last_name = r.text("last_name");
    m.email = r.optional_text("email");
    m.phone = r.optional_text("phone");
    m.role = r.text("role");
    m.specialty = r.optional_text("specialty");
    m.license_number = r.optional_text("license_number");
    m.hire_date = r.optional_text("hire_date");
    m.hourly_rate = r.optional_real("hourly_rate");
    m.is_active = r.optional_int32("is_active");
    m.notes = r.optional_text("notes");
    m.created_at = r.text("created_at");
    m.updated_at = r.text("updated_at");
    return m;
}

// A null bind means the SQL has no placeholder; otherwise the text goes to the first one. The
// pointer is used only during the call, so the caller may pass the address of a parameter.
std::vector<StaffMember> read_members(db::Connection& conn, const char* sql, const std::string* bind = nullptr) {
    auto st = conn.prepare(sql);
    if (bind) st.bind(1, *bind);
    std::vector<StaffMember> out;
    while (st.step()) out.push_back(read_member(st));
    return out;
}

core::Json staff_opt(const std::optional<std::string>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}

template <class T>
Patch<T> read_patch(const core::Fields& f, const char* name) {
    Patch<T> p;
    // Presence is recorded apart from the value, because a null and a missing key both leave the
    // value empty and only this flag tells clearing from keeping.
    p.present = f.has(name);
    if (p.present) p.value = f.optional<T>(name);
    return p;
}

template <class T>
std::optional<T> merged(const Patch<T>& patch, const std::optional<T>& current) {
    // With a current rate of 25, an absent patch gives 25, a present null gives none, and a
    // present 30 gives 30.
    return patch.present ? patch.value : current;
}

// Takes the connection rather than the pool, so that inside a WriteScope it sees that
// transaction's uncommitted changes. Only the first row is read, which suits the lookups by id it
// is used for.
StaffMember read_one(db::Connection& conn, const char* sql, const std::string& id) {
    auto st = conn.prepare(sql);
    st.bind(1, id);
    if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
    return read_member(st);
}

// A NULL is_deleted counts as live, so the test needs both halves: in SQL, NULL = 0 is not true
// and would drop such rows.
constexpr const char* kLiveById = "SELECT * FROM staff WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)";
// Without the live filter, for reading back a row that the same transaction has just written.
constexpr const char* kById = "SELECT * FROM staff WHERE id = ?";

}  // namespace

core::Json to_json(const StaffMember& m) {
    core::Json j = core::Json::object();
    j["id"] = m.id;
    j["first_name"] = m.first_name;
    j["last_name"] = m.last_name;
    j["email"] = staff_opt(m.email);
    j["phone"] = staff_opt(m.phone);
    j["role"] = m.role;
    j["specialty"] = staff_opt(m.specialty);
    j["license_number"] = staff_opt(m.license_number);
    j["hire_date"] = staff_opt(m.hire_date);
    // JSON has no form for NaN or infinity, so a rate that is not finite goes out as null.
    j["hourly_rate"] =
        m.hourly_rate && std::isfinite(*m.hourly_rate) ? core::Json(*m.hourly_rate) : core::Json(nullptr);
    j["is_active"] = m.is_active ? core::Json(*m.is_active) : core::Json(nullptr);
    j["notes"] = staff_opt(m.notes);
    j["created_at"] = m.created_at;
    j["updated_at"] = m.updated_at;
    return j;
}

CreateStaffInput decode_create_staff(const core::Json& value) {
    // The names stand in the order that array input must follow: ten values, with notes last.
    core::Json object = record_object(value, "CreateStaffInput",
                                      {"first_name", "last_name", "email", "phone", "role", "specialty",
                                       "license_number", "hire_date", "hourly_rate", "notes"});
    core::Fields f(object);
    CreateStaffInput in;
    in.first_name = f.required<std::string>("first_name");
    in.last_name = f.required<std::string>("last_name");
    in.email = f.optional<std::string>("email");
    in.phone = f.optional<std::string>("phone");
    in.role = f.optional<std::string>("role");
    in.specialty = f.optional<std::string>("specialty");
    in.license_number = f.optional<std::string>("license_number");
    in.hire_date = f.optional<std::string>("hire_date");
    in.hourly_rate = f.optional<double>("hourly_rate");
    in.notes = f.optional<std::string>("notes");
    return in;
}

UpdateStaffInput decode_update_staff(const core::Json& value) {
    // Eleven values here, since is_active comes before notes. An array laid out for a create is
    // one short and is refused for its length.
    core::Json object = record_object(value, "UpdateStaffInput",
                                      {"first_name", "last_name", "email", "phone", "role", "specialty",
                                       "license_number", "hire_date", "hourly_rate", "is_active", "notes"});
    core::Fields f(object);
    UpdateStaffInput in;
    // Names and role are plain optionals because they can be replaced but not cleared: a null
    // reads the same as a missing key.
    in.first_name = f.optional<std::string>("first_name");
    in.last_name = f.optional<std::string>("last_name");
    in.email = read_patch<std::string>(f, "email");
    in.phone = read_patch<std::string>(f, "phone");
    in.role = f.optional<std::string>("role");
    in.specialty = read_patch<std::string>(f, "specialty");
    in.license_number = read_patch<std::string>(f, "license_number");
    in.hire_date = read_patch<std::string>(f, "hire_date");
    in.hourly_rate = read_patch<double>(f, "hourly_rate");
    // A number, not a boolean as in the user input. Other numbers are stored as given, but the
    // active lists select only 1.
    in.is_active = f.optional<int>("is_active");
    in.notes = read_patch<std::string>(f, "notes");
    return in;
}

std::vector<StaffMember> get_staff_members(db::Pool& pool) {
    auto conn = pool.acquire();
    return read_members(
        *conn, "SELECT * FROM staff WHERE (is_deleted = 0 OR is_deleted IS NULL) ORDER BY first_name, last_name");
}

std::vector<StaffMember> get_active_staff(db::Pool& pool) {
    auto conn = pool.acquire();
    // A NULL is_active fails the comparison with 1, so such a member is left out here though
    // get_staff_members returns it.
    return read_members(*conn,
                        "SELECT * FROM staff WHERE is_active = 1 AND (is_deleted = 0 OR is_deleted IS NULL) ORDER BY "
                        "first_name, last_name");
}

std::vector<StaffMember> get_staff_by_role(db::Pool& pool, const std::string& role) {
    auto conn = pool.acquire();
    return read_members(
        *conn,
        "SELECT * FROM staff WHERE role = ? AND is_active = 1 AND (is_deleted = 0 OR is_deleted IS NULL) "
        "ORDER BY first_name, last_name",
        &role);
}

StaffMember get_staff_member(db::Pool& pool, const std::string& id) {
    auto conn = pool.acquire();
    return read_one(*conn, kLiveById, id);
}

StaffMember create_staff_member(db::Pool& pool, const CreateStaffInput& in) {
    // The id is made here rather than by the database, because the read back and the write-path
    // record both need it.
    const std::string id = core::new_uuid();
    db::WriteScope w(pool);
    // is_active, created_at and updated_at are not named in the insert, so the table's own
    // defaults fill them; the read back below is how the returned member gets their values.
    w.conn()
        .prepare(
            "INSERT INTO staff (id, first_name, last_name, email, phone, role, specialty, license_number, hire_date, "
            "hourly_rate, notes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, id)
        .bind(2, in.first_name)
        .bind(3, in.last_name)
        .bind(4, in.email)
        .bind(5, in.phone)
        .bind(6, in.role.value_or("assistant"))
        .bind(7, in.specialty)
        .bind(8, in.license_number)
        .bind(9, in.hire_date)
        .bind(10, in.hourly_rate)
        .bind(11, in.notes)
        .run();
    StaffMember stored = read_one(w.conn(), kById, id);
    // A new row is recorded through record_update as well, with its full set of values rather than
    // just the inserted ones.
    w.record_update("staff", id, sorted_by_key(to_json(stored)));
    w.commit();
    return stored;
}

StaffMember update_staff_member(db::Pool& pool, const std::string& id, const UpdateStaffInput& in) {
    db::WriteScope w(pool);
    // Read inside the write transaction, because the UPDATE below rewrites every editable column
    // from this copy. Read earlier, it could overwrite another writer's change with old values. A
    // deleted or unknown id fails here, before anything is written.
    StaffMember m = read_one(w.conn(), kLiveById, id);
    // An empty text is a value and replaces the name; only an absent or null one keeps it.
    if (in.first_name) m.first_name = *in.first_name;
    if (in.last_name) m.last_name = *in.last_name;
    m.email = merged(in.email, m.email);
    m.phone = merged(in.phone, m.phone);
    if (in.role) m.role = *in.role;
    m.specialty = merged(in.specialty, m.specialty);
    m.license_number = merged(in.license_number, m.license_number);
    m.hire_date = merged(in.hire_date, m.hire_date);
    m.hourly_rate = merged(in.hourly_rate, m.hourly_rate);
    if (in.is_active) m.is_active = *in.is_active;
    m.notes = merged(in.notes, m.notes);
    // Stamped even when no field differs, so an empty update still moves updated_at and is
    // recorded.
    m.updated_at = core::rfc3339_now();
    w.conn()
        .prepare(
            "UPDATE staff SET first_name = ?, last_name = ?, email = ?, phone = ?, role = ?, specialty = ?, "
            "license_number = ?, hire_date = ?, hourly_rate = ?, is_active = ?, notes = ?, updated_at = ? WHERE id = ?")
        .bind(1, m.first_name)
        .bind(2, m.last_name)
        .bind(3, m.email)
        .bind(4, m.phone)
        .bind(5, m.role)
        .bind(6, m.specialty)
        .bind(7, m.license_number)
        .bind(8, m.hire_date)
        .bind(9, m.hourly_rate)
        .bind(10, m.is_active)
        .bind(11, m.notes)
        .bind(12, m.updated_at)
        .bind(13, id)
        .run();
    StaffMember stored = read_one(w.conn(), kById, id);
    w.record_update("staff", id, sorted_by_key(to_json(stored)));
    w.commit();
    return stored;
}

void delete_staff_member(db::Pool& pool, const std::string& id) {
    db::WriteScope w(pool);
    {
        // The inner block destroys this statement before the delete runs on the same connection.
        // The lookup has no live filter, so a row already marked deleted also goes on to
        // soft_delete.
        auto st = w.conn().prepare("SELECT 1 FROM staff WHERE id = ?");
        st.bind(1, id);
        if (!st.step()) return;  // nothing to delete; the scope rolls back its empty transaction
    }
    w.soft_delete("staff", id);
    w.commit();
}

}  // namespace talvenora::access
