/*
 * Builds the built-in record templates in code and inserts those a database lacks. Small builders
 * make one JSON definition per field, entry() packs them into compact text with the template's id,
 * name key, specialty and sort order, and build_list() puts the entries in a fixed sequence. The
 * list is built on first use and shared from then on. ensure_default_templates() walks it and
 * leaves the decision whether a row is new to the database.
 */
#include "records/default_templates.hpp"

#include "db/sqlite.hpp"

namespace talvenora::records {

using core::Json;

// Members are inserted in ascending order of their names (key, label, max,
// min, type, unit) so that the compact text is the same on every computer.
namespace {

// Covers the members shared by text, textarea, date and number fields. The label is a key derived
// from the field's own: "temp" gives "recordField.temp".
Json field(const std::string& key, const char* type) {
    Json j = Json::object();
    j["key"] = key;
    j["label"] = "recordField." + key;
    j["type"] = type;
    return j;
}

}  // namespace

// The unit is added after field() has set key, label and type, which keeps the members in name
// order. It is written even when the given unit is empty, so a number field has the same four
// members whatever its unit.
Json record_field_number(const std::string& key, const std::string& unit) {
    Json j = field(key, "number");
    j["unit"] = unit;
    return j;
}

Json record_field_text(const std::string& key) {
    return field(key, "text");
}
Json record_field_textarea(const std::string& key) {
    return field(key, "textarea");
}
Json record_field_date(const std::string& key) {
    return field(key, "date");
}

// Built without field(), because max and min must come before type in the text and field() would
// already have placed type. The scale runs from 0 to 10.
Json record_field_pain_scale() {
    Json j = Json::object();
    j["key"] = "pain";
    j["label"] = "recordField.pain";
    j["max"] = 10;
    j["min"] = 0;
    j["type"] = "scale";
    return j;
}

namespace {

// Short forms of the public builders, to keep the table in build_list() readable. They add no
// behaviour, so a change to a field's shape belongs in the record_field functions.
Json num(const char* key, const char* unit) {
    return record_field_number(key, unit);
}
Json text(const char* key) {
    return record_field_text(key);
}
Json area(const char* key) {
    return record_field_textarea(key);
}
Json date(const char* key) {
    return record_field_date(key);
}
Json pain() {
    return record_field_pain_scale();
}

// The braces below fill BuiltInTemplate by position, so their order must follow the struct's
// members: id, name, specialty, sort_order, fields. The name becomes a key as well: short name
// "vitals" gives "recordTemplate.vitals". The definitions keep the order in which they are listed.
BuiltInTemplate entry(const char* id, const char* short_name, std::optional<std::string> specialty, int sort_order,
                      std::initializer_list<Json> defs) {
    Json fields = Json::array();
    for (const auto& d : defs) fields.push_back(d);
    return BuiltInTemplate{id, std::string("recordTemplate.") + short_name, std::move(specialty), sort_order,
                           core::dump_compact(fields)};
}

// Reordering the fields of an entry changes its stored text, and a new entry needs an id not used
// by another, since a repeated id would be dropped by the insert without an error.
std::vector<BuiltInTemplate> build_list() {
    // Holds no value: the templates given this are tied to no specialty.
    const std::optional<std::string> all;
    // A template carries one specialty at most, so psychiatry and psychology get the same fields
    // through two entries with ids of their own.
    const auto mental = [](const char* id, const char* specialty) {
        return entry(id, "mental", specialty, 10,
                     {num("phq9", ""), num("gad7", ""), text("mood"), area("notes"), area("plan")});
    };
    // Entries without a specialty use sort orders 0 to 2 and those with one start at 10, so an
    // ascending sort puts the general ones first. Refraction has 11 because it shares
    // ophthalmology with another entry at 10. Editing an entry here does not reach a database that
    // already holds its id, as the insert then skips it.
    return {
        entry("sys-vitals", "vitals", all, 0,
              {num("temp", "C"), num("hr", "bpm"), num("rr", "/min"), text("bp"), num("spo2", "%"), num("weight", "kg"),
               num("height", "cm")}),
        entry("sys-soap", "soap", all, 1, {area("subjective"), area("objective"), area("assessment"), area("plan")}),
        entry("sys-progress", "progress", all, 2, {area("note")}),
        entry(
            "sys-general", "general", "general", 10,
            {area("chiefComplaint"), text("bp"), num("hr", "bpm"), num("temp", "C"), text("diagnosis"), area("plan")}),
        entry("sys-peds", "peds", "pediatrics", 10,
              {num("weight", "kg"), num("height", "cm"), num("headCircumference", "cm"), area("milestones"),
               area("immunizations"), area("notes")}),
        entry("sys-cardio", "cardio", "cardiology", 10,
              {text("bp"), num("hr", "bpm"), area("ecgFindings"), num("ejectionFraction", "%"), area("notes")}),
        entry("sys-prenatal", "prenatal", "gynecology", 10,
              {date("lmp"), date("edd"), num("gestationalAge", "wk"), num("fundalHeight", "cm"),
               num("fetalHeartRate", "bpm"), num("weight", "kg"), text("bp"), area("notes")}),
        mental("sys-mental-psychiatry", "psychiatry"),
        mental("sys-mental-psychology", "psychology"),
        entry("sys-physio", "physio", "physiotherapy", 10,
              {text("region"), text("rom"), pain(), area("exercises"), area("progress")}),
        entry("sys-nutrition", "nutrition", "nutrition", 10,
              {num("weight", "kg"), num("height", "cm"), num("waist", "cm"), num("bodyFat", "%"), area("dietPlan"),
               area("notes")}),
        entry("sys-oncology", "oncology", "oncology", 10,
              {text("diagnosis"), text("tnmStage"), text("treatmentLine"), text("regimen"), num("cycle", ""),
               area("markers"), area("notes")}),
        entry("sys-derm", "derm", "dermatology", 10,
              {text("lesionLocation"), area("lesionDescription"), text("diagnosis"), area("plan")}),
        entry("sys-endo", "endo", "endocrinology", 10,
              {num("glucose", "mg/dL"), num("hba1c", "%"), num("tsh", ""), num("weight", "kg"), area("plan")}),
        entry("sys-gastro", "gastro", "gastroenterology", 10,
              {area("chiefComplaint"), area("endoscopyFindings"), text("diagnosis"), area("plan")}),
        entry("sys-surgery", "surgery", "generalSurgery", 10,
              {text("procedure"), area("indication"), area("findings"), text("woundStatus"), area("plan")}),
        entry("sys-geriatrics", "geriatrics", "geriatrics", 10,
              {area("functionalStatus"), num("mmse", ""), text("fallsRisk"), area("medicationReview"), area("plan")}),
        entry("sys-nephro", "nephro", "nephrology", 10,
              {num("creatinine", "mg/dL"), num("egfr", ""), num("potassium", ""), text("bp"), area("plan")}),
        entry("sys-neuro", "neuro", "neurology", 10,
              {area("chiefComplaint"), area("neuroExam"), num("gcs", ""), text("diagnosis"), area("plan")}),
        entry("sys-ophthal", "ophthal", "ophthalmology", 10,
              {text("visualAcuityRight"), text("visualAcuityLeft"), num("iop", "mmHg"), area("fundusExam"),
               area("plan")}),
        entry("sys-ortho", "ortho", "orthopedics", 10,
              {text("region"), text("rom"), pain(), area("imagingFindings"), area("plan")}),
        entry("sys-ent", "ent", "otolaryngology", 10,
              {text("earExam"), text("noseExam"), text("throatExam"), text("diagnosis"), area("plan")}),
        entry("sys-pulmo", "pulmo", "pulmonology", 10,
              {num("spo2", "%"), num("peakFlow", "L/min"), area("auscultation"), text("diagnosis"), area("plan")}),
        entry("sys-rheum", "rheum", "rheumatology", 10,
              {text("jointsInvolved"), text("morningStiffness"), num("esr", ""), num("crp", ""), pain(), area("plan")}),
        entry("sys-uro", "uro", "urology", 10,
              {area("chiefComplaint"), num("psa", "ng/mL"), area("urinalysis"), text("diagnosis"), area("plan")}),
        entry("sys-refraction", "refraction", "ophthalmology", 11,
              {num("sphereRight", "D"), num("cylinderRight", "D"), num("axisRight", "deg"), num("addRight", "D"),
               num("sphereLeft", "D"), num("cylinderLeft", "D"), num("axisLeft", "deg"), num("addLeft", "D"),
               num("pupillaryDistance", "mm"), area("notes")}),
        entry("sys-dental-note", "dentalNote", "dental", 10,
              {area("chiefComplaint"), text("teethInvolved"), text("procedure"), area("plan")}),
    };
}

}  // namespace

// The static is initialised once, on the first call, and C++ makes that step safe when several
// threads arrive together. Callers get a reference to the shared list, not a copy.
const std::vector<BuiltInTemplate>& built_in_templates() {
    static const std::vector<BuiltInTemplate> list = build_list();
    return list;
}

// Can be run again at any time: present ids are skipped, so a run after a failure adds what is
// still absent. If the fifth insert throws, the first four stay, and the next run passes over them
// and goes on with the fifth.
void ensure_default_templates(db::Pool& pool) {
    for (const auto& t : built_in_templates()) {
        // Taken anew for each entry, with no transaction opened around the loop, so one entry's
        // insert does not depend on the next.
        auto conn = pool.acquire();
        // The parameters follow the column list, not the struct: specialty is bound before name.
        // The description is stored empty and both flags as 1. OR IGNORE also skips a row that
        // breaks a NOT NULL, CHECK or other uniqueness constraint, and does so without an error.
        conn->prepare(
                "INSERT OR IGNORE INTO record_templates (id, specialty, name, description, fields, is_system, "
                "is_active, sort_order) VALUES (?, ?, ?, '', ?, 1, 1, ?)")
            .bind(1, t.id)
            .bind(2, t.specialty)
            .bind(3, t.name)
            .bind(4, t.fields)
            .bind(5, t.sort_order)
            .run();
    }
}

}  // namespace talvenora::records
