/*
 * Looks up names for a list of patient ids and counts patients, treating a null is_deleted the
 * same as 0. The lookup removes empty and repeated ids, queries the rest in chunks over one
 * connection, and gathers the rows in a map. A last pass over the ids puts the names in the order
 * asked for.
 */
#include "patients/names.hpp"

#include <unordered_map>
#include <unordered_set>

#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace talvenora::patients {

namespace {

// Ids asked for in one statement; SQLite's own limit on placeholders is far
// above this, and a page never prints more names than this on one screen.
constexpr std::size_t kChunk = 500;

}  // namespace

std::vector<PatientName> get_patient_names(db::Pool& pool, const std::vector<std::string>& ids) {
    std::vector<std::string> wanted;
    std::unordered_set<std::string> seen;
    for (const auto& id : ids)
        if (!id.empty() && seen.insert(id).second) wanted.push_back(id);

    std::unordered_map<std::string, PatientName> found;
    auto conn = pool.acquire();
    // With 1200 ids this runs three statements, of 500, 500 and 200; with none it runs no
    // statement.
    for (std::size_t start = 0; start < wanted.size(); start += kChunk) {
        std::size_t end = std::min(wanted.size(), start + kChunk);
        std::string sql = "SELECT id, first_name, last_name FROM patients WHERE id IN (";
        for (std::size_t i = start; i < end; ++i) sql += i == start ? "?" : ", ?";
        sql += ") AND (is_deleted = 0 OR is_deleted IS NULL)";
        auto st = conn->prepare(sql);
        // SQLite numbers parameters from 1, and each chunk's statement starts afresh.
        int index = 1;
        for (std::size_t i = start; i < end; ++i) st.bind(index++, wanted[i]);
        while (st.step()) {
            PatientName n{st.text(0), st.text(1), st.text(2)};
            found.emplace(n.id, n);
        }
    }
    std::vector<PatientName> out;
    out.reserve(found.size());
    // IN promises no row order, so the order comes from `wanted`.
    for (const auto& id : wanted) {
        auto it = found.find(id);
        if (it != found.end()) out.push_back(it->second);
    }
    return out;
}

std::int64_t count_patients(db::Pool& pool, std::optional<std::int64_t> at_most) {
    auto conn = pool.acquire();
    auto st = conn->prepare(
        "SELECT COUNT(*) FROM (SELECT 1 FROM patients WHERE (is_deleted = 0 OR is_deleted IS NULL) LIMIT ?)");
    // SQLite reads a negative LIMIT as no limit.
    st.bind(1, at_most.value_or(-1));
    return st.step() ? st.int64(0) : 0;
}

core::Json to_json(const PatientName& name) {
    core::Json j(core::Json::value_t::object);
    j["id"] = name.id;
    j["first_name"] = name.first_name;
    j["last_name"] = name.last_name;
    return j;
}

}  // namespace talvenora::patients
