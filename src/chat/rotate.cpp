/*
 * Gives private rooms a new key when their membership shrinks, so that whoever left is not handed
 * the key used from then on. A roster change takes the longest path: it finds private-room members
 * who are no longer active in the organization, marks their memberships as left, rotates each room
 * this touched and sends the resulting frames. That order matters, because a rotation seals the
 * key for the members it finds active at that moment. Database failures are logged and end the
 * step they hit, and the hooks at the end let the access code start this work.
 */
#include "chat/rotate.hpp"

#include <memory>

#include "access/hooks.hpp"
#include "chat/devices.hpp"
#include "chat/keys.hpp"
#include "chat/outbox.hpp"
#include "core/log.hpp"
#include "db/sqlite.hpp"
#include "runtime/serialiser.hpp"

namespace talvenora::chat {

namespace {

// A room's rotations run one at a time, per database, for the process: two
// at once would each seal a different new key for the same room.
runtime::Serialiser& rotation_turns(const db::Pool* pool, const std::string& room_id) {
    // The set lives as long as the process and is keyed by pool and room together. Rotations of
    // different rooms, or of the same room id in two open databases, therefore do not wait for
    // each other.
    static runtime::SerialiserSet<std::pair<const db::Pool*, std::string>> turns("a room key's rotation");
    return turns[{pool, room_id}];
}

}  // namespace

std::vector<ChatRoomKeyPayload> rotate_room_key(const ChatEnv& env, const std::string& room_id,
                                                const std::string& device_id) {
    std::vector<ChatRoomKeyPayload> frames;
    // Taken before the epoch and the members are read, and held until the function returns. With a
    // room at epoch 3, the first rotation makes epoch 4, and one that waited reads 4 and makes 5.
    auto turn = rotation_turns(env.pool.get(), room_id).enter();
    try {
        auto conn = env.pool->acquire();
        std::optional<std::string> kind = room_kind(*conn, room_id);
        if (!kind || *kind == "org") return frames;
        std::optional<std::string> owner = device_owner(*conn, device_id);
        if (!owner) return frames;
        // Only the key authority's own computers get past this point, so two members' computers do
        // not each invent a key for the same epoch.
        std::optional<std::string> authority =
            room_key_authority(*kind, room_created_by(*conn, room_id), active_member_ids(*conn, room_id));
        if (!authority || *authority != *owner) return frames;

        const std::int64_t next = room_key_epoch(*conn, room_id) + 1;
        std::optional<Key32> key = load_room_key(*env.keys, room_id, next);
        if (!key) {
            Key32 fresh = new_room_key();
            // The key is read back after storing, so the frames carry the key the store holds for
            // this epoch. The fresh key is used directly only when the read finds nothing.
            store_room_key_once(*env.keys, room_id, next, fresh);
            key = load_room_key(*env.keys, room_id, next);
            if (!key) key = fresh;
        }
        try {
            // The test on key_epoch keeps the room's epoch from moving down. A failure here is
            // only logged, and the frames are still made.
            conn->prepare("UPDATE chat_rooms SET key_epoch = ? WHERE id = ? AND key_epoch < ?")
                .bind(1, next)
                .bind(2, room_id)
                .bind(3, next)
                .run();
        } catch (const std::exception& e) {
            core::log_warn("[LocalSync] could not raise the key epoch of room {}: {}", room_id, e.what());
        }
        for (const auto& [device, public_key] : room_member_device_keys(*conn, room_id)) {
            if (device == device_id) continue;
            // Each device is sealed for on its own, so one unusable public key costs that device
            // its frame and not the others theirs.
            try {
                frames.push_back({room_id, next, seal_room_key_for_device(public_key, *key), device, device_id});
            } catch (const std::exception& e) {
                core::log_warn("[LocalSync] could not seal a rotated room key for a member device: {}", e.what());
            }
        }
    } catch (const std::exception& e) {
        core::log_warn("[LocalSync] could not rotate the room key for {}: {}", room_id, e.what());
        // Frames made before the failure are dropped, so the caller does not send out part of a
        // rotation that broke off.
        frames.clear();
    }
    return frames;
}

// Lists the memberships first and then ends each in its own statement, so a failure in one room
// leaves the others retired. Only rooms whose row really changed are returned, because those are
// the ones the caller rotates.
std::vector<std::string> retire_removed_user_rooms(db::Pool& pool, const std::string& user_id,
                                                   const std::string& device_id) {
    std::vector<std::pair<std::string, std::string>> memberships;
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare(
            "SELECT m.id, m.room_id\n"
            "           FROM chat_room_members m\n"
            "           JOIN chat_rooms r ON r.id = m.room_id\n"
            "          WHERE m.user_id = ?\n"
            "            AND m.left_at IS NULL\n"
            "            AND m.is_deleted = 0\n"
            "            AND r.kind != 'org'\n"
            "            AND COALESCE(r.is_deleted, 0) = 0");
        st.bind(1, user_id);
        while (st.step()) memberships.emplace_back(st.text(0), st.text(1));
    } catch (const std::exception& e) {
        core::log_warn("[chat] could not list rooms to retire for removed user {}: {}", user_id, e.what());
        return {};
    }
    std::vector<std::string> rooms;
    for (const auto& [member_id, room_id] : memberships) {
        try {
            auto conn = pool.acquire();
            std::int64_t changed =
                conn->prepare(
                        "UPDATE chat_room_members\n"
                        "                SET left_at = datetime('now'), updated_at = datetime('now'),\n"
                        "                    last_modified_device = ?\n"
                        "              WHERE id = ? AND left_at IS NULL")
                    .bind(1, device_id)
                    .bind(2, member_id)
                    .run();
            // The update tests left_at again, so a membership that was ended after the listing
            // changes no row. Its room is then left out of the result.
            if (changed == 1) {
                rooms.push_back(room_id);
            } else {
                core::log_warn(
                    "[chat] membership {} for removed user {} in room {} was already retired by the time the removal "
                    "ran; nothing broadcast",
                    member_id, user_id, room_id);
            }
        } catch (const std::exception& e) {
            core::log_warn("[chat] could not retire {} from room {} on removal: {}", user_id, room_id, e.what());
        }
    }
    return rooms;
}

