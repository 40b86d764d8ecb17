// Periodontal exams and their per-site measurements.
//
// Nothing here checks tooth numbers, site names or value ranges: the store
// keeps what it is given. Exam dates of one patient strictly increase, and a
// site of an exam holds one live measurement, however many computers or
// threads save it at once.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::dental {

struct PerioExam {
    std::string id;
    std::string patient_id;
    std::optional<std::string> appointment_id;
    std::string exam_date;  // UTC "YYYY-MM-DD HH:MM:SS.mmm"
    std::optional<std::string> examiner_staff_id;
    std::optional<std::string> note;
};
core::Json to_json(const PerioExam& e);

struct PerioMeasurement {
    std::string id;  // "pm-<exam id>-<tooth>-<site>"
    std::string perio_exam_id;
    std::int64_t tooth_fdi = 0;
    std::string site;
    std::optional<std::int64_t> pocket_depth_mm;
    std::optional<std::int64_t> recession_mm;
    std::optional<std::int64_t> bleeding;
    std::optional<std::int64_t> suppuration;
    std::optional<std::int64_t> mobility;
    std::optional<std::int64_t> furcation;
};
core::Json to_json(const PerioMeasurement& m);

struct SetPerioMeasurementInput {
    std::string perio_exam_id;
    std::int64_t tooth_fdi = 0;
    std::string site;
    std::optional<std::int64_t> pocket_depth_mm;
    std::optional<std::int64_t> recession_mm;
    std::optional<std::int64_t> bleeding;
    std::optional<std::int64_t> suppuration;
    std::optional<std::int64_t> mobility;
    std::optional<std::int64_t> furcation;
};
SetPerioMeasurementInput decode_set_perio_measurement_input(const core::Json& v);

// The exam date after `latest` (the patient's greatest stored exam date,
// deleted ones included): `now` unless latest is not before it as text; then
// latest + 1 ms when latest reads as an exam date, else `now`.
std::string next_exam_date(const std::optional<std::string>& latest, const std::string& now);

PerioExam create_perio_exam(db::Pool& pool, const std::string& patient_id,
                            const std::optional<std::string>& appointment_id,
                            const std::optional<std::string>& examiner_staff_id,
                            const std::optional<std::string>& note);
// Live exams, newest exam date first.
std::vector<PerioExam> get_perio_exams(db::Pool& pool, const std::string& patient_id);
void delete_perio_exam(db::Pool& pool, const std::string& id);
// Replaces all six values of the site's live measurement (a value left out
// becomes NULL) or creates it. Throws the no-row error for an exam that does
// not exist or is deleted.
PerioMeasurement set_perio_measurement(db::Pool& pool, const SetPerioMeasurementInput& input);
// Live measurements of a live exam by tooth, then MB B DB ML L DL, then other sites.
std::vector<PerioMeasurement> get_perio_measurements(db::Pool& pool, const std::string& exam_id);

}  // namespace talvenora::dental
