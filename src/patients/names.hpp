#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace talvenora::db {
class Pool;
}

namespace talvenora::patients {

struct PatientName {
    std::string id;
    std::string first_name;
    std::string last_name;
};

// The names of the live patients (archived ones excepted) among `ids`, in the
// order of `ids`; unknown, archived and repeated ids are left out. A page that
// prints names of the rows it shows asks for those names only, not for every
// patient of the practice.
std::vector<PatientName> get_patient_names(db::Pool& pool, const std::vector<std::string>& ids);

core::Json to_json(const PatientName& name);

// How many live patients the practice has (active or not, archived ones
// excepted): the count get_all_patients would list, without the rows. With
// `at_most`, counting stops there, so that a question of "any at all?" reads
// one row instead of the whole practice; a negative bound counts them all.
std::int64_t count_patients(db::Pool& pool, std::optional<std::int64_t> at_most = std::nullopt);

}  // namespace talvenora::patients
