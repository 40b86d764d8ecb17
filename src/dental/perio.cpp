/*
 * Keeps periodontal exams and the measurements taken at their sites. Creating an exam or saving a
 * measurement opens a WriteScope, runs its checks and its write, records the change and commits
 * last, returning the row as read back from the database. The listing routines use a plain pooled
 * connection and build their results with the same selects and row readers as those read-backs.
 * Measurements depend on their exam being live: both saving and listing test it, so a deleted exam
 * takes its measurements out of view without their rows being touched here.
 */
#include "dental/perio.hpp"

#include "access/rows.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/write_path.hpp"
#include "dental/common.hpp"

namespace talvenora::dental {

using core::Json;

namespace {

// Ends without a condition so that each caller appends its own WHERE. read_exam fetches columns by
// name, so a column it reads must stay in this list.
const char* const kExamSelect =
    "SELECT id, patient_id, appointment_id, exam_date, examiner_staff_id, note FROM perio_exams ";
const char* const kMeasurementSelect =
    "SELECT id, perio_exam_id, tooth_fdi, site, pocket_depth_mm, recession_mm, bleeding, suppuration, mobility, "
    "furcation FROM perio_measurements ";

// Expects a statement already stepped onto a row. The result owns its strings and outlives the
// statement.
PerioExam read_exam(const db::Statement& row) {
    access::RowReader r(row);
    PerioExam e;
    e.id = r.text("id");
    e.patient_id = r.text("patient_id");
    e.appointment_id = r.optional_text("appointment_id");
    e.exam_date = r.text("exam_date");
    e.examiner_staff_id = r.optional_text("examiner_staff_id");
    e.note = r.optional_text("note");
    return e;
}

PerioMeasurement read_measurement(const db::Statement& row) {
    access::RowReader r(row);
    PerioMeasurement m;
    m.id = r.text("id");
    m.perio_exam_id = r.text("perio_exam_id");
    // A NULL tooth number becomes 0, the struct's default, while the six measured values below
    // keep NULL apart from 0.
    m.tooth_fdi = r.optional_int64("tooth_fdi").value_or(0);
    m.site = r.text("site");
    m.pocket_depth_mm = r.optional_int64("pocket_depth_mm");
    m.recession_mm = r.optional_int64("recession_mm");
    m.bleeding = r.optional_int64("bleeding");
    m.suppuration = r.optional_int64("suppuration");
    m.mobility = r.optional_int64("mobility");
    m.furcation = r.optional_int64("furcation");
    return m;
}

// Binds the id as the single parameter, so the SQL passed in must have exactly one placeholder.
// The row is read while the statement is still alive, and `read` must therefore return a value
// that does not point into it.
template <class T, class Read>
T read_one(db::Connection& conn, const std::string& sql, const std::string& id, Read read) {
    auto st = conn.prepare(sql);
    st.bind(1, id);
    if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
    return read(st);
}

}  // namespace

// Every key is set even when its value is none, so readers can count on the full set of keys.
Json to_json(const PerioExam& e) {
    Json j = Json::object();
    j["id"] = e.id;
    j["patient_id"] = e.patient_id;
    j["appointment_id"] = opt_json(e.appointment_id);
    j["exam_date"] = e.exam_date;
    j["examiner_staff_id"] = opt_json(e.examiner_staff_id);
    j["note"] = opt_json(e.note);
    return j;
}

// Besides being the answer to callers, this object is what set_perio_measurement puts in the
// change record, so a changed key here changes the recorded data too.
Json to_json(const PerioMeasurement& m) {
    Json j = Json::object();
    j["id"] = m.id;
    j["perio_exam_id"] = m.perio_exam_id;
    j["tooth_fdi"] = m.tooth_fdi;
    j["site"] = m.site;
    j["pocket_depth_mm"] = opt_json(m.pocket_depth_mm);
    j["recession_mm"] = opt_json(m.recession_mm);
    j["bleeding"] = opt_json(m.bleeding);
    j["suppuration"] = opt_json(m.suppuration);
    j["mobility"] = opt_json(m.mobility);
    j["furcation"] = opt_json(m.furcation);
    return j;
}

// The three fields that identify a measurement are required. The six values are optional, and one
// left out arrives as none, which clears the stored value when the site already has a measurement.
SetPerioMeasurementInput decode_set_perio_measurement_input(const Json& v) {
    core::Fields f(v);
    SetPerioMeasurementInput in;
    in.perio_exam_id = f.required<std::string>("perio_exam_id");
    in.tooth_fdi = f.required<std::int64_t>("tooth_fdi");
    in.site = f.required<std::string>("site");
    in.pocket_depth_mm = f.optional<std::int64_t>("pocket_depth_mm");
    in.recession_mm = f.optional<std::int64_t>("recession_mm");
    in.bleeding = f.optional<std::int64_t>("bleeding");
    in.suppuration = f.optional<std::int64_t>("suppuration");
    in.mobility = f.optional<std::int64_t>("mobility");
    in.furcation = f.optional<std::int64_t>("furcation");
    return in;
}

// Comparing as text gives time order because the format has fixed width and runs from year down to
// milliseconds. If latest ends in 10:00:00.250 and now, on the same day, in 10:00:00.248, the
// result ends in 10:00:00.251; equal times also move on by 1 ms.
std::string next_exam_date(const std::optional<std::string>& latest, const std::string& now) {
    if (!latest || *latest < now) return now;
    core::TimePoint t;
    // A latest that cannot be parsed leaves no time to add a millisecond to, so now is used
    // unchanged.
    if (!parse_millis_text(*latest, t)) return now;
    return millis_text(t + std::chrono::milliseconds(1));
}

PerioExam create_perio_exam(db::Pool& pool, const std::string& patient_id,
                            const std::optional<std::string>& appointment_id,
                            const std::optional<std::string>& examiner_staff_id,
                            const std::optional<std::string>& note) {
    const std::string id = core::new_uuid();
    // The latest date is read inside the write transaction, so exams created
    // at once for one patient still get distinct, increasing dates.
    db::WriteScope w(pool);
    std::optional<std::string> latest;
    {
        // MAX yields one row even for a patient without exams, holding NULL, and latest then stays
        // none. There is no is_deleted test, so the date of a deleted exam is not handed out
        // again.
        auto st = w.conn().prepare("SELECT MAX(exam_date) FROM perio_exams WHERE patient_id = ?");
        st.bind(1, patient_id);
        if (st.step()) latest = st.optional_text(0);
    }
    // The clock is read here, after the transaction has opened and the greatest date is known, so
    // both inputs of next_exam_date belong to the same write.
    w.conn()
        .prepare(
            "INSERT INTO perio_exams (id, patient_id, appointment_id, examiner_staff_id, note, exam_date) "
            "VALUES (?, ?, ?, ?, ?, ?)")
        .bind(1, id)
        .bind(2, patient_id)
        .bind(3, appointment_id)
        .bind(4, examiner_staff_id)
        .bind(5, note)
        .bind(6, next_exam_date(latest, millis_now()))
        .run();
    w.record_update("perio_exams", id, Json{{"patient_id", patient_id}, {"note", opt_json(note)}});
    // Read back before the commit, so a failure here throws before anything is committed.
    PerioExam stored = read_one<PerioExam>(w.conn(), std::string(kExamSelect) + "WHERE id = ?", id, read_exam);
    w.commit();
    return stored;
}

// The id breaks ties between equal dates, which keeps the order stable from call to call.
std::vector<PerioExam> get_perio_exams(db::Pool& pool, const std::string& patient_id) {
    auto conn = pool.acquire();
    auto st = conn->prepare(std::string(kExamSelect) +
                            "WHERE patient_id = ? AND is_deleted = 0 ORDER BY exam_date DESC, id DESC");
    st.bind(1, patient_id);
    std::vector<PerioExam> out;
    while (st.step()) out.push_back(read_exam(st));
    return out;
}

// The row stays in the table, and its date still counts when create_perio_exam looks for the
// greatest one.
void delete_perio_exam(db::Pool& pool, const std::string& id) {
    db::WriteScope w(pool);
    w.soft_delete("perio_exams", id);
    w.commit();
}

// An update-or-insert done by hand: test the exam, look for the live row of this tooth and site,
// then overwrite it or create it.
PerioMeasurement set_perio_measurement(db::Pool& pool, const SetPerioMeasurementInput& in) {
    // The live-exam test, the lookup and the write share one transaction: two
    // saves of one site at once both succeed and leave one row.
    db::WriteScope w(pool);
    db::Connection& conn = w.conn();
    {
        auto st = conn.prepare("SELECT 1 FROM perio_exams WHERE id = ? AND is_deleted = 0");
        st.bind(1, in.perio_exam_id);
        // Without this test a save could add a measurement under a deleted exam, which
        // get_perio_measurements would then never return.
        if (!st.step()) throw db::DbError(core::refusal("QUERY_RETURNED_NO_ROWS"));
    }
    std::optional<std::string> existing;
    {
        auto st = conn.prepare(
            "SELECT id FROM perio_measurements WHERE perio_exam_id = ? AND tooth_fdi = ? AND site = ? AND "
            "is_deleted = 0");
        st.bind(1, in.perio_exam_id).bind(2, in.tooth_fdi).bind(3, in.site);
        if (st.step()) existing = st.text(0);
    }
    std::string id;
    if (existing) {
        id = *existing;
        // All six values are overwritten, so a caller who wants to change one must send the other
        // five again.
        conn.prepare(
                "UPDATE perio_measurements SET pocket_depth_mm = ?, recession_mm = ?, bleeding = ?, "
                "suppuration = ?, mobility = ?, furcation = ?, updated_at = ? WHERE id = ?")
            .bind(1, in.pocket_depth_mm)
            .bind(2, in.recession_mm)
            .bind(3, in.bleeding)
            .bind(4, in.suppuration)
            .bind(5, in.mobility)
            .bind(6, in.furcation)
            .bind(7, core::sql_datetime(core::Clock::now()))
            .bind(8, id)
            .run();
    } else {
        // The id is built from the key, not drawn at random, so a site gets the same id wherever
        // it is first saved: exam "e1", tooth 16, site "MB" gives "pm-e1-16-MB".
        id = "pm-" + in.perio_exam_id + "-" + std::to_string(in.tooth_fdi) + "-" + in.site;
        conn.prepare(
                "INSERT INTO perio_measurements (id, perio_exam_id, tooth_fdi, site, pocket_depth_mm, "
                "recession_mm, bleeding, suppuration, mobility, furcation) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .bind(1, id)
            .bind(2, in.perio_exam_id)
            .bind(3, in.tooth_fdi)
            .bind(4, in.site)
            .bind(5, in.pocket_depth_mm)
            .bind(6, in.recession_mm)
            .bind(7, in.bleeding)
            .bind(8, in.suppuration)
            .bind(9, in.mobility)
            .bind(10, in.furcation)
            .run();
    }
    // The stored row, not the input, feeds both the change record and the result, so the two
    // agree.
    PerioMeasurement stored =
        read_one<PerioMeasurement>(conn, std::string(kMeasurementSelect) + "WHERE id = ?", id, read_measurement);
    w.record_update("perio_measurements", id, to_json(stored));
    w.commit();
    return stored;
}

// An unknown or deleted exam gives an empty list here, whereas saving to it throws.
std::vector<PerioMeasurement> get_perio_measurements(db::Pool& pool, const std::string& exam_id) {
    auto conn = pool.acquire();
    // The EXISTS test is needed because a measurement's own is_deleted can still be 0 after its
    // exam is deleted. The CASE gives sites a rank: on one tooth "L", "X" and "MB" rank 5, 7 and 1
    // and come out as MB, L, X. Other sites share rank 7 and are sorted by name.
    auto st = conn->prepare(
        std::string(kMeasurementSelect) +
        "WHERE perio_exam_id = ? AND is_deleted = 0 AND EXISTS (SELECT 1 FROM perio_exams e WHERE e.id = "
        "perio_measurements.perio_exam_id AND e.is_deleted = 0) ORDER BY tooth_fdi, CASE site WHEN 'MB' THEN 1 WHEN "
        "'B' THEN 2 WHEN 'DB' THEN 3 WHEN 'ML' THEN 4 WHEN 'L' THEN 5 WHEN 'DL' THEN 6 ELSE 7 END, site");
    st.bind(1, exam_id);
    std::vector<PerioMeasurement> out;
    while (st.step()) out.push_back(read_measurement(st));
    return out;
}

}  // namespace talvenora::dental
