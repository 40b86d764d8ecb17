/*
 * Carries out what a user does in chat: sending, editing and deleting messages, reacting, marking
 * rooms as read, and making, extending and leaving rooms. Message and reaction changes share one
 * path: check access and the request, prepare the values, write them in a short transaction that
 * also logs the change, and hand the row to relay after the commit. A relay that fails is logged
 * and does not undo the write. Making a room stores its rows first, sees to its key, and then
 * announces the room and seals the key for its members.
 */
#include "chat/send.hpp"

#include <fmt/format.h>

#include <exception>

#include "chat/keys.hpp"
#include "chat/outbox.hpp"
#include "chat/receive.hpp"
#include "chat/search.hpp"
#include "core/command.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "db/hlc.hpp"
#include "db/sqlite.hpp"
#include "documents/attachments.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::chat {

namespace {

using core::CommandError;
using core::Json;

std::string trimmed(const std::string& s) {
    return platform::trim_unicode_space(s);
}

// The search index follows the write inside its transaction, so that a
// deletion committing before or after never meets a stale index row. Its
// failure never fails the write.
template <class F>
void keep_index(F&& f) {
    // The caller's transaction goes on after a failure here, which is why index_chat_message and
    // the room update in send_message bring their own savepoints.
    try {
        f();
    } catch (const std::exception& e) {
        core::log_warn("[chat] the message search index was not updated: {}", e.what());
    }
}

// After the commit: an organization-room row goes out as an ordinary sync
// row, any other as a sealed envelope with its outbox entries.
void relay(const ChatEnv& env, const std::string& table, const std::string& entity_type, const std::string& row_id,
           const std::string& room_id, const std::string& device, const std::string& kind,
           const std::string& log_kind) {
    // Queueing has a transaction of its own, apart from the one that wrote the row, so a failure
    // here leaves the user's change in place. The link is used only after the commit. An empty
    // envelope is what selects the ordinary broadcast.
    std::optional<ChatEnvelopePayload> envelope;
    try {
        auto conn = env.pool->acquire();
        db::Transaction tx(*conn);
        envelope = queue_chat_envelope(*conn, *env.keys, table, row_id, room_id, device, kind);
        tx.commit();
    } catch (const std::exception& e) {
        core::log_warn("[LocalSync] could not build the {} envelope for {}: {}", log_kind, row_id, e.what());
        return;
    }
    if (envelope) {
        (void)env.link->deliver_chat_envelope(*envelope);
    } else {
        (void)env.link->broadcast_row_change(entity_type, row_id);
    }
}

// What the judges below need to know of a stored message, and the attachment fields that
// delete_message still needs once they are cleared from the row. in_room refers to the room that
// look_up was asked about.
struct MessageState {
    std::string sender;
    bool is_deleted = false;
    bool in_room = false;
    std::string sent_at;
    std::optional<std::string> attachment_id;
    std::optional<std::string> sha256;
};

// Finds the message by its id alone and compares the room in the SELECT, so a caller can tell a
// missing message from one in another room. The struct wants in_room before sent_at, so columns 3
// and 2 are read in that order.
std::optional<MessageState> look_up(db::Connection& conn, const std::string& room_id, const std::string& message_id) {
    auto st = conn.prepare(
        "SELECT sender_user_id, is_deleted, sent_at, (room_id = ?) AS in_room, attachment_id, sha256\n"
        "FROM chat_messages WHERE id = ?");
    st.bind(1, room_id).bind(2, message_id);
    if (!st.step()) return std::nullopt;
    return MessageState{st.text(0), st.int64(1) != 0,    st.int64(3) != 0,
                        st.text(2), st.optional_text(4), st.optional_text(5)};
}

// The order of the tests decides what the user is told: a message of another room counts as not
// found, and someone else's message is refused before its deletion is mentioned. As every refusal
// throws, a caller may use m without testing it afterwards.
void judge_edit(const std::optional<MessageState>& m, const std::string& user) {
    if (!m || !m->in_room) throw core::refusal("MESSAGE_NOT_FOUND");
    if (m->sender != user) throw core::refusal("CAN_ONLY_EDIT_OWN_MESSAGES");
    if (m->is_deleted) throw core::refusal("CANNOT_EDIT_DELETED_MESSAGE");
}

// The sender plays no part, since members react to each other's messages. A message of another
// room is answered like a deleted one here, not like a missing one as in judge_edit.
void judge_reaction(const std::optional<MessageState>& m) {
    if (!m) throw core::refusal("MESSAGE_NOT_FOUND");
    if (!m->in_room || m->is_deleted) throw core::refusal("CANNOT_REACT_MESSAGE");
}

// The decoder does not know which field it is reading, so its error is thrown again with the
// field's name added, and the caller learns which of the six values was wrong.
std::int64_t whole_number(const Json& v, const char* field) {
    try {
        return core::decode_value<std::int64_t>(v);
    } catch (const core::DecodeError& e) {
        throw core::DecodeError(fmt::format("{} for field `{}`", e.what(), field));
    }
}

std::string text_field(const Json& v, const char* field) {
    try {
        return core::decode_value<std::string>(v);
    } catch (const core::DecodeError& e) {
        throw core::DecodeError(fmt::format("{} for field `{}`", e.what(), field));
    }
}

// Refuses an attachment this scope of the store does not hold as described.
void check_attachment(const documents::AttachmentStore& store, const AttachmentMeta& meta) {
    // Organization, id, hash and size must all match the stored row. send_message calls this after
    // taking the guard for the hash, so that the row cannot be reclaimed between this test and the
    // insert.
    auto conn = store.pool->acquire();
    auto st = conn->prepare("SELECT sha256, byte_size FROM attachments WHERE org_id = ? AND id = ?");
    st.bind(1, store.org_id).bind(2, meta.attachment_id);
    if (!st.step() || st.text(0) != meta.sha256 || st.int64(1) != meta.byte_size) {
        throw core::refusal("ATTACHMENT_NOT_FOUND");
    }
}

}  // namespace

