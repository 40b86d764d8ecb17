#include "scheduling/appointment_search.hpp"

#include "core/error.hpp"
#include "db/case_fold.hpp"
#include "db/ids.hpp"

namespace talvenora::scheduling {

namespace {

// " OR <column> IN (?n, ...)" for the values, numbering from `next`.
std::string any_of(const char* column, const std::vector<std::string>& values, int& next) {
    if (values.empty()) return {};
    std::string sql = std::string(" OR ") + column + " IN (";
    for (std::size_t i = 0; i < values.size(); ++i) sql += (i ? ", ?" : "?") + std::to_string(next++);
    return sql + ")";
}

}  // namespace

std::vector<Appointment> search_appointments(db::Pool& pool, const AppointmentSearch& s) {
    if (s.limit < 0) throw core::CommandError("The search limit must not be negative.");
    int next = 3;
    std::string sql = std::string("SELECT ") + kAppointmentColumns18 +
                      " FROM appointments WHERE (is_deleted = 0 OR is_deleted IS NULL) AND (casefold(appointment_type) "
                      "LIKE ?1 ESCAPE '\\' OR date LIKE ?1 ESCAPE '\\'";
    sql += any_of("patient_id", s.patient_ids, next);
    sql += any_of("appointment_type", s.types, next);
    sql += any_of("status", s.statuses, next);
    sql += ") ORDER BY date DESC, start_time DESC, id LIMIT ?2";
    auto conn = pool.acquire();
    auto st = conn->prepare(sql);
    st.bind(1, "%" + db::escape_like(db::fold_case(db::bounded_search_text(s.query))) + "%");
    st.bind(2, s.limit);
    int i = 3;
    for (const auto* list : {&s.patient_ids, &s.types, &s.statuses}) {
        for (const auto& v : *list) st.bind(i++, v);
    }
    AppointmentDecoder decoder(st);
    std::vector<Appointment> out;
    while (st.step()) out.push_back(decoder.decode(st));
    return out;
}

}  // namespace talvenora::scheduling
