/*
 * Derives the row ids of chat data, loads rooms and messages, writes rooms and memberships, and
 * turns rooms and messages into JSON. Messages are read in two stages: the rows are first copied
 * out with their body as stored, then the bodies of direct and group rooms are opened in place
 * with the room's keys. Changes to rooms of kind "org" also go to the change log, in the same
 * transaction as the write they describe. The two writers that take a pool open and commit their
 * own transaction, while the functions given a connection work inside whatever the caller has
 * open. Reading a page also writes, because it refreshes the search index from the opened text.
 */
#include "chat/store.hpp"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <map>

#include "chat/search.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "db/field_capture.hpp"
#include "db/sqlite.hpp"
#include "db/sync_registry.hpp"
#include "db/write_path.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::chat {

// The id depends on the organization alone, so the room can be found or created without a lookup
// and repeated creation meets the same row.
std::string org_room_id(const std::string& organization_id) {
    return core::sha256_hex("chat:org:" + organization_id);
}

// Sorting the two ids makes the result independent of who starts the conversation: ("u7", "u2")
// and ("u2", "u7") both hash "chat:direct:u2:u7".
std::string direct_room_id(const std::string& a, const std::string& b) {
    const std::string& first = std::min(a, b);
    const std::string& second = a < b ? b : a;
    return core::sha256_hex("chat:direct:" + first + ":" + second);
}

// One row per room and user, whatever happens to the membership. add_room_member relies on this: a
// returning user conflicts on the id and the old row is revived.
std::string member_row_id(const std::string& room_id, const std::string& user_id) {
    return core::sha256_hex("member:" + room_id + ":" + user_id);
}

std::string read_state_row_id(const std::string& room_id, const std::string& user_id) {
    return core::sha256_hex("read:" + room_id + ":" + user_id);
}

// The emoji is part of the key, so one user can hold several different reactions on a message but
// only one id for each emoji.
std::string reaction_row_id(const std::string& message_id, const std::string& user_id, const std::string& emoji) {
    return core::sha256_hex("reaction:" + message_id + ":" + user_id + ":" + emoji);
}

// No text gives nullopt, while text without a valid mention gives an empty list. Ids come out in
// order of first appearance without duplicates: "@[bo] @[a b] @[al] @[bo]" gives "bo" and "al",
// the token with a space being dropped.
std::optional<std::vector<std::string>> extract_mentions(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::vector<std::string> out;
    const std::string& s = *text;
    std::size_t pos = 0;
    while (true) {
        std::size_t open = s.find("@[", pos);
        if (open == std::string::npos) break;
        // In "hi @[u1]" the opening is at 3, the search starts at 5 and finds the bracket at 7, so
        // the token is the 7 - 3 - 2 = 2 characters "u1".
        std::size_t close = s.find(']', open + 2);
        // With no closing bracket left in the text, no later mention could be complete either, so
        // the scan ends.
        if (close == std::string::npos) break;
        std::string token = s.substr(open + 2, close - open - 2);
        // The limit counts bytes, and any byte outside the ASCII letters, digits, "-" and "_"
        // rejects the token.
        bool valid = !token.empty() && token.size() <= 64 && std::all_of(token.begin(), token.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        });
        if (valid && std::find(out.begin(), out.end(), token) == out.end()) out.push_back(token);
        // Moving past the bracket even after a rejected token keeps the loop advancing.
        pos = close + 1;
    }
    return out;
}

// A select column that is 1 only when the message has an attachment id, no live document or image
// uses it, and at least one deleted row does. A deleted document beside a live image gives 0, and
// so does an id that neither table knows. A NULL is_deleted counts as live. The column is
// qualified with chat_messages, so the query must select from that table without an alias.
const std::string& attachment_removed_expression() {
    static const std::string text = [] {
        const std::string c = "chat_messages.attachment_id";
        return "(" + c + " IS NOT NULL AND " + c + " != ''" +
               " AND NOT EXISTS (SELECT 1 FROM documents d WHERE d.attachment_id = " + c +
               " AND (d.is_deleted = 0 OR d.is_deleted IS NULL))" +
               " AND NOT EXISTS (SELECT 1 FROM dental_images di WHERE di.attachment_id = " + c +
               " AND (di.is_deleted = 0 OR di.is_deleted IS NULL))" +
               " AND (EXISTS (SELECT 1 FROM documents d WHERE d.attachment_id = " + c +
               " AND d.is_deleted = 1) OR EXISTS (SELECT 1 FROM dental_images di WHERE di.attachment_id = " + c +
               " AND di.is_deleted = 1))) AS attachment_removed";
    }();
    return text;
}

