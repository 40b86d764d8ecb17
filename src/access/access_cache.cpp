/*
 * Works out which permissions bind the signed-in member and answers, command by command, whether
 * one is lacking. A refresh takes a number from the cache, computes the access from session,
 * member mirror, staff and roles, then stores it under that number and emits an event if it
 * changed. Readers take the shared lock and the store the exclusive one, so the set and its number
 * change together. No set means unrestricted, while an empty set is a restriction that grants
 * nothing; the two must not be confused.
 */
#include "access/access_cache.hpp"

#include <exception>
#include <mutex>

#include "access/command_permissions.hpp"
#include "access/org_members.hpp"
#include "access/session_state.hpp"
#include "core/command.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "db/pool.hpp"

namespace talvenora::access {

// fetch_add returns the value before the addition, so the first refresh gets number 1. That leaves
// 0 in `applied_generation_` to mean that no refresh has stored a result yet.
std::uint64_t AccessCache::begin_refresh() {
    return generation_.fetch_add(1, std::memory_order_seq_cst) + 1;
}

bool AccessCache::store(std::uint64_t generation, std::optional<PermissionSet> permissions) {
    std::unique_lock lock(mutex_);
    // Example: refreshes 1 and 2 overlap and 2 stores first, setting the applied number to 2. When
    // 1 arrives, 1 < 2 holds and its older reading is dropped.
    if (generation < applied_generation_) return false;  // a later refresh already stored its result
    // Compared before the move below overwrites the old set. Going from no set to an empty set
    // counts as a change, because has_value() differs; the sets themselves are compared just when
    // both exist.
    bool changed =
        permissions.has_value() != permissions_.has_value() || (permissions && *permissions != *permissions_);
    applied_generation_ = generation;
    permissions_ = std::move(permissions);
    return changed;
}

std::optional<PermissionSet> AccessCache::permissions() const {
    std::shared_lock lock(mutex_);
    return permissions_;
}

std::uint64_t AccessCache::applied_generation() const {
    std::shared_lock lock(mutex_);
    return applied_generation_;
}

std::optional<std::string_view> AccessCache::missing_permission(std::string_view command) const {
    std::shared_lock lock(mutex_);
    if (!permissions_) return std::nullopt;
    const CommandPermission* entry = find_command_permission(command);
    if (!entry || !entry->permission) return std::nullopt;
    if (permissions_->find(std::string_view(entry->permission)) != permissions_->end()) return std::nullopt;
    return std::string_view(entry->permission);
}

std::optional<core::CommandError> command_permission_filter(const AccessCache& cache, const std::string& name) {
    if (auto needed = cache.missing_permission(name)) return core::permission_refusal(*needed);
    return std::nullopt;
}

namespace {

// What the signed-in member may do; none means unrestricted.
std::optional<PermissionSet> compute_access(core::SharedStates& states) {
    auto session = states.try_get<SessionState>();
    if (!session) return std::nullopt;
    std::optional<std::string> user_id = session_user_id(*session);
    if (!user_id) return std::nullopt;

    std::shared_ptr<db::Pool> pool = db::current_pool(states);
    if (!pool) return std::nullopt;

    // Asked before the role lookup, so a staff row with a narrow role cannot restrict an active
    // owner or admin.
    if (is_org_owner_or_admin(*pool, *user_id)) return std::nullopt;

    std::string stored;
    try {
        auto conn = pool->acquire();
        // E-mails are compared trimmed and in lower case, role names in lower case without
        // trimming. COALESCE makes a NULL flag count as not deleted or as active, so rows without
        // a flag value still match.
        auto st = conn->prepare(
            "SELECT r.permissions "
            "FROM org_member_mirror m "
            "JOIN staff s ON LOWER(TRIM(s.email)) = LOWER(TRIM(m.email)) "
            "AND COALESCE(s.is_deleted, 0) = 0 "
            "AND COALESCE(s.is_active, 1) = 1 "
            "JOIN roles r ON LOWER(r.name) = LOWER(s.role) "
            "AND COALESCE(r.is_active, 1) = 1 "
            "WHERE m.qf_user_id = ? "
            "LIMIT 1");
        st.bind(1, *user_id);
        if (!st.step()) return std::nullopt;
        stored = st.text(0);
    } catch (const std::exception& e) {
        core::log_warn("[access] could not read the signed-in member's access role: {}", e.what());
        return std::nullopt;
    }

    std::vector<std::string> list;
    try {
        // Malformed JSON and JSON of another shape than a list of strings both end in the catch
        // below.
        list = core::decode_value<std::vector<std::string>>(core::parse_strict(stored));
    } catch (const std::exception& e) {
        core::log_warn("[access] the signed-in member's access role has an unreadable permission list: {}", e.what());
        return std::nullopt;
    }
    // One marker anywhere in the list lifts the restriction, so the raw entries are checked before
    // normalizing. An empty list holds no marker and goes on to become a set.
    for (const auto& entry : list) {
        if (is_whole_access_marker(entry, "all") || is_whole_access_marker(entry, "admin")) return std::nullopt;
    }
    return normalize_permissions(list);
}

}  // namespace

void refresh_access_role(core::SharedStates& states, core::EventBus& events) {
    auto cache = states.try_get<AccessCache>();
    if (!cache) return;
    // Taken before compute_access reads anything, so a refresh that starts later, and may see
    // newer rows, carries the higher number and wins in store().
    const std::uint64_t number = cache->begin_refresh();
    std::optional<PermissionSet> result;
    try {
        result = compute_access(states);
    } catch (const std::exception& e) {
        // compute_access reports its own failures; anything else still leaves access open.
        core::log_warn("[access] could not read the signed-in member's access role: {}", e.what());
        result.reset();
    }
    // False covers both an outdated result and an unchanged one; neither is announced. The event
    // follows the store, so a listener that reads the cache in response finds this result or a
    // later one.
    if (!cache->store(number, std::move(result))) return;
    try {
        events.emit(kAccessChangedEvent, core::Json(nullptr));
    } catch (const std::exception& e) {
        // The new access is already stored and stays in force; a failed announcement is logged and
        // goes no further.
        core::log_warn("[access] could not tell the screens the access role changed: {}", e.what());
    }
}

void refresh_access_role(const core::CommandContext& cx) {
    refresh_access_role(cx.states(), cx.events());
}

}  // namespace talvenora::access