std::vector<ChatRoomKeyPayload> rotate_keys_after_roster_change(const ChatEnv& env) {
    std::vector<ChatRoomKeyPayload> frames;
    const std::string device = env.link->sync_device_id();
    std::vector<std::string> users;
    try {
        auto conn = env.pool->acquire();
        // With an empty roster the NOT IN below would match every other user, and all of them
        // would be retired. Without a single active row nothing is done.
        if (conn->query_int("SELECT COUNT(*) FROM org_member_mirror WHERE LOWER(status) = 'active'") == 0)
            return frames;
        const std::string own = device_owner(*conn, device).value_or("");
        auto st = conn->prepare(
            "SELECT DISTINCT m.user_id\n"
            "           FROM chat_room_members m\n"
            "           JOIN chat_rooms r ON r.id = m.room_id\n"
            "          WHERE m.left_at IS NULL\n"
            "            AND m.is_deleted = 0\n"
            "            AND r.kind != 'org'\n"
            "            AND COALESCE(r.is_deleted, 0) = 0\n"
            "            AND m.user_id != ?\n"
            "            AND m.user_id NOT IN (\n"
            "                SELECT qf_user_id FROM org_member_mirror WHERE LOWER(status) = 'active'\n"
            "            )");
        st.bind(1, own);
        while (st.step()) users.push_back(st.text(0));
    } catch (const std::exception& e) {
        core::log_warn("[LocalSync] could not list private-room members missing from the roster: {}", e.what());
        return frames;
    }
    // When two removed users shared a room, it is rotated once for each. The second rotation runs
    // after both memberships have ended, so the last key goes to neither of them.
    for (const std::string& user : users) {
        for (const std::string& room : retire_removed_user_rooms(*env.pool, user, device)) {
            for (auto& f : rotate_room_key(env, room, device)) frames.push_back(std::move(f));
        }
    }
    for (const auto& f : frames) {
        // A frame that cannot be delivered is logged and stays in the returned list; the remaining
        // frames are still sent.
        if (auto failure = env.link->send_room_key_frame(f)) {
            core::log_warn("[LocalSync] could not deliver a rotated room key after a roster change: {}", *failure);
        }
    }
    return frames;
}

// Each slot builds its ChatEnv when it is called, from the states and pool it is handed, so no
// database is captured here. The rotation's frames are discarded because it has already sent them.
void install_chat_roster_hook() {
    access::access_hooks().rotate_keys_after_roster_change = [](core::SharedStates& states,
                                                                const std::shared_ptr<db::Pool>& pool) {
        (void)rotate_keys_after_roster_change(chat_env(states, pool));
    };
    access::access_hooks().after_sign_in = [](core::SharedStates& states, const std::shared_ptr<db::Pool>& pool,
                                              const std::string& user_id) {
        ensure_direct_room_keys(chat_env(states, pool), user_id);
    };
}

}  // namespace talvenora::chat