// Absent optional values are written as null, so the set of keys is the same for every room.
core::Json to_json(const ChatRoom& room) {
    core::Json j = core::Json::object();
    j["id"] = room.id;
    j["kind"] = room.kind;
    j["title"] = room.title ? core::Json(*room.title) : core::Json(nullptr);
    j["created_by"] = room.created_by ? core::Json(*room.created_by) : core::Json(nullptr);
    j["member_ids"] = room.member_ids;
    return j;
}

namespace {
template <class T>
core::Json opt(const std::optional<T>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}
}  // namespace

// A null body alone is ambiguous; body_unavailable tells a body that could not be opened from a
// message that has none.
core::Json to_json(const ChatMessage& m) {
    core::Json j = core::Json::object();
    j["id"] = m.id;
    j["room_id"] = m.room_id;
    j["sender_user_id"] = m.sender_user_id;
    j["kind"] = m.kind;
    j["body"] = opt(m.body);
    j["sent_at"] = m.sent_at;
    j["attachment_id"] = opt(m.attachment_id);
    j["file_name"] = opt(m.file_name);
    j["mime"] = opt(m.mime);
    j["byte_size"] = opt(m.byte_size);
    j["sha256"] = opt(m.sha256);
    j["duration_ms"] = opt(m.duration_ms);
    j["key_epoch"] = m.key_epoch;
    j["body_unavailable"] = m.body_unavailable;
    j["edited_at"] = opt(m.edited_at);
    j["is_deleted"] = m.is_deleted;
    j["attachment_removed"] = m.attachment_removed;
    return j;
}

// Throws when the room is missing or deleted. The member list holds only current members, sorted
// by id; for an org room it does not show everyone with access, since can_access_room asks for no
// member row there.
ChatRoom load_chat_room(db::Connection& conn, const std::string& room_id) {
    ChatRoom room;
    {
        auto st = conn.prepare("SELECT id, kind, title, created_by FROM chat_rooms WHERE id = ? AND is_deleted = 0");
        st.bind(1, room_id);
        if (!st.step()) throw ChatError(core::refusal("CHAT_ROOM_NOT_FOUND"));
        room.id = st.text(0);
        room.kind = st.text(1);
        room.title = st.optional_text(2);
        room.created_by = st.optional_text(3);
    }
    auto st = conn.prepare(
        "SELECT user_id FROM chat_room_members\n"
        "         WHERE room_id = ? AND left_at IS NULL AND is_deleted = 0\n"
        "         ORDER BY user_id");
    st.bind(1, room_id);
    while (st.step()) room.member_ids.push_back(st.text(0));
    return room;
}

// A missing or deleted room throws instead of returning false, so false means just one thing: the
// room exists and the user is not a current member.
bool can_access_room(db::Connection& conn, const std::string& room_id, const std::string& user_id) {
    std::string kind;
    {
        auto st = conn.prepare("SELECT kind FROM chat_rooms WHERE id = ? AND is_deleted = 0");
        st.bind(1, room_id);
        if (!st.step()) throw ChatError(core::refusal("CHAT_ROOM_NOT_FOUND"));
        kind = st.text(0);
    }
    if (kind == "org") return true;
    auto st = conn.prepare(
        "SELECT 1 FROM chat_room_members\n"
        "         WHERE room_id = ? AND user_id = ? AND left_at IS NULL AND is_deleted = 0");
    st.bind(1, room_id).bind(2, user_id);
    return st.step();
}

