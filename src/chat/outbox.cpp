/*
 * Turns a changed chat row into a sealed envelope and keeps a copy of it in chat_outbox for each
 * device that has to receive it. Queuing reads the stored row, seals it with the room key, picks
 * the targets and writes the entries; the envelope is returned for the caller to send. A later
 * flush parses the stored text again, groups the entries by message id and offers each envelope
 * once to the devices still waiting. Sending deletes no entry: that takes clear_outbox_entry, a
 * newer change of the same row or too many attempts. The row and the room key must be stored
 * before an envelope is queued.
 */
#include "chat/outbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "chat/devices.hpp"
#include "chat/keys.hpp"
#include "chat/store.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "crypto/device_identity.hpp"
#include "db/db_error.hpp"

namespace talvenora::chat {

namespace {

void write_list(core::JsonWriter& w, const std::vector<std::string>& items) {
    w.begin_array();
    for (const auto& s : items) w.string(s);
    w.end_array();
}

// The result points into `o`, so `o` must outlive it. A key that is present with null passes here
// and is refused by the type check that follows.
const core::Json& outbox_required(const core::Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) throw ChatError(core::refusal("CHAT_MISSING_FIELD", {std::string(key)}));
    return *it;
}

// `key` serves the refusal's text only. Null counts as not text, which is why the optional fields
// are tested for null before they come here.
std::string outbox_text_of(const core::Json& v, const char* key) {
    if (!v.is_string())
        throw ChatError(core::refusal("CHAT_FIELD_NOT_TEXT", {std::string(key), core::describe_value(v)}));
    return v.get<std::string>();
}

// Order and duplicates are kept. One element that is not text refuses the whole list, under the
// list's own key.
std::vector<std::string> list_of(const core::Json& v, const char* key) {
    if (!v.is_array())
        throw ChatError(core::refusal("CHAT_FIELD_NOT_SEQUENCE", {std::string(key), core::describe_value(v)}));
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(outbox_text_of(e, key));
    return out;
}

// A table name cannot be bound as an SQL parameter, so read_row_as_text puts it into the
// statement's text; this exact, case-sensitive list decides which names get that far.
bool is_chat_table(const std::string& table) {
    static const std::set<std::string> tables = {"chat_messages", "chat_message_reactions", "chat_read_state",
                                                 "chat_room_members", "chat_rooms"};
    return tables.count(table) > 0;
}

// An SQL identifier in double quotes, with a quote inside the name doubled: a"b becomes "a""b".
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string serialize_chat_envelope(const ChatEnvelopePayload& e) {
    core::JsonWriter w;
    w.begin_object();
    w.key("message_id").string(e.message_id);
    w.key("room_id").string(e.room_id);
    w.key("key_epoch").integer(e.key_epoch);
    w.key("room_kind").string(e.room_kind);
    w.key("room_title").string(e.room_title);
    w.key("targets");
    write_list(w, e.targets);
    w.key("sender_device_id").string(e.sender_device_id);
    w.key("sealed_row_b64").string(e.sealed_row_b64);
    w.key("kind").string(e.kind);
    w.key("member_user_ids");
    write_list(w, e.member_user_ids);
    w.key("mentions");
    write_list(w, e.mentions);
    // The only key that is left out when it has no value; the two lists are written even when
    // empty.
    if (e.author_assertion) w.key("author_assertion").string(*e.author_assertion);
    w.end_object();
    return w.take().text;
}

ChatEnvelopePayload parse_chat_envelope(std::string_view text) {
    // A text the JSON reader refuses is a fault of whoever wrote it
    // (core::JsonError): envelopes come from this program's own queues and
    // peers, never from a person.
    const core::Json o = core::parse_strict(text);
    if (!o.is_object()) throw ChatError(core::refusal("CHAT_NOT_AN_ENVELOPE", {core::describe_value(o)}));
    ChatEnvelopePayload e;
    e.message_id = outbox_text_of(outbox_required(o, "message_id"), "message_id");
    e.room_id = outbox_text_of(outbox_required(o, "room_id"), "room_id");
    const core::Json& epoch = outbox_required(o, "key_epoch");
    // The reader holds large positive numbers as unsigned, and 9223372036854775808, one past
    // INT64_MAX, would turn negative in the conversion below. A number with a fraction part, such
    // as 5.0, is no integer and is refused too.
    if (!epoch.is_number_integer() || (epoch.is_number_unsigned() && epoch.get<std::uint64_t>() > INT64_MAX))
        throw ChatError(core::refusal("CHAT_FIELD_NOT_I64", {"key_epoch", core::describe_value(epoch)}));
    e.key_epoch = epoch.get<std::int64_t>();
    e.room_kind = outbox_text_of(outbox_required(o, "room_kind"), "room_kind");
    if (auto it = o.find("room_title"); it != o.end() && !it->is_null())
        e.room_title = outbox_text_of(*it, "room_title");
    e.targets = list_of(outbox_required(o, "targets"), "targets");
    e.sender_device_id = outbox_text_of(outbox_required(o, "sender_device_id"), "sender_device_id");
    e.sealed_row_b64 = outbox_text_of(outbox_required(o, "sealed_row_b64"), "sealed_row_b64");
    e.kind = outbox_text_of(outbox_required(o, "kind"), "kind");
    // An absent list stays empty, but a null one is refused by list_of, unlike room_title and
    // author_assertion, where null means none.
    if (auto it = o.find("member_user_ids"); it != o.end()) e.member_user_ids = list_of(*it, "member_user_ids");
    if (auto it = o.find("mentions"); it != o.end()) e.mentions = list_of(*it, "mentions");
    if (auto it = o.find("author_assertion"); it != o.end() && !it->is_null())
        e.author_assertion = outbox_text_of(*it, "author_assertion");
    return e;
}

// The columns come from the database itself, so a column added to a chat table travels without a
// change here. Every value becomes text (the integer 1 gives "1") and NULL stays null. The id is
// the only filter, so a row marked as deleted is read like any other.
core::Json read_row_as_text(db::Connection& conn, const std::string& table, const std::string& row_id) {
    if (!is_chat_table(table)) throw ChatError(core::refusal("CHAT_NOT_A_CHAT_TABLE", {std::string(table)}));
    std::vector<std::string> columns;
    try {
        auto st = conn.prepare("SELECT name FROM pragma_table_info(?)");
        st.bind(1, table);
        while (st.step()) columns.push_back(st.text(0));
    } catch (const std::exception& e) {
        throw ChatError(core::refusal("CHAT_READ_COLUMNS_FAILED", {std::string(table), e.what()}));
    }
    std::string select;
    for (const auto& c : columns) {
        if (!select.empty()) select += ", ";
        select += "CAST(" + quoted(c) + " AS TEXT) AS " + quoted(c);
    }
    core::Json row = core::Json::object();
    try {
        auto st = conn.prepare("SELECT " + select + " FROM " + quoted(table) + " WHERE id = ?");
        st.bind(1, row_id);
        if (!st.step()) throw ChatError(core::refusal("CHAT_ROW_NOT_FOUND", {std::string(table), std::string(row_id)}));
        // The SELECT lists its columns in the order of `columns`, so one index serves both.
        for (std::size_t i = 0; i < columns.size(); ++i) {
            auto v = st.optional_text(static_cast<int>(i));
            row[columns[i]] = v ? core::Json(*v) : core::Json(nullptr);
        }
    } catch (const ChatError&) {
        // The not-found refusal thrown above leaves unchanged instead of being wrapped as a failed
        // read.
        throw;
    } catch (const std::exception& e) {
        throw ChatError(core::refusal("CHAT_READ_ROW_FAILED", {std::string(table), e.what()}));
    }
    return row;
}

std::optional<std::string> row_author(const std::string& kind, const core::Json& row) {
    if (kind == "member_removed" || !row.is_object()) return std::nullopt;
    // These three kinds carry rows whose user_id is the person who acted. Any other kind is looked
    // up by sender_user_id, and a row without that column has no author.
    const bool by_row_user = kind == "reaction" || kind == "read_state" || kind == "member_left";
    auto it = row.find(by_row_user ? "user_id" : "sender_user_id");
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Best effort: when the lookup fails, the envelope goes without an assertion and only a warning is
// logged. The sender's device id and the kind must be set in `e` before the call.
void attach_author_assertion(db::Connection& conn, ChatEnvelopePayload& e, const core::Json& row) {
    // Cleared first, so that each early return below leaves none and not a value from before.
    e.author_assertion.reset();
    const std::optional<std::string> author = row_author(e.kind, row);
    if (!author) return;
    try {
        if (device_owner(conn, e.sender_device_id) == author) return;
        // A setting whose is_deleted is NULL counts as present.
        auto st = conn.prepare("SELECT value FROM settings WHERE key = ? AND COALESCE(is_deleted, 0) = 0");
        st.bind(1, crypto::user_identity_assertion_setting(*author));
        if (st.step()) e.author_assertion = st.optional_text(0);
    } catch (const std::exception& ex) {
        core::log_warn("[LocalSync] could not read the author's device assertion for {}: {}", e.message_id, ex.what());
    }
}

// The checks that can refuse (room, key, row) come before the first write to chat_outbox. No
// transaction is opened here, so whether the row's change and its entries are committed together
// is up to the caller.
std::optional<ChatEnvelopePayload> queue_chat_envelope(db::Connection& conn, RoomKeyStore& keys,
                                                       const std::string& table, const std::string& row_id,
                                                       const std::string& room_id, const std::string& device_id,
                                                       const std::string& kind) {
    std::optional<std::string> room_kind_text = room_kind(conn, room_id);
    if (!room_kind_text) throw ChatError(core::refusal("CHAT_ROOM_MISSING"));
    // Returned before a key is looked for: an organization room needs none here.
    if (*room_kind_text == "org") return std::nullopt;
    ChatEnvelopePayload e;
    e.message_id = row_id;
    e.room_id = room_id;
    e.room_kind = *room_kind_text;
    e.kind = kind;
    e.sender_device_id = device_id;
    try {
        // A room without a recorded epoch uses epoch 0. The epoch read here selects the key and
        // also goes into the envelope, so the two agree.
        auto st = conn.prepare("SELECT COALESCE(key_epoch, 0), title FROM chat_rooms WHERE id = ?");
        st.bind(1, room_id);
        if (!st.step()) throw ChatError(core::refusal("CHAT_ROOM_META_NO_ROW"));
        e.key_epoch = st.int64(0);
        e.room_title = st.optional_text(1);
    } catch (const ChatError&) {
        throw;
    } catch (const std::exception& ex) {
        throw ChatError(core::refusal("CHAT_READ_ROOM_META_FAILED", {ex.what()}));
    }
    std::optional<Key32> key = load_room_key(keys, room_id, e.key_epoch);
    if (!key) throw ChatError(core::refusal("CHAT_NO_ROOM_KEY_TO_SEAL"));
    core::Json row = read_row_as_text(conn, table, row_id);
    e.sealed_row_b64 = seal_chat_row(*key, room_id, row);
    attach_author_assertion(conn, e, row);
    // The body inside the row is sealed as well, so it is opened with the room key just to collect
    // the mentions. A body that is not text or does not open leaves the list empty, and the
    // envelope is queued all the same.
    if (table == "chat_messages") {
        auto body = row.find("body");
        if (body != row.end() && body->is_string()) {
            if (auto plain = open_body(*key, room_id, body->get<std::string>())) {
                e.mentions = extract_mentions(plain).value_or(std::vector<std::string>{});
            }
        }
    }
    // The row is sealed once with the room key, not per device, so only the device ids are used.
    // With no other device the envelope has no targets and no entry is written, but it is still
    // returned.
    for (auto& [device, pub] : room_member_device_keys(conn, room_id)) {
        (void)pub;
        if (device != device_id) e.targets.push_back(device);
    }
    e.member_user_ids = active_member_ids(conn, room_id);
    // An entry's id depends on the row and the target, not on the kind, and the insert below skips
    // an id that exists. Without this delete an edit would be skipped in favour of the waiting
    // older envelope. A repeated "message" keeps its entry and its attempt count.
    if (kind != "message") {
        try {
            conn.prepare("DELETE FROM chat_outbox WHERE message_id = ?").bind(1, row_id).run();
        } catch (const std::exception& ex) {
            core::log_warn("[LocalSync] could not drop the queued envelope {}: {}", row_id, ex.what());
        }
    }
    const std::string payload = serialize_chat_envelope(e);
    // Each entry holds the same text with the full target list; target_device_id tells whom this
    // one waits for. Queuing m1 twice for d2 gives the same hash and so one entry.
    for (const std::string& target : e.targets) {
        try {
            conn.prepare(
                    "INSERT INTO chat_outbox (id, message_id, room_id, target_device_id, sealed_envelope, attempts)\n"
                    "             VALUES (?, ?, ?, ?, ?, 0)\n"
                    "             ON CONFLICT(id) DO NOTHING")
                .bind(1, core::sha256_hex("outbox:" + row_id + ":" + target))
                .bind(2, row_id)
                .bind(3, room_id)
                .bind(4, target)
                .bind_blob(5, payload.data(), payload.size())
                .run();
        } catch (const std::exception& ex) {
            throw ChatError(core::refusal("CHAT_ENQUEUE_OUTBOX_FAILED", {ex.what()}));
        }
    }
    return e;
}

// The user's devices are added after the entries were written, so they appear in the returned
// envelope only: flush_chat_outbox does not resend to them.
std::optional<ChatEnvelopePayload> queue_member_exit_envelope(db::Connection& conn, RoomKeyStore& keys,
                                                              const std::string& room_id, const std::string& user_id,
                                                              const std::string& device_id, const std::string& kind) {
    auto e =
        queue_chat_envelope(conn, keys, "chat_room_members", member_row_id(room_id, user_id), room_id, device_id, kind);
    if (!e) return e;
    try {
        auto st = conn.prepare(
            "SELECT id, public_key_b64 FROM org_device_keys\n"
            "          WHERE user_id = ? AND is_deleted = 0 AND identity_verified = 1");
        st.bind(1, user_id);
        while (st.step()) {
            std::string id = st.text(0);
            // Skips the sending device and those already addressed as room members, so no device
            // is listed twice.
            if (id != device_id && std::find(e->targets.begin(), e->targets.end(), id) == e->targets.end())
                e->targets.push_back(id);
        }
    } catch (const std::exception& ex) {
        core::log_warn("[LocalSync] could not list the author's other devices for {}: {}", e->message_id, ex.what());
    }
    return e;
}

// Ends the wait of one device; the entries of the message's other targets stay. Finding nothing to
// delete is no error.
void clear_outbox_entry(db::Connection& conn, const std::string& message_id, const std::string& device_id) {
    try {
        conn.prepare("DELETE FROM chat_outbox WHERE message_id = ? AND target_device_id = ?")
            .bind(1, message_id)
            .bind(2, device_id)
            .run();
    } catch (const std::exception& e) {
        throw ChatError(core::refusal("CHAT_CLEAR_OUTBOX_FAILED", {e.what()}));
    }
}

void flush_chat_outbox(db::Connection& conn, const ChatEnvelopeSender& send) {
    try {
        // A new entry has 0 attempts and one with exactly 50 is still offered, so an entry goes
        // out at most 51 times; the pass after that finds 51 and drops it.
        conn.prepare("DELETE FROM chat_outbox WHERE attempts > ?").bind(1, kOutboxMaxAttempts).run();
    } catch (const std::exception& ex) {
        core::log_warn("[LocalSync] could not drop chat envelopes past their last attempt: {}", ex.what());
    }
    // The map sorts by message id, so `order` keeps the sequence in which the envelopes were
    // queued.
    std::vector<std::string> order;
    std::map<std::string, ChatEnvelopePayload> groups;
    std::vector<std::string> offered;
    try {
        auto st = conn.prepare("SELECT id, target_device_id, sealed_envelope FROM chat_outbox ORDER BY queued_at ASC");
        while (st.step()) {
            std::vector<std::uint8_t> blob = st.blob(2);
            ChatEnvelopePayload e;
            try {
                e = parse_chat_envelope(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
            } catch (const std::exception&) {
                continue;
            }
            std::string target = st.text(1);
            auto [it, fresh] = groups.try_emplace(e.message_id, e);
            if (fresh) {
                // The stored list names the devices as of queuing, some of which may have
                // acknowledged since. Queued for d2 and d3 with d2's entry cleared, the envelope
                // is sent to d3 alone.
                it->second.targets.clear();
                order.push_back(e.message_id);
            }
            auto& targets = it->second.targets;
            if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(target);
            offered.push_back(st.text(0));
        }
    } catch (const std::exception&) {
        // A read that fails midway ends the pass before anything is counted or sent.
        return;
    }
    // Attempts are counted before the sends: a send that never returns still counts.
    for (const std::string& id : offered) {
        try {
            conn.prepare("UPDATE chat_outbox SET attempts = attempts + 1 WHERE id = ?").bind(1, id).run();
        } catch (const std::exception& ex) {
            core::log_warn("[LocalSync] could not count a send attempt of chat envelope {}: {}", id, ex.what());
        }
    }
    // The outcome is only logged. A successful send leaves its entries too, so they are offered
    // again in the next pass unless the acknowledgement has cleared them.
    for (const std::string& message_id : order) {
        std::optional<std::string> failure;
        try {
            failure = send(groups[message_id]);
        } catch (const std::exception& e) {
            // A sender that throws is treated like one that returns a failure, so the remaining
            // envelopes still go.
            failure = e.what();
        }
        if (failure) core::log_warn("[LocalSync] could not resend a pending chat envelope: {}", *failure);
    }
}

void flush_chat_outbox(db::Connection& conn, ChatLink& link) {
    // The lambda borrows `link` and is used during this call only.
    flush_chat_outbox(conn, [&](const ChatEnvelopePayload& e) { return link.deliver_chat_envelope(e); });
}

}  // namespace talvenora::chat
