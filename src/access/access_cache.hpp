// The signed-in member's access, its refresh, and the permission filter in
// front of every command.
//
// Access is open by default: a member is restricted only when someone is
// signed in, a database is open, the member is no active owner or admin of
// the cloud organization, and the member mirror, a live active staff row (by
// e-mail) and an active role (by name) lead to a readable permission list
// without a whole-access marker. Anything else leaves every command open.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "access/permissions.hpp"
#include "core/refusals.hpp"

namespace talvenora::core {
class CommandContext;
class EventBus;
class SharedStates;
}  // namespace talvenora::core

namespace talvenora::access {

inline constexpr const char* kAccessChangedEvent = "access://changed";

// Shared state, one per process: unrestricted (no set) or restricted to a set
// of catalogue permissions, possibly empty, with the number of the refresh
// that produced it.
class AccessCache {
public:
    // Takes the next refresh number; done first, before a refresh reads anything.
    std::uint64_t begin_refresh();
    // Stores `permissions` unless a refresh with a higher number has already
    // stored its result. Returns true when the stored access changed.
    bool store(std::uint64_t generation, std::optional<PermissionSet> permissions);

    // A copy of the current access; none while unrestricted.
    std::optional<PermissionSet> permissions() const;
    std::uint64_t applied_generation() const;

    // The permission `command` needs and the current access lacks, or none
    // when it may run (a permission of the fixed catalogue, which outlives
    // every caller). Holds the read lock only for the lookup.
    std::optional<std::string_view> missing_permission(std::string_view command) const;

private:
    std::atomic<std::uint64_t> generation_{0};
    // Guards `applied_generation_` and `permissions_`.
    mutable std::shared_mutex mutex_;
    std::uint64_t applied_generation_ = 0;
    std::optional<PermissionSet> permissions_;
};

// The filter the dispatcher runs before every command: "PERMISSION_DENIED:
// <permission>" while the access is restricted and lacks the permission the
// command's entry names; none otherwise (names the table does not hold and
// entries without a permission pass).
std::optional<core::CommandError> command_permission_filter(const AccessCache& cache, const std::string& name);

// Recomputes the signed-in member's access from SessionState, the open
// database and the three tables, stores it by the refresh-number rule and
// emits "access://changed" (null payload) when the stored access changed.
// Never fails: what goes wrong makes the access unrestricted and writes one
// line to standard error. Does nothing when no AccessCache is registered.
void refresh_access_role(core::SharedStates& states, core::EventBus& events);
void refresh_access_role(const core::CommandContext& cx);

}  // namespace talvenora::access
