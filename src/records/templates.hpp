// Record templates: the forms clinical records are written from, for one
// specialty or (specialty NULL or empty) for every specialty.
//
// `fields` is the JSON array text the interface sent, stored and returned
// unchanged. System templates (is_system 1, the built-in ones) are never
// changed or removed by these operations; a copy is an ordinary new template.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::records {

struct RecordTemplate {
    std::string id;
    std::optional<std::string> specialty;
    std::string name;
    std::optional<std::string> description;
    std::string fields;
    std::int64_t is_system = 0;
    std::int64_t is_active = 1;
    std::int64_t sort_order = 0;
};

struct UpsertRecordTemplateInput {
    std::optional<std::string> id;  // none: a new template with a new UUID
    std::optional<std::string> specialty;
    std::string name;
    std::optional<std::string> description;
    std::string fields;
    std::optional<bool> is_active;
    std::optional<std::int64_t> sort_order;
};

inline constexpr const char* kSystemTemplateEditRefusal =
    "System templates cannot be edited. Clone it to customize instead.";
inline constexpr const char* kSystemTemplateDeleteRefusal =
    "System templates cannot be deleted. Clone it to customize instead.";

core::Json to_json(const RecordTemplate& t);
UpsertRecordTemplateInput decode_upsert_template(const core::Json& v);

// Live, active templates of every specialty plus those of `specialty`
// (empty: only those of every specialty); system first, then sort_order, name.
std::vector<RecordTemplate> list_record_templates(db::Pool& pool, const std::string& specialty);
// Creates or replaces the template; every data column is written, an absent
// optional value taking its default. Refuses a live system template.
RecordTemplate upsert_record_template(db::Pool& pool, const UpsertRecordTemplateInput& input);
// Soft delete (again, for a removed one). Refuses a live system template; an
// unknown id fails with the write path's error and writes nothing.
void delete_record_template(db::Pool& pool, const std::string& id);

}  // namespace talvenora::records