void require_room_access(db::Connection& conn, const std::string& room_id, const std::string& user_id) {
    if (!can_access_room(conn, room_id, user_id)) throw ChatError(core::refusal("NOT_MEMBER_CONVERSATION"));
}

// Returns true only if this call inserted the row. An id already present, even on a room marked
// deleted, leaves that row untouched and gives false, so callers with derived ids can repeat the
// call.
bool create_chat_room(db::Pool& pool, const std::string& room_id, const std::string& kind,
                      const std::optional<std::string>& title, const std::optional<std::string>& created_by,
                      const std::string& device_id) {
    auto conn = pool.acquire();
    db::Transaction tx(*conn);
    auto st = conn->prepare(
        "INSERT OR IGNORE INTO chat_rooms (id, kind, title, created_by, last_modified_device)\n"
        "         VALUES (?, ?, ?, ?, ?)");
    st.bind(1, room_id).bind(2, kind).bind(3, title).bind(4, created_by).bind(5, device_id);
    bool inserted = st.run() > 0;
    if (inserted && kind == "org") {
        try {
            db::log_row_change(*conn, "chat_rooms", room_id, "insert", device_id);
        } catch (const std::exception& e) {
            // The throw leaves before the commit, so an org room is not committed without its log
            // entry.
            throw ChatError(core::refusal("CHAT_LOG_NEW_ROOM_FAILED", {e.what()}));
        }
    }
    tx.commit();
    return inserted;
}

// Adds a member or brings back one who left, by clearing left_at and is_deleted on the same row.
// The role is not in the update list: someone stored as "admin" who is added again as "member"
// stays "admin".
void add_room_member(db::Pool& pool, const std::string& room_id, const std::string& user_id, const std::string& role,
                     const std::string& device_id) {
    const std::string id = member_row_id(room_id, user_id);
    auto conn = pool.acquire();
    db::Transaction tx(*conn);
    // Must be read before the upsert, after which the row exists in both cases and the log could
    // no longer tell an insert from an update.
    bool existed;
    {
        auto st = conn->prepare("SELECT id FROM chat_room_members WHERE id = ?");
        st.bind(1, id);
        existed = st.step();
    }
    conn->prepare(
            "INSERT INTO chat_room_members (id, room_id, user_id, role, left_at, last_modified_device)\n"
            "         VALUES (?, ?, ?, ?, NULL, ?)\n"
            "         ON CONFLICT(id) DO UPDATE SET\n"
            "            left_at = NULL,\n"
            "            is_deleted = 0,\n"
            "            updated_at = datetime('now'),\n"
            "            last_modified_device = excluded.last_modified_device")
        .bind(1, id)
        .bind(2, room_id)
        .bind(3, user_id)
        .bind(4, role)
        .bind(5, device_id)
        .run();
    // Logged before the commit, so the membership and its log entry are stored together or the
    // call fails.
    log_org_room_change(*conn, "chat_room_members", id, existed ? "update" : "insert", room_id, device_id);
    tx.commit();
}

namespace {

// The row's columns as JSON, the bookkeeping columns left out (they are never
// merged field by field). Empty when the row is not there.
core::Json row_fields(db::Connection& conn, const std::string& table, const std::string& row_id) {
    core::Json out = core::Json::object();
    auto st = conn.prepare("SELECT * FROM " + db::quote_identifier(table) + " WHERE id = ?");
    st.bind(1, row_id);
    if (!st.step()) return out;
    for (int i = 0; i < st.column_count(); ++i) {
        const std::string column = st.column_name(i);
        if (db::is_sync_meta_column(column)) continue;
        // The type is asked for before the value is read, because SQLite leaves it undefined once
        // a read has converted the value. Switching on it keeps numbers as numbers in the JSON.
        switch (sqlite3_column_type(st.handle(), i)) {
            case SQLITE_INTEGER:
                out[column] = st.int64(i);
                break;
            case SQLITE_FLOAT:
                out[column] = st.real(i);
                break;
            case SQLITE_TEXT:
                out[column] = st.text(i);
                break;
            // Takes both NULL and BLOB values, so the content of a blob is not carried over.
            default:
                out[column] = nullptr;
                break;
        }
    }
    return out;
}

}  // namespace

