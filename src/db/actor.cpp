/*
 * Keeps one optional staff id for the whole process behind a reader-writer lock, so threads can
 * read copies of it together while a replacement takes the lock alone.
 */
#include "db/actor.hpp"

#include <mutex>
#include <shared_mutex>

namespace talvenora::db {

namespace {
struct Actor {
    // Guards `value`.
    std::shared_mutex mutex;
    std::optional<std::string> value;
};
Actor& actor() {
    static Actor a;
    return a;
}
}  // namespace

std::optional<std::string> current_audit_actor() {
    auto& a = actor();
    std::shared_lock lock(a.mutex);
    return a.value;
}

void set_audit_actor(std::optional<std::string> staff_id) {
    auto& a = actor();
    std::unique_lock lock(a.mutex);
    a.value = std::move(staff_id);
}

}  // namespace talvenora::db
