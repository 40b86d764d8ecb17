// The practice profile: one row, id "singleton", of practice_profile in the
// open database (specialties, tooth numbering, dental image types, document
// categories). It travels with the organization like any synchronized row.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::branding {

struct PracticeProfile {
    std::string id = "singleton";
    std::optional<std::string> specialties;  // JSON array text, e.g. ["dental"]
    std::optional<std::string> tooth_numbering = "fdi";
    std::optional<std::string> dental_image_types;   // stored as sent
    std::optional<std::string> document_categories;  // stored as sent
};

core::Json to_json(const PracticeProfile& profile);

// The live row, or the default profile (tooth numbering "fdi", the rest null)
// when there is none. Throws DbError.
PracticeProfile load_practice_profile(db::Pool& pool);

// Each save writes its columns and records them through the shared write path
// in one transaction: either the values and their stamps and version are
// stored together, or nothing is. A given field of nullopt is left unchanged.
void save_practice_profile(db::Pool& pool, const std::optional<std::vector<std::string>>& specialties,
                           const std::optional<std::string>& tooth_numbering);
// Throws core::CommandError "unknown tooth numbering: <text>" unless the text
// is exactly "fdi", "universal" or "palmer".
void save_tooth_numbering(db::Pool& pool, const std::string& numbering);
void save_dental_image_types(db::Pool& pool, const std::string& types_json);
void save_document_categories(db::Pool& pool, const std::string& categories_json);

}  // namespace talvenora::branding