// Call it after the row has been written and inside the same transaction, since it reads the row's
// current fields and sync version back from the table. The room is looked up without regard to
// is_deleted, so changes in a deleted org room are still logged.
void log_org_room_change(db::Connection& conn, const std::string& table, const std::string& row_id,
                         const std::string& operation, const std::string& room_id, const std::string& device_id) {
    std::optional<std::string> kind;
    {
        auto st = conn.prepare("SELECT kind FROM chat_rooms WHERE id = ?");
        st.bind(1, room_id);
        if (st.step()) kind = st.optional_text(0);
    }
    // An empty optional also differs from "org", so an unknown room or a NULL kind returns here as
    // well.
    if (kind != "org") return;
    try {
        // Chat writes leave the row's sync version as it is, so each one is a
        // change of its own and is never answered by an earlier pending row.
        const db::WriteTarget t = db::resolve_write_target(table);
        // The fields this write changed get this computer's clock time and
        // device, as every synchronized write's do: the receivers merge the
        // row field by field, and an unstamped field never beats theirs.
        db::stamp_field_changes(conn, t.entity_type, row_id, row_fields(conn, t.table, row_id), device_id);
        db::insert_changelog_row(conn, t.entity_type, row_id, operation, "{}",
                                 db::read_row_sync_version(conn, t.table, row_id), device_id);
    } catch (const std::exception& e) {
        throw ChatError(core::refusal("CHAT_LOG_CHANGE_FAILED", {table, e.what()}));
    }
}

namespace {

// The column order is a contract with read_message, which reads by position from id at 0 to
// attachment_removed at 15; change both together. The text stops before WHERE so that each caller
// adds its own condition.
const std::string& message_columns() {
    static const std::string text =
        "SELECT id, room_id, sender_user_id, kind, body, sent_at,\n"
        "                attachment_id, file_name, mime, byte_size, sha256, duration_ms, key_epoch,\n"
        "                edited_at, is_deleted, " +
        attachment_removed_expression() + "\n         FROM chat_messages ";
    return text;
}

// Copies the current row only. The body is still in its stored form, so open_message_bodies has to
// run before the message is handed out.
ChatMessage read_message(db::Statement& st) {
    ChatMessage m;
    m.id = st.text(0);
    m.room_id = st.text(1);
    m.sender_user_id = st.text(2);
    m.kind = st.text(3);
    m.body = st.optional_text(4);
    m.sent_at = st.text(5);
    m.attachment_id = st.optional_text(6);
    m.file_name = st.optional_text(7);
    m.mime = st.optional_text(8);
    m.byte_size = st.optional_int64(9);
    m.sha256 = st.optional_text(10);
    m.duration_ms = st.optional_int64(11);
    m.key_epoch = st.int64(12);
    m.edited_at = st.optional_text(13);
    m.is_deleted = st.int64(14) != 0;
    m.attachment_removed = st.int64(15) != 0;
    return m;
}

}  // namespace

// Deleted messages are returned too, with is_deleted set, and membership is not checked here; both
// are left to the caller.
ChatMessage load_chat_message(db::Connection& conn, RoomKeyStore& keys, const std::string& message_id) {
    std::vector<ChatMessage> one;
    {
        auto st = conn.prepare(message_columns() + "WHERE id = ?");
        st.bind(1, message_id);
        if (!st.step()) throw ChatError(core::refusal("QUERY_RETURNED_NO_ROWS"));
        one.push_back(read_message(st));
    }
    open_message_bodies(conn, keys, one.front().room_id, one);
    // front() returns a reference, so without the move the message would be copied.
    return std::move(one.front());
}

