// The catalogue of 26 permissions and the conversion of a role's stored list
// into the catalogue permissions it grants.
#pragma once
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace talvenora::access {

// The 26 permissions the filter enforces, in the order the role list shows them.
inline constexpr std::array<std::string_view, 26> PERMISSION_CATALOGUE = {
    "patients:view",       "patients:create",   "patients:edit",       "patients:delete",      "appointments:view",
    "appointments:create", "appointments:edit", "appointments:delete", "records:view",         "records:create",
    "records:edit",        "records:delete",    "prescriptions:view",  "prescriptions:create", "prescriptions:edit",
    "billing:view",        "billing:create",    "billing:edit",        "inventory:view",       "inventory:manage",
    "staff:view",          "staff:manage",      "settings:view",       "settings:manage",      "reports:view",
    "users:manage",
};

// Catalogue permissions without duplicates, in ascending byte order. The
// transparent comparator lets the filter look a permission up without copying.
using PermissionSet = std::set<std::string, std::less<>>;

bool is_catalogue_permission(std::string_view text);

// The text before the first colon, or the whole text when it has none.
std::string_view permission_area(std::string_view permission);

// Adds every catalogue permission of `area` (compared byte for byte) to `set`;
// an area outside the catalogue adds nothing.
void expand_permission_area(std::string_view area, PermissionSet& set);

// The catalogue permissions a stored list grants. Entries are trimmed of
// Unicode white space and lower-cased in ASCII; exact catalogue names count
// as themselves, "<area>:all" and "<area>:write" grant the whole area,
// "<area>:read" its view permission ("records" also brings the matching
// prescriptions permissions), and every granted permission brings its area's
// view permission. What cannot be used ("all", "admin", unknown areas or
// actions) is dropped; this never fails.
PermissionSet normalize_permissions(const std::vector<std::string>& entries);

// The set listed in catalogue order (the role list's order).
std::vector<std::string> in_catalogue_order(const PermissionSet& set);

// True when a list entry, trimmed of white space and compared without regard
// to ASCII case, is the whole-access marker `marker` ("all" or "admin").
bool is_whole_access_marker(std::string_view entry, std::string_view marker);

// White space (the Unicode White_Space property) removed at both ends of a
// UTF-8 text; other characters, and invalid bytes, are kept.
std::string trim_unicode(std::string_view text);

}  // namespace talvenora::access
