/*
 * Turns the loosely written permission entries of a role into names from the fixed catalogue.
 * Entries are cleaned, expanded by area, completed with view permissions and then filtered, so
 * that only catalogue names leave the normalization. The functions keep no state, and the
 * catalogue array supplies both the membership test and the output order.
 */
#include "access/permissions.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace talvenora::access {
namespace {

// Changes only the bytes A to Z; the bytes of multi-byte UTF-8 characters fall outside that range
// and stay as they are.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::string trim_unicode(std::string_view text) {
    return std::string(core::unicode::trim_white_space(text));
}

bool is_catalogue_permission(std::string_view text) {
    return std::find(PERMISSION_CATALOGUE.begin(), PERMISSION_CATALOGUE.end(), text) != PERMISSION_CATALOGUE.end();
}

std::string_view permission_area(std::string_view permission) {
    auto colon = permission.find(':');
    return colon == std::string_view::npos ? permission : permission.substr(0, colon);
}

void expand_permission_area(std::string_view area, PermissionSet& set) {
    for (std::string_view p : PERMISSION_CATALOGUE) {
        if (permission_area(p) == area) set.emplace(p);
    }
}

// " Records:Write " becomes "records:write", which is not in the catalogue itself, so it expands
// to the four records and the three prescriptions permissions, seven in all.
PermissionSet normalize_permissions(const std::vector<std::string>& entries) {
    PermissionSet set;
    for (const auto& entry : entries) {
        std::string t = ascii_lower(trim_unicode(entry));
        if (is_catalogue_permission(t)) {
            set.insert(t);
            continue;
        }
        auto colon = t.find(':');
        // Bare words such as "all" or "admin" end here; a caller that honours them must test for
        // them before normalizing.
        if (colon == std::string::npos) continue;
        std::string area = t.substr(0, colon);
        std::string action = t.substr(colon + 1);
        if (action == "all" || action == "write") {
            expand_permission_area(area, set);
            if (area == "records") expand_permission_area("prescriptions", set);
        } else if (action == "read") {
            // Kept even when the catalogue lacks it; step 4 below drops it then.
            set.insert(area + ":view");
            if (area == "records") set.insert("prescriptions:view");
        }
    }
    // Any permission of an area brings the area's view permission.
    PermissionSet implied;
    // "billing:edit" adds "billing:view", but "users:manage" adds nothing, because the catalogue
    // has no "users:view".
    for (const auto& p : set) {
        std::string view = std::string(permission_area(p)) + ":view";
        if (is_catalogue_permission(view)) implied.insert(std::move(view));
    }
    set.merge(implied);
    for (auto it = set.begin(); it != set.end();) {
        // erase returns the following element, so the iterator is advanced only when the entry is
        // kept.
        it = is_catalogue_permission(*it) ? std::next(it) : set.erase(it);
    }
    return set;
}

std::vector<std::string> in_catalogue_order(const PermissionSet& set) {
    std::vector<std::string> out;
    for (std::string_view p : PERMISSION_CATALOGUE) {
        if (set.find(p) != set.end()) out.emplace_back(p);
    }
    return out;
}

bool is_whole_access_marker(std::string_view entry, std::string_view marker) {
    // Only the entry is lower-cased, so `marker` must be given in lower case.
    return ascii_lower(trim_unicode(entry)) == marker;
}

}  // namespace talvenora::access
