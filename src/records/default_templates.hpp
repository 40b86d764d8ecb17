// The 27 built-in record templates every database holds, identical on every
// computer of a practice (fixed ids, byte-for-byte equal `fields` texts).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::records {

// Field definition builders; the label is "recordField." + key.
core::Json record_field_number(const std::string& key, const std::string& unit);
core::Json record_field_text(const std::string& key);
core::Json record_field_textarea(const std::string& key);
core::Json record_field_date(const std::string& key);
core::Json record_field_pain_scale();

struct BuiltInTemplate {
    std::string id;
    std::string name;
    std::optional<std::string> specialty;
    int sort_order = 0;
    // Compact JSON array text, members of each definition in name order.
    std::string fields;
};

// The built-in list in creation order.
const std::vector<BuiltInTemplate>& built_in_templates();

// Inserts the missing built-in templates with INSERT OR IGNORE, outside the
// write path (sync_version stays 1, no stamps or audit rows). An existing id
// is never touched, whatever its row holds. Throws the first database error;
// the entries inserted before it stay.
void ensure_default_templates(db::Pool& pool);

}  // namespace talvenora::records