// edit_message and toggle_reaction call this between their first look and their write transaction,
// the gap in which another change can commit. It does nothing unless set, and one slot is shared
// by the whole process.
std::function<void()>& write_pause_for_tests() {
    static std::function<void()> pause;
    return pause;
}

// Accepts an array of exactly six values in the order of kKeys, or an object with those names.
// Both are brought into the same six slots, so decoding and its errors are shared. A new field has
// to be added to kKeys, to the slots and to the counts in the loops together. Unknown names in an
// object are ignored.
AttachmentMeta read_attachment_meta(const Json& value) {
    static constexpr const char* kKeys[] = {"attachmentId", "fileName", "mime", "byteSize", "sha256", "durationMs"};
    Json values[6];
    if (value.is_array()) {
        if (value.size() != 6)
            throw core::DecodeError(fmt::format("invalid length {}, expected an array of 6 elements", value.size()));
        for (int i = 0; i < 6; ++i) values[i] = value[static_cast<std::size_t>(i)];
    } else if (value.is_object()) {
        for (int i = 0; i < 6; ++i) {
            auto it = value.find(kKeys[i]);
            if (it == value.end()) {
                // Only the last slot, durationMs, may be absent from an object; it then counts as
                // null and duration_ms stays unset. An array must carry the null itself, as five
                // elements are refused.
                if (i < 5) throw core::DecodeError(fmt::format("missing field `{}`", kKeys[i]));
                values[i] = nullptr;
            } else {
                values[i] = *it;
            }
        }
    } else {
        throw core::DecodeError("invalid type: " + core::describe_value(value) + ", expected struct AttachmentMeta");
    }
    AttachmentMeta meta;
    meta.attachment_id = text_field(values[0], kKeys[0]);
    meta.file_name = text_field(values[1], kKeys[1]);
    meta.mime = text_field(values[2], kKeys[2]);
    meta.byte_size = whole_number(values[3], kKeys[3]);
    meta.sha256 = text_field(values[4], kKeys[4]);
    if (!values[5].is_null()) meta.duration_ms = whole_number(values[5], kKeys[5]);
    return meta;
}

