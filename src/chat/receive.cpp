/*
 * Takes in what other devices send for chat: sealed rows (messages, reactions, read states,
 * leaves) and sealed room keys. An envelope enters through receive_chat_envelope, which passes it
 * to apply_chat_envelope_row; that opens the row with the key of the envelope's epoch, checks row,
 * sender and membership, writes in one transaction, and the outcome becomes events, an
 * acknowledgement and, after a leave, key frames. The two apply_chat_room_key_frame overloads take
 * an arriving key and answer a request for one. Both halves share the key store and
 * chat_rooms.key_epoch: a key must be held before an envelope of its epoch can be opened, so keys
 * are accepted even for rooms not yet created here.
 */
#include "chat/receive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "access/org_members.hpp"
#include "chat/devices.hpp"
#include "chat/history.hpp"
#include "chat/outbox.hpp"
#include "chat/rotate.hpp"
#include "chat/search.hpp"
#include "chat/store.hpp"
#include "cloud/org_name.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "crypto/device_identity.hpp"
#include "db/db_error.hpp"
#include "db/hlc.hpp"
#include "db/sqlite.hpp"

namespace talvenora::chat {

namespace {

using core::Json;

// A kind added to this set also needs its own branch in misfit and in apply_chat_envelope_row.
// Without one it would pass misfit unchecked and end in the last branch there, which writes to
// chat_messages.
bool is_known_kind(const std::string& kind) {
    static const std::set<std::string> kinds = {"message",    "edit",        "delete",        "reaction",
                                                "read_state", "member_left", "member_removed"};
    return kinds.count(kind) > 0;
}

// Missing, null and non-string members all give nullopt, so a column sent as the JSON number 1 is
// not read as the text "1".
std::optional<std::string> receive_text_member(const Json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Builds the result for a row that is turned down. Where the row is merely a copy of one already
// held, the caller sets already_held on it afterwards.
EnvelopeResult refuse(std::string why) {
    return EnvelopeResult{false, std::move(why)};
}

// The sealed row must be the kind's own row: a relayed row re-sent under
// another kind (a message as "delete", a reaction as "member_left") is
// refused. Throws ChatError for a row missing its kind's required columns.
std::optional<std::string> misfit(const ChatEnvelopePayload& e, const Json& row) {
    const std::string& kind = e.kind;
    if (kind == "delete") {
        // An empty optional compares unequal to "1", so a row without is_deleted is refused here
        // as well.
        if (receive_text_member(row, "is_deleted") != "1") return "a \"delete\" must carry a deleted message row";
    } else if (kind == "edit") {
        if (!receive_text_member(row, "edited_at")) return "an \"edit\" must carry an edited message row";
    } else if (kind == "reaction") {
        // The reaction's id is derived from message, user and emoji, so one user has one row per
        // emoji on a message. Recomputing it keeps a sender from naming another reaction's id,
        // which the later upsert on id would then overwrite.
        auto message = receive_text_member(row, "message_id"), room = receive_text_member(row, "room_id"),
             user = receive_text_member(row, "user_id"), emoji = receive_text_member(row, "emoji");
        if (!message || !room || !user || !emoji) throw ChatError(core::refusal("CHAT_SEALED_REACTION_MISSING_COLUMN"));
        if (e.message_id != reaction_row_id(*message, *user, *emoji) || *room != e.room_id)
            return "the reaction row's id does not match its fields";
    } else if (kind == "read_state") {
        // The same binding as for reactions: one read-state row for each room and user, its id
        // recomputed from the sealed fields.
        auto room = receive_text_member(row, "room_id"), user = receive_text_member(row, "user_id"),
             last = receive_text_member(row, "last_read_at");
        if (!room || !user || !last) throw ChatError(core::refusal("CHAT_SEALED_READ_STATE_MISSING_COLUMN"));
        if (e.message_id != read_state_row_id(*room, *user) || *room != e.room_id)
            return "the read-state row's id does not match its fields";
    } else if (kind == "member_left" || kind == "member_removed") {
        // Covers both a member's own leave and a removal. left_at must be present as proof of a
        // departure, but its value is not stored: the local update stamps its own time.
        auto user = receive_text_member(row, "user_id");
        if (!user) throw ChatError(core::refusal("CHAT_SEALED_MEMBER_LEFT_MISSING_USER"));
        if (e.message_id != member_row_id(e.room_id, *user)) return "the member row's id does not match its fields";
        if (!receive_text_member(row, "left_at")) return "a leave must carry a departed member row";
    }
    // A plain "message" gets here without a test of its own; the caller has already matched its id
    // and room to the envelope.
    return std::nullopt;
}

// The two users a direct room id stands for, found among the candidates.
std::optional<std::pair<std::string, std::string>> direct_pair(const std::string& room_id,
                                                               const std::vector<std::string>& candidates) {
    // Each pair is tried in one order only, so a match relies on direct_room_id giving the same id
    // for either order. Duplicate candidates are expected, as the caller appends the author and
    // the local user to the list, and are skipped. The result is sorted, so it does not depend on
    // the order of the candidates.
    for (std::size_t i = 0; i < candidates.size(); ++i)
        for (std::size_t j = i + 1; j < candidates.size(); ++j)
            if (candidates[i] != candidates[j] && direct_room_id(candidates[i], candidates[j]) == room_id)
                return std::make_pair(std::min(candidates[i], candidates[j]), std::max(candidates[i], candidates[j]));
    return std::nullopt;
}

// Adds a member or touches one who is still active. The role is not in the update, so an admin
// stays admin, and the WHERE leaves a departed or deleted member as they are: a member list in an
// envelope cannot bring somebody back.
void upsert_member(db::Connection& conn, const std::string& room_id, const std::string& user_id,
                   const std::string& device_id) {
    conn.prepare(
            "INSERT INTO chat_room_members (id, room_id, user_id, role, left_at, last_modified_device)\n"
            "         VALUES (?, ?, ?, 'member', NULL, ?)\n"
            "         ON CONFLICT(id) DO UPDATE SET\n"
            "            updated_at = datetime('now'),\n"
            "            last_modified_device = excluded.last_modified_device\n"
            "         WHERE chat_room_members.left_at IS NULL AND chat_room_members.is_deleted = 0")
        .bind(1, member_row_id(room_id, user_id))
        .bind(2, room_id)
        .bind(3, user_id)
        .bind(4, device_id)
        .run();
}

// Inserts the sealed row into chat_messages and lets the conflict clause of its kind decide what
// happens to a row already there. False means that clause changed nothing, which the caller
// reports as a row already held.
bool write_message(db::Connection& conn, const ChatEnvelopePayload& e, const Json& sealed_row) {
    // A deletion is stored without content, also when it is the first this
    // computer hears of the message.
    Json row = sealed_row;
    // The delete clause below clears the content of a stored row only. When no row exists yet the
    // plain insert runs instead, so the content has to be removed from the values themselves.
    if (e.kind == "delete") {
        for (const char* c : {"body", "attachment_id", "file_name", "mime", "byte_size", "sha256", "duration_ms"})
            if (row.contains(c)) row[c] = nullptr;
    }
    std::vector<std::string> columns;
    {
        // Taking the column list from the table means a member of the sealed row that is no column
        // here is ignored instead of failing the insert.
        auto st = conn.prepare("SELECT name FROM pragma_table_info('chat_messages')");
        while (st.step()) columns.push_back(st.text(0));
    }
    std::vector<std::string> keys;
    for (const auto& c : columns)
        if (row.contains(c)) keys.push_back(c);
    // All three conflict clauses match on id, so a row must bring one.
    if (std::find(keys.begin(), keys.end(), "id") == keys.end())
        throw ChatError(core::refusal("CHAT_SEALED_ROW_MISSING_ID"));
    std::string clause;
    if (e.kind == "edit") {
        // An edit wins when it is at least as new as the stored one: with edited_at 10:05 held, an
        // arriving 10:03 changes nothing and 10:05 or later is taken. A deleted message stays
        // deleted. An edit that overtakes its message is inserted as a full row, and the late
        // original then meets DO NOTHING.
        clause =
            "ON CONFLICT(id) DO UPDATE SET body = excluded.body, edited_at = excluded.edited_at, key_epoch = "
            "excluded.key_epoch, last_modified_device = excluded.last_modified_device WHERE excluded.edited_at IS NOT "
            "NULL AND chat_messages.is_deleted = 0 AND (chat_messages.edited_at IS NULL OR excluded.edited_at >= "
            "chat_messages.edited_at)";
    } else if (e.kind == "delete") {
        // There is no time condition: a deletion beats any stored state, edits included. COALESCE
        // keeps the deletion time already stored when the arriving row has none.
        clause =
            "ON CONFLICT(id) DO UPDATE SET is_deleted = 1, deleted_at = COALESCE(excluded.deleted_at, "
            "chat_messages.deleted_at), body = NULL, attachment_id = NULL, file_name = NULL, mime = NULL, byte_size = "
            "NULL, sha256 = NULL, duration_ms = NULL, last_modified_device = excluded.last_modified_device";
    } else {
        // The first copy stays. A repeated original therefore cannot undo an edit or a deletion
        // applied since.
        clause = "ON CONFLICT(id) DO NOTHING";
    }
    // Names and marks grow in step with keys, which is also the binding order below: keys id and
    // body give "id, body" and "?, ?".
    std::string names, marks;
    for (const auto& k : keys) {
        if (!names.empty()) {
            names += ", ";
            marks += ", ";
        }
        names += k;  // a column name read from the table itself
        marks += "?";
    }
    auto st = conn.prepare(fmt::format("INSERT INTO chat_messages ({}) VALUES ({}) {}", names, marks, clause));
    // SQLite parameters count from 1. The loop must walk keys in the same order as the one that
    // built the names, or values would land in the wrong columns.
    int i = 1;
    for (const auto& k : keys) {
        const Json& v = row[k];
        if (v.is_string()) {
            st.bind(i++, v.get<std::string>());
        } else if (v.is_null()) {
            st.bind(i++, nullptr);
        } else {
            // Numbers, booleans and nested values are bound as their JSON text, 42 as "42"; SQLite
            // turns such text back into a number in a column with numeric affinity.
            st.bind(i++, core::dump_compact(v));
        }
    }
    return st.run() > 0;
}

// Brings the search index in line with the message as stored. It must run after write_message and
// on the same connection, since it reads back the row that the still open transaction has written.
void refresh_index(db::Connection& conn, const Key32& key, const ChatEnvelopePayload& e, const Json& row) {
    try {
        std::optional<std::string> body;
        // Starting from deleted with no body makes a missing row take the same path as a deleted
        // one.
        bool deleted = true;
        {
            auto st = conn.prepare("SELECT body, is_deleted FROM chat_messages WHERE id = ?");
            st.bind(1, e.message_id);
            if (st.step()) {
                body = st.optional_text(0);
                deleted = st.int64(1) != 0;
            }
        }
        // A message without text, such as one holding only an attachment, has nothing to index;
        // removing its entry also clears words left from before a deletion.
        if (!body || deleted) {
            unindex_chat_message(conn, e.message_id);
            return;
        }
        // The body is sealed a second time inside the row, so it needs the room key again. If it
        // does not open, the index entry stays as it was.
        if (auto plain = open_body(key, e.room_id, *body)) {
            index_chat_message(conn, e.message_id, e.room_id, receive_text_member(row, "sent_at").value_or(""),
                               receive_text_member(row, "sender_user_id").value_or(""), *plain);
        }
    } catch (const std::exception&) {
        // The index is a convenience; the stored row is what counts.
    }
}

// The common shape of the frames built at the end of this file: the type name beside its payload.
Json receive_frame_of(const char* type, Json payload) {
    Json f = Json::object();
    f["type"] = type;
    f["payload"] = std::move(payload);
    return f;
}

}  // namespace

namespace {

// The owner of the device that introduced a group this computer did not hold
// yet (its first key came from there): the group's creator, whose computer
// makes and rotates the group's keys. Kept until the first envelope makes the
// room here.
std::string group_creator_setting(const std::string& room_id) {
    // take_key_of_unknown_room writes this setting and apply_chat_envelope_row reads it, so both
    // must take the name from here.
    return "chat.group_creator." + room_id;
}

// The envelope carries the cloud's signed assertion that `user` used the
// sending device in this computer's organization, naming the key this
// computer holds for that device (or none). Its expiry is not held against
// it: an envelope may wait in queues and outboxes for long after it was
// written, and the device must still be a verified device of the practice.
bool vouched_author(const ChatNode& node, const ChatEnvelopePayload& e, const std::string& user) {
    // Without an assertion or an organization to compare with, nothing can be vouched for, and the
    // row stays bound to the device's owner.
    if (!e.author_assertion || !node.organization_id) return false;
    try {
        // A verification that throws ends in the catch below and counts as not vouched.
        const crypto::DeviceIdentityClaims claims =
            crypto::verify_device_identity_signature(*e.author_assertion, crypto::device_identity_verifying_key());
        // Device, user and organization must all fit the same assertion; one issued for another
        // user of this device, or for another organization, does not count.
        if (!crypto::assertion_binds_member_device(claims, e.sender_device_id, user,
                                                   core::short_hash(*node.organization_id)))
            return false;
        std::optional<std::string> public_key;
        {
            auto conn = node.env.pool->acquire();
            // The key is read from this computer's own records, not from the envelope, and a
            // deleted device record yields none.
            auto st = conn->prepare("SELECT public_key_b64 FROM org_device_keys WHERE id = ? AND is_deleted = 0");
            st.bind(1, e.sender_device_id);
            if (st.step()) public_key = st.optional_text(0);
        }
        // A key must be on record here. An outcome other than Mismatch then passes, which leaves
        // room for an assertion that names no key.
        return public_key &&
               crypto::assertion_device_key_match(claims, *public_key) != crypto::DeviceKeyMatch::Mismatch;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// ---- envelopes -------------------------------------------------------------

EnvelopeResult apply_chat_envelope_row(const ChatNode& node, const ChatEnvelopePayload& e) {
    // Returns a refusal for an envelope that is well formed but not acceptable, and throws
    // ChatError for a malformed row; receive_chat_envelope handles both. All checks on sender,
    // author and membership come before the first write, so a refused envelope leaves no room or
    // member behind.
    if (!is_known_kind(e.kind)) return refuse("the kind \"" + e.kind + "\" is not applied");
    // The key is looked up by the envelope's epoch, not the room's current one: with the room at
    // epoch 3, a late envelope of epoch 2 still opens with the epoch 2 key if that is held.
    std::optional<Key32> key = load_room_key(*node.env.keys, e.room_id, e.key_epoch);
    if (!key) return refuse(fmt::format("no room key for epoch {} here", e.key_epoch));
    Json row = open_sealed_chat_row(*key, e.room_id, e.sealed_row_b64);
    if (!row.is_object()) throw ChatError(core::refusal("CHAT_SEALED_ROW_NOT_OBJECT"));
    // Room and message id on the envelope are readable without the key. Matching them to the
    // sealed row ties the two together, so the later steps may use e.room_id and e.message_id in
    // place of the row's own.
    if (receive_text_member(row, "room_id") != e.room_id) throw ChatError(core::refusal("CHAT_SEALED_ROW_OTHER_ROOM"));
    if (receive_text_member(row, "id") != e.message_id) throw ChatError(core::refusal("CHAT_SEALED_ROW_ID_MISMATCH"));
    if (auto why = misfit(e, row)) return refuse(*why);
    // A message dated far ahead would fix the room's history mark and, once
    // read, mark every later message read: such a row is not taken.
    const bool message_row = e.kind == "message" || e.kind == "edit" || e.kind == "delete";
    if (message_row) {
        if (auto why = refuse_received_sent_at(receive_text_member(row, "sent_at"))) return refuse(*why);
    }

    std::optional<std::string> own, author;
    bool sender_verified = false, own_departed = false;
    {
        // All device lookups share one connection, which goes back to the pool at the end of this
        // block, before the admin check and vouched_author take connections of their own.
        auto conn = node.env.pool->acquire();
        own = device_owner(*conn, node.device_id);
        // Stays false when this device has no known owner, in which case the envelope is judged by
        // its sender alone.
        own_departed = own && has_departed(*conn, e.room_id, *own);
        author = device_owner(*conn, e.sender_device_id);
        sender_verified = author && device_identity_verified(*conn, e.sender_device_id);
    }
    if (own_departed) return refuse("the local user has left this room");
    if (!author) return refuse("the sending device is not known here");
    if (!sender_verified) return refuse("the sending device is not verified here");
    // Which column names the acting user depends on the kind. In a reaction, a read state or a
    // leave it is user_id; in a message it is sender_user_id. A removal's user_id is the member
    // being removed, so it is only required to exist and is not compared with the sender.
    const bool by_row_user = e.kind == "reaction" || e.kind == "read_state" || e.kind == "member_left";
    const char* author_column = (by_row_user || e.kind == "member_removed") ? "user_id" : "sender_user_id";
    const std::optional<std::string> row_user = receive_text_member(row, author_column);
    if (!row_user) return refuse("the row names no author");
    // The authority for a removal comes from the sending device's owner and their role in the
    // organization, not from membership in the room, which is why the activity check further down
    // leaves this kind out.
    if (e.kind == "member_removed") {
        if (!access::is_org_owner_or_admin(*node.env.pool, *author))
            return refuse("only an organization owner or admin removes a member");
    } else if (*row_user != *author) {
        // Another user of a shared computer: taken only with the cloud's word
        // that this user used this very device, with its current key, in this
        // practice. From here the row's author is that user, and every
        // membership check below is theirs.
        if (!vouched_author(node, e, *row_user)) return refuse("the row was not written by the sending device's owner");
        author = *row_user;
    }

    auto conn = node.env.pool->acquire();
    // The room as this computer will hold it, and the members an envelope may
    // make known: a direct room only ever has the two users its id names.
    const std::optional<std::string> local_kind = room_kind(*conn, e.room_id);
    if (local_kind == "org") return refuse("the organization room has no sealed rows");
    // A room already held keeps its local kind whatever the envelope claims. For a new room,
    // anything other than "group" is treated as direct, where the id itself must prove who the two
    // users are.
    const std::string kind = local_kind ? *local_kind : (e.room_kind == "group" ? "group" : "direct");
    std::vector<std::string> users = e.member_user_ids;
    // An envelope without a member list still has to make somebody known, so the row's sender and
    // the local user stand in.
    if (users.empty()) {
        if (auto sender = receive_text_member(row, "sender_user_id"); sender && !sender->empty())
            users.push_back(*sender);
        if (own) users.push_back(*own);
    }
    if (kind == "direct") {
        // The author and the local user join the candidates because the envelope's list may lack
        // them. The pair found then replaces the list: if the id stands for u1 and u2, a listed u3
        // is dropped.
        std::vector<std::string> candidates = users;
        candidates.push_back(*author);
        if (own) candidates.push_back(*own);
        auto pair = direct_pair(e.room_id, candidates);
        if (!pair) return refuse("the direct room's id does not name its users");
        if (own && pair->first != *own && pair->second != *own)
            return refuse("the direct room is not this computer's user's");
        users = {pair->first, pair->second};
    }
    // Sorting comes first because std::unique drops only neighbouring duplicates: "u2", "u1", "",
    // "u2" ends as "u1", "u2".
    std::sort(users.begin(), users.end());
    users.erase(std::unique(users.begin(), users.end()), users.end());
    users.erase(std::remove(users.begin(), users.end(), std::string()), users.end());
    // A copy of a leave this computer already applied: its author has left by
    // it, so it is held, not refused (a link that dropped before its
    // acknowledgement reached the host is handed the leave again).
    if (e.kind == "member_left" && has_departed(*conn, e.room_id, *author)) {
        // This has to come before the activity check, which would turn the departed author down
        // with a plain refusal. With already_held set, receive_chat_envelope acknowledges the copy
        // but raises no events and rotates no key.
        EnvelopeResult held = refuse("the leave is already held");
        held.already_held = true;
        return held;
    }
    if (e.kind != "member_removed") {
        // An author not yet stored as a member passes when the envelope lists them and no
        // departure is recorded here, which is how the first envelope of a new group gets in.
        // Someone who has left is refused even when listed. In a direct room the author must also
        // be one of the two users.
        const bool listed = std::find(users.begin(), users.end(), *author) != users.end();
        const bool active =
            is_active_member(*conn, e.room_id, *author) || (listed && !has_departed(*conn, e.room_id, *author));
        if (!active || (kind == "direct" && !listed)) return refuse("the author is not an active member of the room");
    }

    std::optional<std::string> creator;
    // Only a group seen for the first time needs its creator from the setting. If that cannot be
    // read the room is still made, with created_by left NULL for record_group_creator to fill
    // later.
    if (!local_kind && kind == "group") {
        try {
            creator = cloud::read_setting_value(*node.env.pool, group_creator_setting(e.room_id));
        } catch (const std::exception&) {
            creator.reset();
        }
    }

    bool applied = false;
    {
        // Room, members and the row itself become visible together at the commit.
        db::Transaction tx(*conn);
        if (local_kind) {
            // The epoch only rises: with 4 held, an envelope of epoch 3 matches no row and an
            // envelope of epoch 5 lifts it to 5.
            conn->prepare("UPDATE chat_rooms SET key_epoch = ? WHERE id = ? AND key_epoch < ?")
                .bind(1, e.key_epoch)
                .bind(2, e.room_id)
                .bind(3, e.key_epoch)
                .run();
        } else {
            // The new room starts at the envelope's epoch. The conflict clause covers a room that
            // came into being after local_kind was read.
            conn->prepare(
                    "INSERT INTO chat_rooms (id, kind, title, created_by, key_epoch)\n"
                    "             VALUES (?, ?, ?, ?, ?)\n"
                    "             ON CONFLICT(id) DO NOTHING")
                .bind(1, e.room_id)
                .bind(2, kind)
                .bind(3, e.room_title)
                .bind(4, creator)
                .bind(5, e.key_epoch)
                .run();
        }
        // Members are stored before the leave below is applied, since that is a plain UPDATE: a
        // member listed in the envelope but new to this computer needs a row for left_at to be set
        // on.
        for (const std::string& user : users)
            if (!has_departed(*conn, e.room_id, user)) upsert_member(*conn, e.room_id, user, node.device_id);

        if (e.kind == "member_left" || e.kind == "member_removed") {
            // COALESCE keeps the first departure time when a removal arrives again. The time is
            // this computer's, not the one in the sealed row.
            conn->prepare(
                    "UPDATE chat_room_members\n"
                    "                SET left_at = COALESCE(left_at, datetime('now')),\n"
                    "                    updated_at = datetime('now'),\n"
                    "                    last_modified_device = ?\n"
                    "              WHERE room_id = ? AND user_id = ?")
                .bind(1, e.sender_device_id)
                .bind(2, e.room_id)
                .bind(3, *receive_text_member(row, "user_id"))
                .run();
            applied = true;
        } else if (e.kind == "reaction") {
            // Only text that is a whole number throughout sets the flag: "1" gives 1, while "1x"
            // stops after one character and leaves 0, and empty text throws and leaves 0 too.
            std::int64_t is_deleted = 0;
            if (auto flag = receive_text_member(row, "is_deleted")) {
                try {
                    std::size_t used = 0;
                    std::int64_t v = std::stoll(*flag, &used);
                    if (used == flag->size()) is_deleted = v;
                } catch (const std::exception&) {
                    // Not a whole number: the reaction counts as not deleted.
                }
            }
            // The sender's own time of the toggle orders toggles: a replayed
            // or overtaken copy never revives a withdrawn reaction.
            auto stamped = receive_text_member(row, "updated_at");
            // misfit does not ask for this column, so its absence shows up here; the throw leaves
            // the block before the commit.
            if (!stamped) throw ChatError(core::refusal("CHAT_SEALED_REACTION_MISSING_COLUMN"));
            // With a withdrawal of 12:02 stored, a copy stamped 12:01 changes no row, applied
            // stays false and the envelope is reported as held. An equal stamp is written again.
            applied = conn->prepare(
                              "INSERT INTO chat_message_reactions\n"
                              "                (id, message_id, room_id, user_id, emoji, is_deleted,\n"
                              "                 last_modified_device, updated_at)\n"
                              "             VALUES (?, ?, ?, ?, ?, ?, ?, ?)\n"
                              "             ON CONFLICT(id) DO UPDATE SET\n"
                              "                is_deleted = excluded.is_deleted,\n"
                              "                updated_at = excluded.updated_at,\n"
                              "                last_modified_device = excluded.last_modified_device\n"
                              "             WHERE excluded.updated_at >= chat_message_reactions.updated_at")
                          .bind(1, e.message_id)
                          .bind(2, *receive_text_member(row, "message_id"))
                          .bind(3, e.room_id)
                          .bind(4, *receive_text_member(row, "user_id"))
                          .bind(5, *receive_text_member(row, "emoji"))
                          .bind(6, is_deleted)
                          .bind(7, e.sender_device_id)
                          .bind(8, *stamped)
                          .run() > 0;
        } else if (e.kind == "read_state") {
            // The two-argument MAX keeps the later mark, so a device that is behind cannot make
            // read messages unread: 12:05 held and 12:01 arriving stays 12:05. Such an envelope
            // still counts as applied.
            conn->prepare(
                    "INSERT INTO chat_read_state (id, room_id, user_id, last_read_at, last_modified_device)\n"
                    "             VALUES (?, ?, ?, ?, ?)\n"
                    "             ON CONFLICT(id) DO UPDATE SET\n"
                    "                last_read_at = MAX(last_read_at, excluded.last_read_at),\n"
                    "                updated_at = datetime('now'),\n"
                    "                last_modified_device = excluded.last_modified_device")
                .bind(1, e.message_id)
                .bind(2, e.room_id)
                .bind(3, *receive_text_member(row, "user_id"))
                .bind(4, *receive_text_member(row, "last_read_at"))
                .bind(5, e.sender_device_id)
                .run();
            applied = true;
        } else {
            // Message, edit and delete share this path. The index is refreshed inside the same
            // transaction, so it follows the row it describes.
            applied = write_message(*conn, e, row);
            if (applied) refresh_index(*conn, *key, e, row);
        }
        if (applied)
            conn->prepare("UPDATE chat_rooms SET updated_at = datetime('now') WHERE id = ?").bind(1, e.room_id).run();
        tx.commit();
    }
    // Runs after the commit because it works from the stored room and members. The result is
    // ignored: a group may have no recorded creator yet.
    if (kind == "group") (void)record_group_creator(*conn, e.room_id);
    // The transaction has been committed by now, so a higher epoch or new members from this
    // envelope are kept even though its row changed nothing.
    if (!applied) {
        EnvelopeResult held = refuse("the row is not newer than the one held");
        held.already_held = true;
        return held;
    }
    // Feeding the accepted time into the hybrid logical clock lets later local stamps sort after
    // this message. It comes last so that a refused or failed row cannot move the clock.
    if (message_row) db::hlc_observe(*receive_text_member(row, "sent_at"));
    return EnvelopeResult{true, {}};
}

// Turns the outcome into what the caller has to send on. An acknowledgement is filled in for a row
// that was applied or is already held; after a refusal or an exception it stays empty and the
// reason is logged.
EnvelopeReceipt receive_chat_envelope(const ChatNode& node, const ChatEnvelopePayload& e, const char* log_tag) {
    EnvelopeReceipt receipt;
    try {
        receipt.result = apply_chat_envelope_row(node, e);
    } catch (const std::exception& ex) {
        core::log_warn("{} could not apply chat envelope {}: {}", log_tag, e.message_id, ex.what());
        receipt.result = EnvelopeResult{false, ex.what()};
        return receipt;
    }
    // A copy of one applied before: acknowledged again, nothing else.
    if (receipt.result.already_held) {
        // Names the message, this device and the device it came from. No events go with it, since
        // a copy changes nothing on screen.
        receipt.ack = ChatAck{e.message_id, node.device_id, e.sender_device_id};
        return receipt;
    }
    if (!receipt.result.applied) {
        core::log_warn("{} chat envelope {} from {} not applied: {}", log_tag, e.message_id, e.sender_device_id,
                       receipt.result.refused);
        return receipt;
    }
    receipt.events.push_back({"sync://data-updated", Json{{"entityType", "chat_message"}, {"id", e.message_id}}});
    // The mention notice is for the signed-in user alone. It depends on the envelope's list, not
    // on its kind, and with nobody signed in it is left out.
    if (node.user_id && std::find(e.mentions.begin(), e.mentions.end(), *node.user_id) != e.mentions.end()) {
        Json payload = Json::object();
        payload["roomId"] = e.room_id;
        payload["messageId"] = e.message_id;
        payload["roomTitle"] = e.room_title ? Json(*e.room_title) : Json(nullptr);
        std::string sender;
        try {
            auto conn = node.env.pool->acquire();
            sender = device_owner(*conn, e.sender_device_id).value_or("");
        } catch (const std::exception&) {
            // The notice goes out without its sender when the device's owner cannot be read.
        }
        payload["senderUserId"] = sender;
        receipt.events.push_back({"chat://mention", std::move(payload)});
    }
    receipt.ack = ChatAck{e.message_id, node.device_id, e.sender_device_id};
    // After a leave the room gets a new key, so the departed member's old one does not open what
    // is written later. A repeated leave has returned above and causes no second rotation.
    if (is_member_leave_kind(e.kind)) receipt.key_frames = rotate_room_key(node.env, e.room_id, node.device_id);
    return receipt;
}

// ---- room keys -------------------------------------------------------------

std::optional<std::string> record_group_creator(db::Connection& conn, const std::string& room_id) {
    // Returns the recorded creator if there is one, otherwise tries to derive it from the members.
    // Any database error counts as no creator, so callers need no handling of their own.
    try {
        if (auto creator = room_created_by(conn, room_id)) return creator;
        auto st = conn.prepare(
            "SELECT user_id FROM chat_room_members WHERE room_id = ? AND role = 'admin' AND is_deleted = 0");
        st.bind(1, room_id);
        std::vector<std::string> admins;
        while (st.step()) admins.push_back(st.text(0));
        // A single admin is taken as the creator. With none or with two the answer would be a
        // guess, so nothing is recorded. The query does not look at left_at, so an admin who has
        // left is counted too.
        if (admins.size() != 1) return std::nullopt;
        // The conditions protect a creator recorded in the meantime and leave direct rooms alone.
        // The value is read again afterwards so that the caller gets what is really stored.
        conn.prepare("UPDATE chat_rooms SET created_by = ? WHERE id = ? AND kind = 'group' AND created_by IS NULL")
            .bind(1, admins[0])
            .bind(2, room_id)
            .run();
        return room_created_by(conn, room_id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

// Lowercase or uppercase 8-4-4-4-12 hexadecimal: the form of a group's id.
bool is_uuid_text(const std::string& id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // One comparison catches both errors: a dash position holding something else, and a dash
        // where a digit belongs.
        if (dash != (id[i] == '-')) return false;
        // The cast matters because isxdigit is undefined for negative values, which a plain char
        // can have for bytes above 127.
        if (!dash && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
    }
    return true;
}

// A key of a room this computer has not heard of yet: the room's first
// envelope will create it, and without the key that envelope could not be
// read. Taken only from a known, verified device whose owner is this
// computer's user, or shares the direct room the id stands for, or for a
// group's id; stored only where no key of that epoch is held.
KeyFrameResult take_key_of_unknown_room(const ChatNode& node, const ChatRoomKeyPayload& f) {
    KeyFrameResult out;
    // Sets the reason and returns a copy of the result, on which stored has not been set.
    auto refused = [&](std::string why) {
        out.refused = std::move(why);
        return out;
    };
    if (f.sender_device_id.empty()) return refused("the key names no sender");
    if (!node.user_id) return refused("nobody is signed in on this computer");
    std::string introducer;
    {
        auto conn = node.env.pool->acquire();
        const std::optional<std::string> owner = device_owner(*conn, f.sender_device_id);
        if (!owner) return refused("the sending device is not known here");
        if (!device_identity_verified(*conn, f.sender_device_id))
            return refused("the sending device is not verified here");
        // There are three ways in: a device of the same user may introduce any room id, another
        // user's device the direct room of the two, and any other room only when its id has the
        // form of a group's.
        const bool own = *owner == *node.user_id;
        const bool our_direct_room = !own && f.room_id == direct_room_id(*owner, *node.user_id);
        if (!own && !our_direct_room && !is_uuid_text(f.room_id))
            return refused("the room is not held here and the sender may not introduce it");
        introducer = *owner;
    }
    if (!node.device_secret) return refused("this device has no device key");
    try {
        const Key32 key = open_sealed_room_key(*node.device_secret, f.sealed_key_b64);
        // A key already held for this epoch is not replaced. A failure to open or to store ends in
        // a refusal, so no creator is noted for a key that was not taken.
        store_room_key_once(*node.env.keys, f.room_id, f.epoch, key);
    } catch (const std::exception& e) {
        core::log_warn("[LocalSync] could not take a room key for new room {} epoch {}: {}", f.room_id, f.epoch,
                       e.what());
        return refused(e.what());
    }
    // The first introducer of a group is its creator, as the first key held
    // is the one kept.
    if (is_uuid_text(f.room_id)) {
        try {
            const std::string setting = group_creator_setting(f.room_id);
            // Reading first keeps the earliest introducer: a key for the same group from another
            // user's device later does not change it. A failure here is only logged, as the key
            // itself is already stored.
            if (!cloud::read_setting_value(*node.env.pool, setting))
                cloud::write_device_setting(*node.env.pool, setting, introducer);
        } catch (const std::exception& e) {
            core::log_warn("[LocalSync] could not note who introduced room {}: {}", f.room_id, e.what());
        }
    }
    out.stored = true;
    out.events.push_back({"chat://room-key", Json{{"roomId", f.room_id}, {"epoch", f.epoch}}});
    return out;
}

}  // namespace

// Takes a key addressed to this device. The sender's right to supply it is settled before the
// sealed key is opened, and the room's epoch is raised last, once the key is known to be in the
// store.
KeyFrameResult apply_chat_room_key_frame(const ChatNode& node, const ChatRoomKeyPayload& f) {
    KeyFrameResult out;
    auto refused = [&](std::string why) {
        out.refused = std::move(why);
        return out;
    };
    if (f.for_device_id != node.device_id) return refused("the key is for another device");
    std::optional<std::string> kind;
    std::int64_t current = 0;
    std::optional<std::string> authority;
    std::optional<std::string> owner;
    // Stays at -1 unless the count is read. Only an exact 0 permits replacing a held key further
    // down, so an unknown count keeps the local one.
    std::int64_t messages = -1;
    try {
        auto conn = node.env.pool->acquire();
        kind = room_kind(*conn, f.room_id);
        // With no room there are no members or epoch to check against, so a different set of rules
        // applies.
        if (!kind) return take_key_of_unknown_room(node, f);
        if (kind != "group" && kind != "direct") return refused("the room is not a direct or group room held here");
        if (f.sender_device_id.empty()) return refused("the key names no sender");
        owner = device_owner(*conn, f.sender_device_id);
        if (!owner) return refused("the sending device is not known here");
        if (!device_identity_verified(*conn, f.sender_device_id))
            return refused("the sending device is not verified here");
        if (!is_active_member(*conn, f.room_id, *owner)) return refused("the sender is not an active member");
        current = room_key_epoch(*conn, f.room_id);
        // Any active member with a verified device may supply a key for the current or an earlier
        // epoch; a higher one must come from the key authority. With the room at 2, a key for
        // epoch 2 passes this step, and one for epoch 3 needs the authority.
        if (f.epoch > current) {
            // For a group the creator may be derived from its single admin and recorded on the
            // way; for a direct room only what is stored is used.
            std::optional<std::string> creator =
                *kind == "group" ? record_group_creator(*conn, f.room_id) : room_created_by(*conn, f.room_id);
            authority = room_key_authority(*kind, creator, active_member_ids(*conn, f.room_id));
            if (!authority) {
                core::log_warn(
                    "[LocalSync] room {}: refused a key of epoch {} from {}: the room has no recorded key authority",
                    f.room_id, f.epoch, f.sender_device_id);
                return refused("the room has no key authority");
            }
            // Users are compared, not devices, so any verified device of the authority may
            // introduce the epoch.
            if (*authority != *owner) return refused("only the room's key authority introduces a new epoch");
        }
        auto st = conn->prepare("SELECT COUNT(*) FROM chat_messages WHERE room_id = ?");
        st.bind(1, f.room_id);
        if (st.step()) messages = st.int64(0);
    } catch (const std::exception& e) {
        return refused(e.what());
    }
    if (!node.device_secret) return refused("this device has no device key");
    Key32 key;
    try {
        key = open_sealed_room_key(*node.device_secret, f.sealed_key_b64);
    } catch (const std::exception& e) {
        core::log_warn("[LocalSync] could not open a room key for {} epoch {}: {}", f.room_id, f.epoch, e.what());
        return refused(e.what());
    }
    // There are three cases: nothing held, so the key is stored; the same bytes held, so nothing
    // is done; a different key held, where the message count decides.
    std::optional<Key32> held = load_room_key(*node.env.keys, f.room_id, f.epoch);
    try {
        if (!held) {
            // Refuses an entry that exists but cannot be read now.
            store_room_key_once(*node.env.keys, f.room_id, f.epoch, key);
        } else if (held->bytes != key.bytes) {
            // With no messages in the room nothing stored here depends on the old key, so the
            // arriving one replaces it and both sides agree. Once there are messages, replacing it
            // could leave their bodies unreadable.
            if (messages == 0) {
                store_room_key(*node.env.keys, f.room_id, f.epoch, key);
            } else {
                core::log_warn(
                    "[LocalSync] room {}: a different epoch-{} key arrived but this device already has messages here; "
                    "keeping the local key",
                    f.room_id, f.epoch);
            }
        }
    } catch (const std::exception& e) {
        core::log_warn("[LocalSync] could not store the room key for {} epoch {}: {}", f.room_id, f.epoch, e.what());
    }
    // The epoch rises only to a key this computer holds: sending never stops
    // for want of the current key.
    if (!load_room_key(*node.env.keys, f.room_id, f.epoch)) return refused("the key of that epoch is not held here");
    // Reports that a key of this epoch is held here, which is also the case when the local key was
    // kept over the one that arrived.
    out.stored = true;
    try {
        auto conn = node.env.pool->acquire();
        // The update only raises the epoch. A failure is logged and the key still counts as
        // stored, since an envelope of that epoch raises it as well when applied.
        conn->prepare("UPDATE chat_rooms SET key_epoch = ? WHERE id = ? AND key_epoch < ?")
            .bind(1, f.epoch)
            .bind(2, f.room_id)
            .bind(3, f.epoch)
            .run();
    } catch (const std::exception& ex) {
        core::log_warn("[LocalSync] could not raise the key epoch of room {}: {}", f.room_id, ex.what());
    }
    out.events.push_back({"chat://room-key", Json{{"roomId", f.room_id}, {"epoch", f.epoch}}});
    return out;
}

// Answers another device's request with the room's current key, sealed for that device. A refusal
// produces no reply.
KeyFrameResult apply_chat_room_key_frame(const ChatNode& node, const ChatRoomKeyRequest& r) {
    KeyFrameResult out;
    auto refused = [&](std::string why) {
        out.refused = std::move(why);
        return out;
    };
    if (r.requesting_device_id == node.device_id) return refused("a device does not answer itself");
    // Room membership is judged from the open database, so that database has to belong to the
    // signed-in member's organization before a key is given out on its word.
    if (!node.database_is_members_org)
        return refused("the open database does not belong to the signed-in member's organization");
    std::optional<std::string> owner;
    std::optional<std::string> public_key;
    try {
        // Decided in a block of its own so that the connection is back in the pool before the room
        // and its members are created through the pool.
        bool make_direct_room = false;
        {
            auto conn = node.env.pool->acquire();
            owner = device_owner(*conn, r.requesting_device_id);
            if (!owner || !device_identity_verified(*conn, r.requesting_device_id))
                return refused("the requesting device is not known and verified here");
            // A direct room the other user opened first: its key authority's
            // computer makes the room and its first key on request.
            make_direct_room = !room_kind(*conn, r.room_id) && node.user_id && *owner != *node.user_id &&
                               direct_room_id(*node.user_id, *owner) == r.room_id &&
                               room_key_authority("direct", std::nullopt, {*node.user_id, *owner}) == *node.user_id;
        }
        // Only the user whom room_key_authority names for the pair makes the room, so the two
        // sides do not each create a first key of their own.
        if (make_direct_room) {
            (void)create_chat_room(*node.env.pool, r.room_id, "direct", std::nullopt, *node.user_id, node.device_id);
            // Both users must be stored as members, or the membership check below would refuse the
            // very request that led to the room.
            add_room_member(*node.env.pool, r.room_id, *node.user_id, "member", node.device_id);
            add_room_member(*node.env.pool, r.room_id, *owner, "member", node.device_id);
        }
        // The key authority's computer answers for a direct room of the pair
        // it holds without a key (opened here first by the other user).
        if (node.user_id && *owner != *node.user_id && direct_room_id(*node.user_id, *owner) == r.room_id)
            ensure_initial_room_key(node.env, r.room_id, *node.user_id);
        // A fresh connection, taken after the steps above so that it sees the room, members and
        // epoch they may have written.
        auto conn = node.env.pool->acquire();
        if (!is_active_member(*conn, r.room_id, *owner)) return refused("the requester is not an active member");
        auto st = conn->prepare("SELECT public_key_b64 FROM org_device_keys WHERE id = ? AND is_deleted = 0");
        st.bind(1, r.requesting_device_id);
        if (st.step()) public_key = st.optional_text(0);
        if (!public_key) return refused("the requesting device has no public key");
        // Only the key of the current epoch is handed out. With the room at epoch 3 the requester
        // gets that one key; envelopes sealed under epochs 1 and 2 need keys it already holds.
        std::int64_t epoch = room_key_epoch(*conn, r.room_id);
        std::optional<Key32> key = load_room_key(*node.env.keys, r.room_id, epoch);
        if (!key) return refused("no key of the room's current epoch here");
        // The key is sealed to the public key on record for the requester. The last two fields
        // name receiver and sender, which the overload for arriving keys checks on the other side.
        ChatRoomKeyPayload reply{r.room_id, epoch, seal_room_key_for_device(*public_key, *key), r.requesting_device_id,
                                 node.device_id};
        out.replies.push_back(std::move(reply));
    } catch (const std::exception& e) {
        return refused(e.what());
    }
    return out;
}

// The member names are the wire format shared with the other devices, so a change here has to be
// matched where the frame is read.
Json room_key_frame_json(const ChatRoomKeyPayload& f) {
    return receive_frame_of("ChatRoomKey", Json{{"room_id", f.room_id},
                                                {"epoch", f.epoch},
                                                {"sealed_key_b64", f.sealed_key_b64},
                                                {"for_device_id", f.for_device_id},
                                                {"sender_device_id", f.sender_device_id}});
}

Json room_key_request_json(const ChatRoomKeyRequest& r) {
    return receive_frame_of("ChatRoomKeyRequest",
                            Json{{"room_id", r.room_id}, {"requesting_device_id", r.requesting_device_id}});
}

// Sends the request and does not wait: the key arrives later as a ChatRoomKey frame. A failed send
// is only logged, so the caller learns nothing from a normal return.
void request_direct_room_key(const ChatEnv& env, const std::string& room_id) {
    try {
        (void)env.link->send_sync_message(room_key_request_json({room_id, env.link->sync_device_id()}));
    } catch (const std::exception& e) {
        core::log_warn("[LocalSync] could not ask for the key of room {}: {}", room_id, e.what());
    }
}

}  // namespace talvenora::chat