// All messages must belong to room_id, because keys are looked up by that room and each message's
// epoch. In rooms of other kinds, or when the room is unknown, the bodies stay as stored.
void open_message_bodies(db::Connection& conn, RoomKeyStore& keys, const std::string& room_id,
                         std::vector<ChatMessage>& messages) {
    std::optional<std::string> kind = room_kind(conn, room_id);
    if (!kind || (*kind != "direct" && *kind != "group")) return;
    // Failed lookups are kept too, as an empty value, so the key store is asked once per epoch:
    // fifty messages over epochs 3 and 4 cost two lookups.
    std::map<std::int64_t, std::optional<Key32>> by_epoch;
    for (ChatMessage& m : messages) {
        if (!m.body) continue;
        std::string stored = std::move(*m.body);
        // Cleared before the key is tried, so a failure leaves no body instead of passing the
        // stored form off as readable text.
        m.body.reset();
        auto it = by_epoch.find(m.key_epoch);
        if (it == by_epoch.end()) it = by_epoch.emplace(m.key_epoch, load_room_key(keys, room_id, m.key_epoch)).first;
        if (!it->second) {
            m.body_unavailable = true;
            continue;
        }
        m.body = open_body(*it->second, room_id, stored);
        if (!m.body) m.body_unavailable = true;
    }
    // The keys of the map are wiped as it goes (Key32 wipes itself).
}

namespace {

bool has_text(const std::string& s) {
    return !platform::trim_unicode_space(s).empty();
}

// A listed message's index row, refreshed only while it is still live: the
// check and the write share one savepoint, so a deletion that commits
// meanwhile makes the write fail instead of bringing its text back.
void refresh_index_row(db::Connection& conn, const ChatMessage& m) {
    try {
        // A savepoint works whether or not the caller already has a transaction open, where a
        // plain BEGIN would fail inside one.
        conn.execute("SAVEPOINT chat_page_index");
        try {
            auto st = conn.prepare("SELECT is_deleted FROM chat_messages WHERE id = ?");
            st.bind(1, m.id);
            // A row that is gone or deleted by now is skipped, and the savepoint is released
            // without a write.
            if (st.step() && st.int64(0) == 0) {
                index_chat_message(conn, m.id, m.room_id, m.sent_at, m.sender_user_id, *m.body);
            }
            conn.execute("RELEASE chat_page_index");
        } catch (...) {
            // ROLLBACK TO undoes the work but keeps the savepoint open, so the RELEASE is needed
            // to close it before the next message opens its own.
            conn.execute("ROLLBACK TO chat_page_index; RELEASE chat_page_index");
            throw;
        }
    } catch (const std::exception&) {
        // Refreshing the index never fails a page.
    }
}

}  // namespace

// Returns newest first, with only messages sent strictly earlier than the given time when there is
// one. Deleted messages are part of the page.
std::vector<ChatMessage> read_message_page(db::Connection& conn, RoomKeyStore& keys, const std::string& room_id,
                                           const std::optional<std::string>& before, std::int64_t limit) {
    // 0 becomes 1 and 500 becomes 200. A negative value must not reach the query, because SQLite
    // reads a negative LIMIT as no limit.
    limit = std::clamp<std::int64_t>(limit, 1, 200);
    std::vector<ChatMessage> out;
    {
        auto st =
            conn.prepare(message_columns() + (before ? "WHERE room_id = ? AND sent_at < ?\n" : "WHERE room_id = ?\n") +
                         "         ORDER BY sent_at DESC LIMIT ?");
        // The limit is parameter 2 without a starting time and parameter 3 with one, hence the
        // running index.
        int i = 1;
        st.bind(i++, room_id);
        if (before) st.bind(i++, *before);
        st.bind(i, limit);
        while (st.step()) out.push_back(read_message(st));
    }
    open_message_bodies(conn, keys, room_id, out);
    // Runs after the bodies are opened, since the index takes readable text. The test for a body
    // also skips messages that could not be opened, and refresh_index_row depends on it because it
    // dereferences the body unchecked.
    for (const ChatMessage& m : out) {
        if (m.is_deleted || !m.body || !has_text(*m.body)) continue;
        refresh_index_row(conn, m);
    }
    return out;
}

}  // namespace talvenora::chat