// The id and the time are fixed once and serve the message row, the index and the relay alike.
// Connections are taken in short scopes, so none is held from here while waiting for the
// attachment guard or while relaying.
ChatMessage send_message(const ChatEnv& env, const std::string& user, const SendRequest& request) {
    const std::string device = env.link->sync_device_id();
    if (request.kind == "system") throw core::refusal("SYSTEM_MESSAGE_CANNOT_SENT_CLIENT");
    if (request.kind != "text" && request.kind != "image" && request.kind != "file" && request.kind != "voice")
        throw core::refusal("UNKNOWN_MESSAGE_KIND", {request.kind});
    std::optional<std::string> body = request.body;
    // Trimming only decides whether there is a body; what is stored is the text as typed, unlike
    // in edit_message. Blanks sent along with an attachment count as no body.
    if (body && trimmed(*body).empty()) body.reset();
    if (!body && !request.attachment) throw core::refusal("MESSAGE_NEEDS_TEXT_ATTACHMENT");
    {
        auto conn = env.pool->acquire();
        require_room_access(*conn, request.room_id, user);
    }
    // The named bytes must be this scope's row as the upload described it;
    // the guard keeps a concurrent reclaim from taking them before the row
    // that names them is committed.
    std::optional<documents::AttachmentGuard::Lease> lease;
    if (request.attachment) {
        documents::AttachmentStore store = documents::open_attachment_store(env.pool);
        lease.emplace(documents::attachment_guard().lock(store.org_id, request.attachment->sha256));
        check_attachment(store, *request.attachment);
    }
    const std::string id = core::new_uuid();
    const std::string sent_at = db::hlc_now();
    // From here the text exists in two forms. stored_body goes into the row and is sealed when the
    // room has a key; body stays readable for the search index, which could not match words in
    // sealed text.
    std::optional<std::string> stored_body = body;
    std::int64_t epoch = 0;
    {
        auto conn = env.pool->acquire();
        auto key = current_room_key(*conn, *env.keys, request.room_id);
        if (key) {
            // Epoch and key come from the same pair, so the row names the key that sealed its body
            // even when the room is rotated before the insert. A message with only an attachment
            // records the epoch too.
            epoch = key->first;
            if (body) {
                try {
                    stored_body = seal_body(key->second, request.room_id, *body);
                } catch (const crypto::CipherError& e) {
                    throw db::refusal_behind_code("CHAT_SEAL_MESSAGE_FAILED", e);
                }
            }
        }
    }
    {
        // The message row and its organization-room log entry are committed together, so neither
        // can exist without the other. Sealing was done beforehand to keep this transaction short.
        auto conn = env.pool->acquire();
        db::Transaction tx(*conn);
        const AttachmentMeta* a = request.attachment ? &*request.attachment : nullptr;
        auto st = conn->prepare(
            "INSERT INTO chat_messages\n"
            "           (id, room_id, sender_user_id, kind, body, sent_at,\n"
            "            attachment_id, file_name, mime, byte_size, sha256, duration_ms,\n"
            "            key_epoch, last_modified_device)\n"
            "         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        st.bind(1, id)
            .bind(2, request.room_id)
            .bind(3, user)
            .bind(4, request.kind)
            .bind(5, stored_body)
            .bind(6, sent_at);
        if (a) {
            st.bind(7, a->attachment_id).bind(8, a->file_name).bind(9, a->mime).bind(10, a->byte_size);
            st.bind(11, a->sha256).bind(12, a->duration_ms);
        } else {
            // The statement names the same fourteen columns with or without an attachment. Slots 7
            // to 12 belong to the attachment and are set to NULL as a group.
            for (int i = 7; i <= 12; ++i) st.bind(i, nullptr);
        }
        st.bind(13, epoch).bind(14, device);
        st.run();
        log_org_room_change(*conn, "chat_messages", id, "insert", request.room_id, device);
        if (body) keep_index([&] { index_chat_message(*conn, id, request.room_id, sent_at, user, *body); });
        // The room moves up the room list with the message (its failure
        // never fails the send; one commit instead of two).
        keep_index([&] {
            // Confines a failure to this update, so the message inserted before it stays intact
            // and can still be committed.
            conn->execute("SAVEPOINT chat_touch_room");
            try {
                conn->prepare("UPDATE chat_rooms SET updated_at = datetime('now') WHERE id = ?")
                    .bind(1, request.room_id)
                    .run();
                conn->execute("RELEASE chat_touch_room");
            } catch (...) {
                conn->execute("ROLLBACK TO chat_touch_room; RELEASE chat_touch_room");
                throw;
            }
        });
        tx.commit();
    }
    // The message now keeps its file itself: the upload's hold may go.
    if (request.attachment) documents::release_unnamed_upload(request.attachment->attachment_id);
    // The lease ends here and not with the function, so that reading back and relaying do not keep
    // others waiting for this file's hash.
    lease.reset();
    // The message is committed: it is delivered even when reading it back
    // fails, so a retry of the caller never sends it twice.
    std::optional<ChatMessage> message;
    std::exception_ptr read_back_error;  // thrown as it came: a refusal with its code, or a fault
    try {
        auto conn = env.pool->acquire();
        message = load_chat_message(*conn, *env.keys, id);
    } catch (const std::exception&) {
        read_back_error = std::current_exception();
    }
    relay(env, "chat_messages", "chat_message", id, request.room_id, device, "message", "chat");
    if (!message) std::rethrow_exception(read_back_error);
    return std::move(*message);
}

// The message is judged once before sealing, to refuse early, and again inside the write
// transaction. Body, epoch and edit time change together, while sent_at is left alone, so the
// message keeps its place among search hits.
ChatMessage edit_message(const ChatEnv& env, const std::string& user, const std::string& room_id,
                         const std::string& message_id, const std::string& body) {
    const std::string device = env.link->sync_device_id();
    const std::string text = trimmed(body);
    std::string stored;
    std::int64_t epoch = 0;
    {
        auto conn = env.pool->acquire();
        require_room_access(*conn, room_id, user);
        if (text.empty()) throw core::refusal("EDITED_MESSAGE_CANNOT_EMPTY");
        judge_edit(look_up(*conn, room_id, message_id), user);
        auto key = current_room_key(*conn, *env.keys, room_id);
        stored = text;
        if (key) {
            // The room may have been rotated since the message was sent. A message sent under
            // epoch 2 and edited while the room is at 3 is sealed with the key of epoch 3, so
            // key_epoch must be rewritten along with the body.
            epoch = key->first;
            try {
                stored = seal_body(key->second, room_id, text);
            } catch (const crypto::CipherError& e) {
                throw db::refusal_behind_code("CHAT_SEAL_EDITED_MESSAGE_FAILED", e);
            }
        }
    }
    const std::string edited_at = db::hlc_now();
    if (auto pause = write_pause_for_tests()) pause();
    {
        auto conn = env.pool->acquire();
        db::Transaction tx(*conn);
        // Judged again under the write lock: a deletion that committed since
        // the first look must not get its body written back.
        std::optional<MessageState> m = look_up(*conn, room_id, message_id);
        judge_edit(m, user);
        conn->prepare(
                "UPDATE chat_messages\n"
                "SET body = ?, edited_at = ?, key_epoch = ?, last_modified_device = ?\n"
                "WHERE id = ?")
            .bind(1, stored)
            .bind(2, edited_at)
            .bind(3, epoch)
            .bind(4, device)
            .bind(5, message_id)
            .run();
        log_org_room_change(*conn, "chat_messages", message_id, "update", room_id, device);
        // The index row is rebuilt with the original sender and send time from m and the new
        // readable text. Passing edited_at instead would move the hit to another place in the
        // results.
        keep_index([&] { index_chat_message(*conn, message_id, room_id, m->sent_at, m->sender, text); });
        tx.commit();
    }
    std::optional<ChatMessage> message;
    std::exception_ptr read_back_error;  // thrown as it came: a refusal with its code, or a fault
    try {
        auto conn = env.pool->acquire();
        message = load_chat_message(*conn, *env.keys, message_id);
    } catch (const std::exception&) {
        read_back_error = std::current_exception();
    }
    relay(env, "chat_messages", "chat_message", message_id, room_id, device, "edit", "edit");
    if (!message) std::rethrow_exception(read_back_error);
    return std::move(*message);
}

// The row is kept and emptied, with is_deleted set, so that the deletion itself can be relayed as
// a change of the row. Deleting a message again writes nothing new, but relays the row once more.
void delete_message(const ChatEnv& env, const std::string& user, const std::string& room_id,
                    const std::string& message_id) {
    std::optional<documents::AttachmentStore> store;
    // Opened before anything is changed. A failure costs only the reclaim of the file: store stays
    // empty and the message is deleted all the same.
    try {
        store = documents::open_attachment_store(env.pool);
    } catch (const std::exception& e) {
        core::log_warn("[chat] could not open the attachments store to reclaim a deleted message's file: {}", e.what());
    }
    const std::string device = env.link->sync_device_id();
    {
        auto conn = env.pool->acquire();
        require_room_access(*conn, room_id, user);
        std::optional<MessageState> m = look_up(*conn, room_id, message_id);
        if (!m || !m->in_room) throw core::refusal("MESSAGE_NOT_FOUND");
        if (m->sender != user) throw core::refusal("CAN_ONLY_DELETE_OWN_MESSAGES");
    }
    std::optional<MessageState> deleted;
    {
        auto conn = env.pool->acquire();
        db::Transaction tx(*conn);
        std::optional<MessageState> m = look_up(*conn, room_id, message_id);
        // For a message already deleted the block ends without a commit and the variable deleted
        // stays empty, so its deletion time is not replaced and no second reclaim is tried.
        if (m && !m->is_deleted) {
            conn->prepare(
                    "UPDATE chat_messages\n"
                    "SET is_deleted = 1, deleted_at = ?, body = NULL,\n"
                    "attachment_id = NULL, file_name = NULL, mime = NULL,\n"
                    "byte_size = NULL, sha256 = NULL, duration_ms = NULL,\n"
                    "last_modified_device = ?\n"
                    "WHERE id = ?")
                .bind(1, db::hlc_now())
                .bind(2, device)
                .bind(3, message_id)
                .run();
            log_org_room_change(*conn, "chat_messages", message_id, "update", room_id, device);
            keep_index([&] { unindex_chat_message(*conn, message_id); });
            tx.commit();
            // m was read before the update and still holds the attachment id and hash that the row
            // has just lost. It is handed on only after the commit, so no file is reclaimed for a
            // deletion that did not take effect.
            deleted = m;
        }
    }
    if (deleted && deleted->attachment_id && !deleted->attachment_id->empty() && store) {
        const std::string attachment = *deleted->attachment_id;
        // Asked after the commit, when this message no longer names the attachment, so its own
        // former use cannot keep the file.
        auto in_use = [&] { return documents::attachment_in_use(*env.pool, attachment); };
        documents::reclaim_if_unused(*store, attachment, deleted->sha256, in_use, [](const std::string&) {});
    }
    relay(env, "chat_messages", "chat_message", message_id, room_id, device, "delete", "delete");
}

// A reaction is one row whose id is computed from message, user and emoji. The first toggle
// inserts it with is_deleted 0, the second meets the same id and sets 1 - 0 = 1, the third 1 - 1 =
// 0. Taking a reaction back thus leaves a row that can be relayed. The result is true when the
// reaction is on afterwards.
bool toggle_reaction(const ChatEnv& env, const std::string& user, const std::string& room_id,
                     const std::string& message_id, const std::string& emoji) {
    const std::string device = env.link->sync_device_id();
    const std::string e = trimmed(emoji);
    {
        auto conn = env.pool->acquire();
        require_room_access(*conn, room_id, user);
        // The limit counts bytes, not characters: four emoji of four bytes each make 16 and pass,
        // a fifth makes 20 and is refused. The id is built from the trimmed text, so blanks around
        // an emoji do not make a second reaction.
        if (e.empty() || e.size() > 16) throw core::refusal("NOT_VALID_REACTION");
        judge_reaction(look_up(*conn, room_id, message_id));
    }
    const std::string id = reaction_row_id(message_id, user, e);
    if (auto pause = write_pause_for_tests()) pause();
    bool present;
    {
        auto conn = env.pool->acquire();
        db::Transaction tx(*conn);
        judge_reaction(look_up(*conn, room_id, message_id));
        conn->prepare(
                "INSERT INTO chat_message_reactions\n"
                "(id, message_id, room_id, user_id, emoji, is_deleted, last_modified_device, updated_at)\n"
                "VALUES (?, ?, ?, ?, ?, 0, ?, ?)\n"
                "ON CONFLICT(id) DO UPDATE SET\n"
                "is_deleted = 1 - chat_message_reactions.is_deleted,\n"
                "updated_at = excluded.updated_at,\n"
                "last_modified_device = excluded.last_modified_device")
            .bind(1, id)
            .bind(2, message_id)
            .bind(3, room_id)
            .bind(4, user)
            .bind(5, e)
            .bind(6, device)
            // The toggle's clock time travels with the row: receivers keep
            // the newest toggle, whatever order copies arrive in.
            .bind(7, db::hlc_now())
            .run();
        // The upsert decides the new state, so it is read back, and inside the transaction, before
        // another toggle can flip it again.
        auto st = conn->prepare("SELECT is_deleted FROM chat_message_reactions WHERE id = ?");
        st.bind(1, id);
        present = st.step() && st.int64(0) == 0;
        log_org_room_change(*conn, "chat_message_reactions", id, "update", room_id, device);
        tx.commit();
    }
    relay(env, "chat_message_reactions", "chat_message_reaction", id, room_id, device, "reaction", "reaction");
    return present;
}

// Stores one marker per room and user. Unlike messages it does not go through relay: the envelope
// is built here from the stored row, and a failure after the commit is logged while the marker
// stays.
void mark_read(const ChatEnv& env, const std::string& user, const std::string& room_id, const std::string& up_to) {
    const std::string device = env.link->sync_device_id();
    {
        auto conn = env.pool->acquire();
        require_room_access(*conn, room_id, user);
    }
    const std::string id = read_state_row_id(room_id, user);
    {
        auto conn = env.pool->acquire();
        db::Transaction tx(*conn);
        // Looked up before the upsert, which does not reveal whether it inserted or updated,
        // because the log entry below has to name one of the two.
        bool existed;
        {
            auto st = conn->prepare("SELECT id FROM chat_read_state WHERE id = ?");
            st.bind(1, id);
            existed = st.step();
        }
        // MAX keeps the later of the two times, so the marker does not move back: read up to 10:05
        // and then marked at 10:03, it stays at 10:05. up_to must therefore have a form that sorts
        // in order of time. The device and updated_at are rewritten either way.
        conn->prepare(
                "INSERT INTO chat_read_state (id, room_id, user_id, last_read_at, last_modified_device)\n"
                "         VALUES (?, ?, ?, ?, ?)\n"
                "         ON CONFLICT(id) DO UPDATE SET\n"
                "            last_read_at = MAX(last_read_at, excluded.last_read_at),\n"
                "            updated_at = datetime('now'),\n"
                "            last_modified_device = excluded.last_modified_device")
            .bind(1, id)
            .bind(2, room_id)
            .bind(3, user)
            .bind(4, up_to)
            .bind(5, device)
            .run();
        log_org_room_change(*conn, "chat_read_state", id, existed ? "update" : "insert", room_id, device);
        tx.commit();
    }
    // The marker of a private room goes once, sealed, without an outbox entry.
    try {
        auto conn = env.pool->acquire();
        std::optional<std::string> kind = room_kind(*conn, room_id);
        if (!kind || *kind == "org") return;
        {
            auto st = conn->prepare("SELECT id FROM chat_read_state WHERE id = ?");
            st.bind(1, id);
            if (!st.step()) return;
        }
        ChatEnvelopePayload e;
        e.message_id = id;
        e.room_id = room_id;
        e.room_kind = *kind;
        e.kind = "read_state";
        e.sender_device_id = device;
        {
            // Epoch and title come from one read, and the key is then loaded for exactly that
            // epoch, so the envelope names the key that seals its row. When that key is not held
            // here, nothing is sent.
            auto st = conn->prepare("SELECT COALESCE(key_epoch, 0), title FROM chat_rooms WHERE id = ?");
            st.bind(1, room_id);
            if (!st.step()) return;
            e.key_epoch = st.int64(0);
            e.room_title = st.optional_text(1);
        }
        std::optional<Key32> key = load_room_key(*env.keys, room_id, e.key_epoch);
        if (!key) return;
        const core::Json row = read_row_as_text(*conn, "chat_read_state", id);
        e.sealed_row_b64 = seal_chat_row(*key, room_id, row);
        attach_author_assertion(*conn, e, row);
        key.reset();
        // This device is left out, as it already has the marker. If it is the only one listed,
        // targets stays empty and no envelope goes out.
        for (auto& [target, pub] : room_member_device_keys(*conn, room_id)) {
            (void)pub;
            if (target != device) e.targets.push_back(target);
        }
        if (e.targets.empty()) return;
        e.member_user_ids = active_member_ids(*conn, room_id);
        (void)env.link->deliver_chat_envelope(e);
    } catch (const std::exception& ex) {
        core::log_warn("[LocalSync] could not send the read marker of room {}: {}", room_id, ex.what());
    }
}

// The creator is stored as admin, the role add_room_members asks for later. The steps build on
// each other: members must be stored before the room is loaded, because the loaded list is what is
// broadcast and sealed for, and the first key must exist before it can be sealed.
ChatRoom create_group_room(const ChatEnv& env, const std::string& user, const std::string& title,
                           const std::vector<std::string>& member_ids) {
    const std::string device = env.link->sync_device_id();
    const std::string name = trimmed(title);
    if (name.empty()) throw core::refusal("GROUP_CHAT_NEEDS_NAME");
    const std::string room_id = core::new_uuid();
    bool inserted = create_chat_room(*env.pool, room_id, "group", name, user, device);
    add_room_member(*env.pool, room_id, user, "admin", device);
    for (const std::string& member : member_ids) {
        // The creator may appear in the list but has just been added as admin, so a second entry
        // as plain member is skipped.
        if (member == user) continue;
        add_room_member(*env.pool, room_id, member, "member", device);
    }
    if (inserted) ensure_initial_room_key(env, room_id, user);
    ChatRoom room;
    {
        auto conn = env.pool->acquire();
        room = load_chat_room(*conn, room_id);
    }
    (void)env.link->broadcast_room_rows(room.id, room.member_ids);
    seal_room_key_for_members(env, room.id, room.kind, room.created_by, room.member_ids, user);
    return room;
}

// The room's id is computed from the two users, not drawn anew as for a group, so opening the chat
// again leads to the same room. Both users are plain members, and the key authority is worked out
// from the pair with no creator given.
ChatRoom get_or_create_direct_room(const ChatEnv& env, const std::string& user, const std::string& other) {
    const std::string device = env.link->sync_device_id();
    if (other == user) throw core::refusal("CANNOT_OPEN_DIRECT_CHAT_YOURSELF");
    const std::string room_id = direct_room_id(user, other);
    (void)create_chat_room(*env.pool, room_id, "direct", std::nullopt, user, device);
    add_room_member(*env.pool, room_id, user, "member", device);
    add_room_member(*env.pool, room_id, other, "member", device);
    // Whoever made the row here first, the key authority opening the room
    // makes its missing first key: a room opened first by the other user on
    // a shared computer would otherwise stay without one for ever.
    ensure_initial_room_key(env, room_id, user);
    // Opened first by the user who is not the key authority: the other
    // user's computers make the first key and seal it back on request.
    if (room_key_authority("direct", std::nullopt, {user, other}) != user && !load_room_key(*env.keys, room_id, 0))
        request_direct_room_key(env, room_id);
    // Loaded after both memberships were stored, so the member list that is broadcast and sealed
    // for is the one in the database.
    ChatRoom room;
    {
        auto conn = env.pool->acquire();
        room = load_chat_room(*conn, room_id);
    }
    (void)env.link->broadcast_room_rows(room.id, room.member_ids);
    seal_room_key_for_members(env, room.id, room.kind, room.created_by, room.member_ids, user);
    return room;
}

// Ends the user's own membership here and then tells the others by envelope. No key is rotated in
// this function: the new key is made on a computer of the room's key authority when the leave
// arrives there.
void leave_room(const ChatEnv& env, const std::string& user, const std::string& room_id) {
    const std::string device = env.link->sync_device_id();
    ChatRoom room;
    {
        auto conn = env.pool->acquire();
        room = load_chat_room(*conn, room_id);
    }
    if (room.kind == "org") throw core::refusal("CANNOT_LEAVE_ORGANIZATION_CHANNEL");
    // The row id is computed from the room and the calling user, so no other membership can be
    // ended. Leaving again keeps the first left_at.
    env.pool->acquire()
        ->prepare(
            "UPDATE chat_room_members\n"
            "         SET left_at = datetime('now'), updated_at = datetime('now'), last_modified_device = ?\n"
            "         WHERE id = ? AND left_at IS NULL")
        .bind(1, device)
        .bind(2, member_row_id(room_id, user))
        .run();
    std::optional<ChatEnvelopePayload> envelope;
    // The exit is queued only after the membership has ended, in a transaction of its own. If
    // queueing fails, the user has still left on this computer.
    try {
        auto conn = env.pool->acquire();
        db::Transaction tx(*conn);
        envelope = queue_member_exit_envelope(*conn, *env.keys, room_id, user, device, "member_left");
        tx.commit();
    } catch (const std::exception& e) {
        core::log_warn("[LocalSync] could not build the member_left envelope for {}: {}", room_id, e.what());
        return;
    }
    if (envelope) (void)env.link->deliver_chat_envelope(*envelope);
}

// New members receive the room's current key, and the epoch stays as it is: a room at epoch 2
// remains at 2. Members are stored first, and a failure while sending the key is logged without
// taking them out again.
void add_room_members(const ChatEnv& env, const std::string& user, const std::string& room_id,
                      const std::vector<std::string>& new_user_ids) {
    const std::string device = env.link->sync_device_id();
    ChatRoom room;
    {
        auto conn = env.pool->acquire();
        room = load_chat_room(*conn, room_id);
        if (room.kind != "group") throw core::refusal("MEMBERS_CAN_ONLY_ADDED_GROUP");
        // The role counts only in a current membership: an admin who has left finds no row here
        // and is refused.
        auto st = conn->prepare(
            "SELECT role FROM chat_room_members\n"
            "WHERE room_id = ? AND user_id = ? AND left_at IS NULL AND is_deleted = 0");
        st.bind(1, room_id).bind(2, user);
        if (!st.step() || st.text(0) != "admin") throw core::refusal("ONLY_GROUP_ADMIN_CAN_ADD");
    }
    for (const std::string& member : new_user_ids) add_room_member(*env.pool, room_id, member, "member", device);
    try {
        std::int64_t epoch;
        std::vector<std::pair<std::string, std::string>> devices;
        {
            auto conn = env.pool->acquire();
            epoch = room_key_epoch(*conn, room_id);
            // Read after the new members were stored, so that their devices are included. The list
            // covers the whole room, so devices of earlier members are sent the key as well.
            devices = room_member_device_keys(*conn, room_id);
        }
        std::optional<Key32> key = load_room_key(*env.keys, room_id, epoch);
        if (!key) return;
        for (const auto& [target, pub] : devices) {
            if (target == device) continue;
            ChatRoomKeyPayload frame{room_id, epoch, {}, target, device};
            try {
                frame.sealed_key_b64 = seal_room_key_for_device(pub, *key);
            } catch (const std::exception&) {
                // A device that cannot be sealed for is passed over, so that the remaining devices
                // still get the key.
                continue;
            }
            (void)env.link->send_room_key_frame(frame);
        }
    } catch (const std::exception& ex) {
        core::log_warn("[LocalSync] could not send the room key of {} to the new members: {}", room_id, ex.what());
    }
}

}  // namespace talvenora::chat
