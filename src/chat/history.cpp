/*
 * Moves chat history between devices: one side asks for what it lacks, the other answers with
 * chunks of sealed rows, and the asker writes them to its own tables. chat_history_request
 * collects the newest sent_at as marks, and build_chat_history_chunks reads the rows after those
 * marks, seals each under a room key and emits chunks room by room. The frame functions and the
 * parse functions turn both payloads into JSON and back, so a field changed on one side must
 * change on the other. apply_chat_history_chunk opens each row with the key of its epoch and
 * inserts only ids that are not there yet, so a repeated chunk adds no second copy. Keys come from
 * the RoomKeyStore, and history_room_keys seals them separately for the asking device.
 */
#include "chat/history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <utility>

#include "chat/devices.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "db/db_error.hpp"
#include "db/hlc.hpp"
#include "db/sqlite.hpp"
#include "db/sync_registry.hpp"
#include "runtime/tasks.hpp"

namespace talvenora::chat {

namespace {

using core::Json;

// A missing member and one that is not a string both give none, which never equals a string, so
// callers can compare the result directly.
std::optional<std::string> text_member(const Json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A row's key_epoch text as a signed 64-bit decimal: an optional sign and
// digits only; anything else is none.
std::optional<std::int64_t> parse_epoch_text(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::size_t i = 0;
    bool negative = false;
    if ((*text)[0] == '+' || (*text)[0] == '-') {
        negative = (*text)[0] == '-';
        i = 1;
    }
    if (i == text->size()) return std::nullopt;
    // Accumulate as a negative number so that INT64_MIN fits.
    std::int64_t value = 0;
    for (; i < text->size(); ++i) {
        const char c = (*text)[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests before multiplying, so nothing overflows. With value at -922337203685477580, digit
        // 8 has the limit -922337203685477580 and passes, giving INT64_MIN exactly; digit 9 has
        // the limit -922337203685477579 and is refused.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus sign is
        // refused instead of being negated.
        if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        value = -value;
    }
    return value;
}

// Each column is read as text under its own name, so an integer arrives as decimal text and NULL
// stays NULL. The order of the columns is kept, because readers pair result column i with
// columns[i].
std::string select_list(const std::vector<std::string>& columns) {
    std::string out;
    for (const auto& c : columns) {
        if (!out.empty()) out += ", ";
        const std::string q = db::checked_identifier(c);
        out += "CAST(" + q + " AS TEXT) AS " + q;
    }
    return out;
}

std::vector<std::string> column_list(db::Connection& conn, std::string_view table) {
    std::vector<std::string> out;
    auto st = conn.prepare("SELECT name FROM pragma_table_info(?)");
    st.bind(1, table);
    while (st.step()) out.push_back(st.text(0));
    return out;
}

// The statement must have been built by select_list from these same columns, as values are matched
// by position. SQL NULL becomes JSON null and is kept as a member of the row.
Json text_row(db::Statement& st, const std::vector<std::string>& columns) {
    Json row = Json::object();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        auto v = st.optional_text(static_cast<int>(i));
        row[columns[i]] = v ? Json(*v) : Json(nullptr);
    }
    return row;
}

// Only absence is refused here; a member that is present but null is returned, and the type check
// of the caller rejects it. The reference points into the given object, which has to outlive it.
const Json& required(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) throw ChatError(core::refusal("CHAT_MISSING_FIELD", {std::string(key)}));
    return *it;
}

// The key serves only to name the field in the refusal, which is why list elements can be checked
// under the name of their list.
std::string text_of(const Json& v, const char* key) {
    if (!v.is_string())
        throw ChatError(core::refusal("CHAT_FIELD_NOT_TEXT", {std::string(key), core::describe_value(v)}));
    return v.get<std::string>();
}

// JSON integers above INT64_MAX are held as unsigned, and converting one would wrap it:
// 9223372036854775808 would turn into a negative epoch. Fractions are refused too, even 1.0.
std::int64_t int_of(const Json& v, const char* key) {
    if (!v.is_number_integer() ||
        (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
        throw ChatError(core::refusal("CHAT_FIELD_NOT_I64", {std::string(key), core::describe_value(v)}));
    return v.get<std::int64_t>();
}

// Sets the envelope of type and payload. chat_history_chunk_text writes the same envelope by hand,
// so the two must agree.
Json history_frame_of(const char* type, Json payload) {
    Json f = Json::object();
    f["type"] = type;
    f["payload"] = std::move(payload);
    return f;
}

// Rows sealed together on a helper thread, and the batches being sealed at
// once while the next is read.
constexpr std::size_t kSealBatch = 64;
// The reading loop waits for the oldest batch as soon as three are queued, so at most 3 * 64 = 192
// rows are out for sealing at a time.
constexpr std::size_t kSealingAtOnce = 3;

// The characters are overwritten first, because clear() alone only sets the length to zero and
// leaves the plain text in the buffer.
void history_wipe(std::string& s) {
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}

// What one message entry weighs against the budget: its sealed row and id,
// with room for the entry's own record and its JSON punctuation. A chunk and
// its frame text together stay within twice the budget.
std::size_t entry_cost(const ChatHistoryMessage& m) {
    // For example, 1000 characters of sealed row with a 36-character id weigh 1000 + 72 + 128 =
    // 1200.
    return m.sealed_row_b64.size() + 2 * m.id.size() + 128;
}

// Text that JSON carries between quotes as it is.
bool needs_no_escape(const std::string& text) {
    // The cast matters: where char is signed, a byte of 0x80 or more would be negative. Such bytes
    // answer false, which merely sends the text through the JSON writer instead.
    return std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
}

// The member row of the user in a chunk shows the user still in the room.
bool chunk_shows_active(const Json& members, const std::string& user_id) {
    // One present row is enough, so the search goes on past a row that shows the user as left.
    // Rows built by text_row carry is_deleted as text, hence the comparison with "0"; a missing
    // left_at counts the same as null.
    if (!members.is_array()) return false;
    for (const Json& m : members) {
        if (!m.is_object() || text_member(m, "user_id") != user_id) continue;
        auto left = m.find("left_at");
        const bool present = left == m.end() || left->is_null();
        auto deleted = text_member(m, "is_deleted");
        if (present && (!deleted || *deleted == "0")) return true;
    }
    return false;
}

}  // namespace

// ---- frames ----------------------------------------------------------------

Json chat_history_request_frame(const ChatHistoryRequestPayload& r) {
    // The marks by room become an object keyed by room id. A missing since_hlc is written as null,
    // which parse_chat_history_request reads back as none.
    Json by_room = Json::object();
    for (const auto& [room, since] : r.since_hlc_by_room) by_room[room] = since;
    return history_frame_of("ChatHistoryRequest", Json{{"requesting_device_id", r.requesting_device_id},
                                                       {"room_ids", r.room_ids},
                                                       {"since_hlc", r.since_hlc ? Json(*r.since_hlc) : Json(nullptr)},
                                                       {"since_hlc_by_room", std::move(by_room)}});
}

// Builds the chunk as a tree of values and leaves the payload intact, at the price of a second
// copy of every sealed row. chat_history_chunk_text writes the same fields without that copy.
Json chat_history_chunk_frame(const ChatHistoryChunkPayload& c) {
    Json messages = Json::array();
    for (const auto& m : c.messages)
        messages.push_back(Json{{"id", m.id}, {"key_epoch", m.key_epoch}, {"sealed_row_b64", m.sealed_row_b64}});
    return history_frame_of("ChatHistoryChunk",
                            Json{{"for_device_id", c.for_device_id},
                                 {"responding_device_id", c.responding_device_id},
                                 {"room", Json{{"id", c.room.id},
                                               {"kind", c.room.kind},
                                               {"title", c.room.title ? Json(*c.room.title) : Json(nullptr)},
                                               {"key_epoch", c.room.key_epoch}}},
                                 {"members", c.members},
                                 {"messages", std::move(messages)},
                                 {"read_state", c.read_state},
                                 {"is_last", c.is_last}});
}

// Consumes the chunk. The small fields are dumped as two objects, the brace between them is cut
// off, and the messages array is written in the gap. The members come out in another order than in
// chat_history_chunk_frame, which JSON objects allow and the parser does not notice.
std::string chat_history_chunk_text(ChatHistoryChunkPayload&& c) {
    Json front = Json::object();
    front["for_device_id"] = c.for_device_id;
    front["responding_device_id"] = c.responding_device_id;
    front["room"] = Json{{"id", c.room.id},
                         {"kind", c.room.kind},
                         {"title", c.room.title ? Json(*c.room.title) : Json(nullptr)},
                         {"key_epoch", c.room.key_epoch}};
    front["members"] = std::move(c.members);
    Json back = Json::object();
    back["read_state"] = std::move(c.read_state);
    back["is_last"] = c.is_last;
    std::string head = core::dump_compact(front);
    std::string tail = core::dump_compact(back);
    head.pop_back();   // its closing brace
    tail.erase(0, 1);  // its opening brace
    // The fixed text around head, messages and tail is 37 + 13 + 2 + 1 = 53 characters, so 64
    // covers it.
    std::size_t size = head.size() + tail.size() + 64;
    for (const auto& m : c.messages)
        size += (needs_no_escape(m.id) ? m.id.size() : 6 * m.id.size()) + m.sealed_row_b64.size() + 64;
    std::string out;
    out.reserve(size);
    out += "{\"type\":\"ChatHistoryChunk\",\"payload\":";
    out += head;
    out += ",\"messages\":[";
    bool first = true;
    for (auto& m : c.messages) {
        if (!first) out += ',';
        first = false;
        out += "{\"id\":";
        out += core::dump_compact(Json(m.id));
        out += ",\"key_epoch\":";
        out += std::to_string(m.key_epoch);
        out += ",\"sealed_row_b64\":";
        // Sealed rows are the bulk of the text, so plain ones are appended straight from the
        // entry; the other branch builds a value and a dumped string first.
        if (needs_no_escape(m.sealed_row_b64)) {
            out += '"';
            out += m.sealed_row_b64;
            out += '"';
        } else {
            out += core::dump_compact(Json(m.sealed_row_b64));
        }
        out += '}';
        // Swapping with an empty string gives the buffer back at once. clear() would keep the
        // allocation, and the whole chunk would stay in memory beside its text until the end.
        std::string().swap(m.sealed_row_b64);
    }
    out += "],";
    out += tail;
    out += '}';
    return out;
}

// room_ids has to be present, though it may be empty, which build_chat_history_chunks takes as no
// restriction. Both since fields may be missing or null. The first bad field throws, so no
// half-read request is returned.
ChatHistoryRequestPayload parse_chat_history_request(const Json& p) {
    if (!p.is_object()) throw ChatError(core::refusal("CHAT_HISTORY_REQUEST_NOT_OBJECT"));
    ChatHistoryRequestPayload r;
    r.requesting_device_id = text_of(required(p, "requesting_device_id"), "requesting_device_id");
    const Json& rooms = required(p, "room_ids");
    if (!rooms.is_array()) throw ChatError(core::refusal("CHAT_FIELD_NOT_LIST", {"room_ids"}));
    for (const Json& id : rooms) r.room_ids.push_back(text_of(id, "room_ids"));
    if (auto it = p.find("since_hlc"); it != p.end() && !it->is_null()) r.since_hlc = text_of(*it, "since_hlc");
    if (auto it = p.find("since_hlc_by_room"); it != p.end() && !it->is_null()) {
        if (!it->is_object()) throw ChatError(core::refusal("CHAT_FIELD_NOT_OBJECT", {"since_hlc_by_room"}));
        for (auto e = it->begin(); e != it->end(); ++e) r.since_hlc_by_room[e.key()] = text_of(*e, "since_hlc_by_room");
    }
    return r;
}

// One malformed message entry refuses the whole chunk. The rows inside members and read_state are
// not looked at here; apply_chat_history_chunk checks them one by one, and sealed rows are opened
// only there.
ChatHistoryChunkPayload parse_chat_history_chunk(const Json& p) {
    if (!p.is_object()) throw ChatError(core::refusal("CHAT_HISTORY_CHUNK_NOT_OBJECT"));
    ChatHistoryChunkPayload c;
    c.for_device_id = text_of(required(p, "for_device_id"), "for_device_id");
    c.responding_device_id = text_of(required(p, "responding_device_id"), "responding_device_id");
    const Json& room = required(p, "room");
    if (!room.is_object()) throw ChatError(core::refusal("CHAT_FIELD_NOT_OBJECT", {"room"}));
    c.room.id = text_of(required(room, "id"), "id");
    c.room.kind = text_of(required(room, "kind"), "kind");
    if (auto it = room.find("title"); it != room.end() && !it->is_null()) c.room.title = text_of(*it, "title");
    c.room.key_epoch = int_of(required(room, "key_epoch"), "key_epoch");
    c.members = required(p, "members");
    if (!c.members.is_array()) throw ChatError(core::refusal("CHAT_FIELD_NOT_LIST", {"members"}));
    c.read_state = required(p, "read_state");
    if (!c.read_state.is_array()) throw ChatError(core::refusal("CHAT_FIELD_NOT_LIST", {"read_state"}));
    const Json& messages = required(p, "messages");
    if (!messages.is_array()) throw ChatError(core::refusal("CHAT_FIELD_NOT_LIST", {"messages"}));
    for (const Json& m : messages) {
        if (!m.is_object()) throw ChatError(core::refusal("CHAT_HISTORY_MESSAGE_NOT_OBJECT"));
        c.messages.push_back({text_of(required(m, "id"), "id"), int_of(required(m, "key_epoch"), "key_epoch"),
                              text_of(required(m, "sealed_row_b64"), "sealed_row_b64")});
    }
    const Json& last = required(p, "is_last");
    if (!last.is_boolean()) throw ChatError(core::refusal("CHAT_FIELD_NOT_BOOLEAN", {"is_last"}));
    c.is_last = last.get<bool>();
    return c;
}

// room_ids stays empty, so the request covers every room both sides share. The marks come only
// from direct and group rooms the user is still in.
ChatHistoryRequestPayload chat_history_request(db::Pool& pool, const std::string& user_id,
                                               const std::string& device_id) {
    ChatHistoryRequestPayload r;
    r.requesting_device_id = device_id;
    static constexpr const char* kFrom =
        "  FROM chat_messages m\n"
        "  JOIN chat_room_members me ON me.room_id = m.room_id\n"
        " WHERE me.user_id = ? AND me.left_at IS NULL AND me.is_deleted = 0\n"
        "   AND m.room_id IN (SELECT id FROM chat_rooms WHERE kind IN ('direct', 'group'))";
    // A failed query leaves no mark instead of failing the request. The answer then holds more
    // rows than needed, and insert_history_row drops those already stored. MAX over no messages
    // still yields one row, with NULL in it.
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare(std::string("SELECT MAX(m.sent_at)\n") + kFrom);
        st.bind(1, user_id);
        if (st.step()) r.since_hlc = st.optional_text(0);
    } catch (const std::exception&) {
        r.since_hlc.reset();
    }
    // Runs apart from the first query so that one can fail without the other. The map is cleared
    // on failure, as the loop may have filled it only in part.
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare(std::string("SELECT m.room_id, MAX(m.sent_at)\n") + kFrom + "\n GROUP BY m.room_id");
        st.bind(1, user_id);
        while (st.step())
            if (auto since = st.optional_text(1)) r.since_hlc_by_room[st.text(0)] = *since;
    } catch (const std::exception&) {
        r.since_hlc_by_room.clear();
    }
    return r;
}

// ---- table routines --------------------------------------------------------

std::set<std::string> read_table_columns(db::Connection& conn, std::string_view table) {
    // Given as a set because insert_history_row looks up every field of a row in it. Callers read
    // it once before their loop.
    auto names = column_list(conn, table);
    return {names.begin(), names.end()};
}

// The condition goes into the SQL as it stands, so it has to be fixed text from the caller, with a
// single placeholder for the room id. All matching rows are held in memory as one array.
Json read_history_rows(db::Pool& pool, std::string_view table, std::string_view condition, const std::string& room_id) {
    auto conn = pool.acquire();
    std::vector<std::string> columns;
    std::string select;
    try {
        columns = column_list(*conn, table);
        // Without this check a missing table would lead to a SELECT with an empty column list.
        if (columns.empty()) throw ChatError(core::refusal("CHAT_NO_SUCH_TABLE"));
        select = select_list(columns);
    } catch (const std::exception& e) {
        throw ChatError(core::refusal("CHAT_READ_COLUMNS_FAILED", {std::string(table), e.what()}));
    }
    Json rows = Json::array();
    try {
        auto st =
            conn->prepare(fmt::format("SELECT {} FROM {} WHERE {}", select, db::checked_identifier(table), condition));
        st.bind(1, room_id);
        while (st.step()) rows.push_back(text_row(st, columns));
    } catch (const std::exception& e) {
        throw ChatError(core::refusal("CHAT_READ_ROWS_FAILED", {std::string(table), e.what()}));
    }
    return rows;
}

// Fields the local table does not know are dropped, so a row from a device with more columns can
// still be stored; columns the row lacks get the table's defaults.
int insert_history_row(db::Connection& conn, std::string_view table, const Json& row,
                       const std::set<std::string>& columns) {
    std::vector<std::string> names;
    if (row.is_object()) {
        for (auto it = row.begin(); it != row.end(); ++it)
            if (columns.count(it.key())) names.push_back(it.key());
    }
    std::sort(names.begin(), names.end());
    // The id decides what counts as a duplicate in ON CONFLICT(id), so a row without one is
    // refused. A row that is not an object ends here as well, since it yields no names.
    if (names.empty() || std::find(names.begin(), names.end(), "id") == names.end())
        throw ChatError(core::refusal("CHAT_HISTORY_ROW_MISSING_ID", {std::string(table)}));
    std::string list, marks;
    for (const auto& n : names) {
        if (!list.empty()) {
            list += ", ";
            marks += ", ";
        }
        list += db::checked_identifier(n);
        marks += "?";
    }
    {
        auto st = conn.prepare(fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT(id) DO NOTHING",
                                           db::checked_identifier(table), list, marks));
        int i = 1;
        // Walks the names in the order used for the column list, so the n-th value meets the n-th
        // placeholder.
        for (const auto& n : names) {
            const Json& v = row.at(n);
            if (v.is_string()) {
                st.bind(i++, v.get<std::string>());
            } else if (v.is_null()) {
                st.bind(i++, nullptr);
            } else {
                // A number such as 5 is bound as the text 5, which SQLite turns back into an
                // integer in a column with integer affinity.
                st.bind(i++, core::dump_compact(v));
            }
        }
        // 0 means the id was already there; the stored row is then left exactly as it was, so
        // callers can add the result up as a count of new rows.
        return st.run() > 0 ? 1 : 0;
    }
}

// ---- building an answer ----------------------------------------------------

void build_chat_history_chunks(db::Pool& pool, RoomKeyStore& keys, const std::string& user_id,
                               const ChatHistoryRequestPayload& request,
                               const std::function<void(ChatHistoryChunkPayload&&)>& emit, std::size_t budget) {
    // The rooms are collected first and the connection goes out of scope before the work on each
    // room, which acquires connections of its own.
    std::vector<ChatHistoryRoom> rooms;
    {
        auto conn = pool.acquire();
        // The asking device's owner must share each room: a computer of
        // another user never hands out rooms that are not that user's.
        const std::optional<std::string> owner = device_owner(*conn, request.requesting_device_id);
        // An unknown device gets no chunk at all, not even an empty last one.
        if (!owner) return;
        {
            // Both the local user and the owner of the asking device need a current membership.
            // When they are the same person, one member row satisfies both conditions.
            auto st = conn->prepare(
                "SELECT r.id, r.kind, r.title, r.key_epoch\n"
                "  FROM chat_rooms r\n"
                "  JOIN chat_room_members m ON m.room_id = r.id\n"
                " WHERE r.kind IN ('direct', 'group')\n"
                "   AND r.is_deleted = 0\n"
                "   AND m.user_id = ?\n"
                "   AND m.left_at IS NULL\n"
                "   AND m.is_deleted = 0\n"
                "   AND EXISTS (SELECT 1 FROM chat_room_members o\n"
                "                WHERE o.room_id = r.id AND o.user_id = ?\n"
                "                  AND o.left_at IS NULL AND o.is_deleted = 0)");
            st.bind(1, user_id).bind(2, *owner);
            while (st.step()) rooms.push_back({st.text(0), st.text(1), st.optional_text(2), st.int64(3)});
        }
    }
    if (!request.room_ids.empty()) {
        // The list in the request can only narrow the rooms found above; an id that is not among
        // them has no effect.
        std::erase_if(rooms, [&](const ChatHistoryRoom& r) {
            return std::find(request.room_ids.begin(), request.room_ids.end(), r.id) == request.room_ids.end();
        });
    }

    for (const ChatHistoryRoom& room : rooms) {
        const std::optional<Key32> current = load_room_key(keys, room.id, room.key_epoch);
        // A room without its current key is left out entirely. From here on the current key is
        // known to exist, and the fallback for rows of other epochs relies on that.
        if (!current) continue;
        // Read once for each room and copied into every chunk of it, so each chunk carries the
        // membership it needs to be applied on its own.
        const Json members = read_history_rows(pool, "chat_room_members", "room_id = ?", room.id);
        const Json read_state = read_history_rows(pool, "chat_read_state", "room_id = ?", room.id);
        // A mark for this room replaces the one for the whole request.
        std::optional<std::string> since = request.since_hlc;
        if (auto it = request.since_hlc_by_room.find(room.id); it != request.since_hlc_by_room.end())
            since = it->second;

        // A failed load is remembered as none, so a missing epoch is looked up once for each room.
        // Rows keep pointers to these keys while more are added, which std::map allows because its
        // elements do not move; a container that moves them would leave helper threads with
        // dangling pointers.
        std::map<std::int64_t, std::optional<Key32>> epoch_keys{{room.key_epoch, current}};
        auto key_of = [&](std::int64_t epoch) -> const std::optional<Key32>& {
            auto it = epoch_keys.find(epoch);
            if (it == epoch_keys.end()) it = epoch_keys.emplace(epoch, load_room_key(keys, room.id, epoch)).first;
            return it->second;
        };
        // responding_device_id is not filled in here, so the chunk reaches emit without it.
        auto fresh_chunk = [&] {
            ChatHistoryChunkPayload c;
            c.for_device_id = request.requesting_device_id;
            c.room = room;
            c.members = members;
            c.read_state = read_state;
            return c;
        };

        ChatHistoryChunkPayload chunk = fresh_chunk();
        std::size_t chunk_bytes = 0;
        // With a budget of 3000 and entries of 1200, two fit at 2400; the third would make 3600,
        // so the chunk goes out and the third opens the next. The test for an empty chunk lets an
        // entry larger than the budget travel alone instead of emitting empty chunks.
        auto take = [&](std::vector<ChatHistoryMessage>&& sealed) {
            for (ChatHistoryMessage& entry : sealed) {
                const std::size_t cost = entry_cost(entry);
                if (!chunk.messages.empty() && chunk_bytes + cost > budget) {
                    chunk.is_last = false;
                    chunk.messages.shrink_to_fit();
                    emit(std::move(chunk));
                    chunk = fresh_chunk();
                    chunk_bytes = 0;
                }
                chunk_bytes += cost;
                chunk.messages.push_back(std::move(entry));
            }
        };

        // Rows are read in the order of the room's index, a batch at a time;
        // batches are sealed on helper threads while the next is read, and
        // taken back in order.
        struct RowToSeal {
            std::string plain;
            std::string id;
            std::int64_t epoch = 0;
            // Not owned: it points into epoch_keys, which outlives the sealers.
            const Key32* key = nullptr;
        };
        // Runs on helper threads, so it works only on the rows moved into it, its own copy of the
        // room id and the keys they point to, never on the statement. If sealing throws, the plain
        // text of the whole batch is wiped before the exception travels on through the future.
        auto seal_batch = [room_id = room.id](std::vector<RowToSeal> rows) {
            std::vector<ChatHistoryMessage> out;
            out.reserve(rows.size());
            try {
                for (RowToSeal& r : rows) {
                    out.push_back({std::move(r.id), r.epoch, seal_chat_row_text(*r.key, room_id, r.plain)});
                    history_wipe(r.plain);
                }
            } catch (...) {
                for (RowToSeal& r : rows) history_wipe(r.plain);
                throw;
            }
            return out;
        };
        // Futures are kept in reading order and taken from the front, so messages stay in order
        // whichever batch finishes first.
        std::deque<std::future<std::vector<ChatHistoryMessage>>> sealing;
        // The sealers belong to this call: declared after what they read
        // (the keys, the rows moved into them), the group is closed, and
        // every sealer joined, before any of it goes, however the call ends.
        runtime::TaskGroup sealers;
        // A packaged_task cannot be copied, so a shared pointer lets both the started task and the
        // fallback hold it. When no helper can be started the batch is sealed right here; either
        // way the future is fulfilled, and the get() below does not wait forever.
        auto start_sealing = [&](std::vector<RowToSeal> rows) {
            auto task = std::make_shared<std::packaged_task<std::vector<ChatHistoryMessage>()>>(
                [&seal_batch, rows = std::move(rows)]() mutable { return seal_batch(std::move(rows)); });
            sealing.push_back(task->get_future());
            if (!sealers.start("chat history sealing", [task] { (*task)(); })) (*task)();
        };
        {
            // This connection is held for the whole scan, so emit runs while it is taken, except
            // for the room's last chunk, which is emitted after this block.
            auto conn = pool.acquire();
            const std::vector<std::string> columns = column_list(*conn, "chat_messages");
            // The comparison is strict, so the message that set the mark is not sent again. rowid
            // settles the order of messages with equal sent_at.
            auto st = conn->prepare(
                fmt::format("SELECT {} FROM chat_messages WHERE room_id = ?1{} ORDER BY sent_at ASC, rowid ASC",
                            select_list(columns), since ? " AND sent_at > ?2" : ""));
            st.bind(1, room.id);
            if (since) st.bind(2, *since);
            // The text row is written as compact JSON straight from the
            // statement: one string a row instead of a tree of values.
            std::vector<std::string> prefixes;
            // -1 stands for a column the table lacks; optional_view treats it like NULL.
            int id_column = -1, epoch_column = -1;
            // Columns id and key_epoch give the prefixes {"id": and ,"key_epoch": so a row is each
            // prefix followed by its value, then a closing brace.
            for (std::size_t i = 0; i < columns.size(); ++i) {
                std::string p = i == 0 ? "{" : ",";
                core::append_json_string(p, columns[i]);
                p += ':';
                prefixes.push_back(std::move(p));
                if (columns[i] == "id") id_column = static_cast<int>(i);
                if (columns[i] == "key_epoch") epoch_column = static_cast<int>(i);
            }
            // A view points into the statement's current row and ends with the next step, so the
            // id and the epoch are copied into strings below.
            auto optional_view = [&](int i) -> std::optional<std::string_view> {
                if (i < 0 || st.is_null(i)) return std::nullopt;
                return st.text_view(i);
            };
            bool read_all = false;  // a finished statement must not be stepped again
            // With 200 rows the batches hold 64, 64, 64 and 8. After the third is started the
            // first is taken back; the fourth meets the end of the rows, and the inner loop then
            // empties the queue.
            for (;;) {
                std::vector<RowToSeal> batch;
                while (!read_all && batch.size() < kSealBatch) {
                    if (!st.step()) {
                        read_all = true;
                        break;
                    }
                    RowToSeal r;
                    r.plain.reserve(1024);
                    for (std::size_t i = 0; i < columns.size(); ++i) {
                        r.plain += prefixes[i];
                        if (auto v = optional_view(static_cast<int>(i))) {
                            core::append_json_string(r.plain, *v);
                        } else {
                            r.plain += "null";
                        }
                    }
                    r.plain += columns.empty() ? "{}" : "}";
                    r.id = std::string(optional_view(id_column).value_or(""));
                    std::optional<std::string> epoch_text;
                    if (auto v = optional_view(epoch_column)) epoch_text = std::string(*v);
                    // An epoch that is NULL or not a number counts as the room's current one.
                    r.epoch = parse_epoch_text(epoch_text).value_or(room.key_epoch);
                    // The entry names the epoch of the key that seals it; the
                    // row inside keeps its own key_epoch for its body.
                    if (!key_of(r.epoch)) r.epoch = room.key_epoch;
                    // Cannot be empty after the fallback, since the current key was put in the map
                    // first. In a room at epoch 5, a row of epoch 2 whose key is missing here is
                    // sealed and labelled with 5.
                    r.key = &*key_of(r.epoch);
                    batch.push_back(std::move(r));
                }
                if (!batch.empty()) start_sealing(std::move(batch));
                while (!sealing.empty() && (read_all || sealing.size() >= kSealingAtOnce)) {
                    // Waits for the oldest batch and rethrows whatever its sealing threw, which
                    // ends the build; chunks emitted before that are already out.
                    std::vector<ChatHistoryMessage> sealed = sealing.front().get();
                    sealing.pop_front();
                    take(std::move(sealed));
                }
                if (read_all) break;
            }
        }
        chunk.messages.shrink_to_fit();
        // Emitted even when the room has no new messages, so members and read markers still arrive
        // and every room handled ends with one last chunk.
        chunk.is_last = true;
        emit(std::move(chunk));
    }
}

std::vector<ChatHistoryChunkPayload> build_chat_history_chunks(db::Pool& pool, RoomKeyStore& keys,
                                                               const std::string& user_id,
                                                               const ChatHistoryRequestPayload& request,
                                                               std::size_t budget) {
    // Keeps all chunks in memory at once, so the budget bounds each chunk here but not the total.
    std::vector<ChatHistoryChunkPayload> out;
    build_chat_history_chunks(
        pool, keys, user_id, request, [&](ChatHistoryChunkPayload&& c) { out.push_back(std::move(c)); }, budget);
    return out;
}

std::vector<ChatRoomKeyPayload> history_room_keys(db::Pool& pool, RoomKeyStore& keys, const std::string& user_id,
                                                  const std::string& own_device_id,
                                                  const std::string& requesting_device_id,
                                                  const std::set<std::pair<std::string, std::int64_t>>& epochs) {
    std::optional<std::string> public_key;
    {
        auto conn = pool.acquire();
        // Keys go only to a verified device of the same user. A device without an owner compares
        // unequal to the user id and gets an empty list too.
        if (device_owner(*conn, requesting_device_id) != user_id ||
            !device_identity_verified(*conn, requesting_device_id))
            return {};
        auto st = conn->prepare("SELECT public_key_b64 FROM org_device_keys WHERE id = ? AND is_deleted = 0");
        st.bind(1, requesting_device_id);
        if (st.step()) public_key = st.optional_text(0);
    }
    if (!public_key) return {};
    std::vector<ChatRoomKeyPayload> out;
    for (const auto& [room, epoch] : epochs) {
        const std::optional<Key32> key = load_room_key(keys, room, epoch);
        // An epoch whose key is not held here is left out of the result without an error, so the
        // list can be shorter than the set asked for.
        if (!key) continue;
        out.push_back({room, epoch, seal_room_key_for_device(*public_key, *key), requesting_device_id, own_device_id});
    }
    return out;
}

// ---- applying a chunk ------------------------------------------------------

std::optional<std::string> refuse_received_sent_at(const std::optional<std::string>& sent_at) {
    // The returned text is the reason for refusing; none means the time is accepted.
    if (!sent_at) return std::string("the row has no sent_at");
    const std::optional<db::HlcTime> t = db::parse_hlc(*sent_at);
    // Only this program's own form orders correctly as text.
    if (!t || db::format_hlc(*t) != *sent_at) return std::string("sent_at is not a clock time");
    // The largest sent_at becomes the mark in the next chat_history_request, and an answer holds
    // only later messages. One stored far-future time would therefore hide everything sent before
    // it from later requests.
    if (db::hlc_is_too_far_ahead(*sent_at)) return fmt::format("sent_at {} lies more than a day ahead", *sent_at);
    return std::nullopt;
}

HistoryApplyResult apply_chat_history_chunk(db::Pool& pool, RoomKeyStore& keys, const std::string& user_id,
                                            const ChatHistoryChunkPayload& chunk) {
    HistoryApplyResult out;
    const std::string& room_id = chunk.room.id;
    try {
        if (chunk.room.kind != "direct" && chunk.room.kind != "group") {
            out.dropped = "only direct and group rooms take history";
            return out;
        }
        {
            auto conn = pool.acquire();
            // Asked before the chunk's member rows are considered, so a departure recorded on this
            // computer wins over a chunk that still shows the user as present.
            auto st = conn->prepare(
                "SELECT 1 FROM chat_room_members\n"
                " WHERE room_id = ? AND user_id = ? AND (left_at IS NOT NULL OR is_deleted = 1) LIMIT 1");
            st.bind(1, room_id).bind(2, user_id);
            if (st.step()) {
                out.dropped = "the signed-in user has left this room";
                return out;
            }
            // A chunk is taken only for a room the signed-in user is in: by
            // the chunk's own member rows or by this computer's.
            if (!chunk_shows_active(chunk.members, user_id) && !is_active_member(*conn, room_id, user_id)) {
                out.dropped = "the signed-in user is not an active member of this room";
                return out;
            }
        }
        auto conn = pool.acquire();
        // The epoch only ever rises: with 5 stored and 3 in the chunk it stays 5. A chunk without
        // a title keeps the stored one, and the kind of an existing room is not changed.
        conn->prepare(
                "INSERT INTO chat_rooms (id, kind, title, key_epoch, created_at, updated_at)\n"
                "VALUES (?, ?, ?, ?, datetime('now'), datetime('now'))\n"
                "ON CONFLICT(id) DO UPDATE SET\n"
                "   title = COALESCE(excluded.title, chat_rooms.title),\n"
                "   key_epoch = MAX(chat_rooms.key_epoch, excluded.key_epoch),\n"
                "   updated_at = datetime('now')")
            .bind(1, room_id)
            .bind(2, chunk.room.kind)
            .bind(3, chunk.room.title)
            .bind(4, chunk.room.key_epoch)
            .run();

        // Member and read-marker rows of another room are not this chunk's
        // to write.
        const std::set<std::string> member_columns = read_table_columns(*conn, "chat_room_members");
        for (const Json& m : chunk.members) {
            if (!m.is_object()) continue;
            if (auto r = text_member(m, "room_id"); r && *r != room_id) continue;
            // A member row whose id is already stored stays as it is, so history can add members
            // but not alter them.
            out.members_inserted += insert_history_row(*conn, "chat_room_members", m, member_columns);
        }
        for (const Json& r : chunk.read_state) {
            if (!r.is_object()) continue;
            auto id = text_member(r, "id"), room = text_member(r, "room_id"), user = text_member(r, "user_id"),
                 last = text_member(r, "last_read_at");
            if (!id || !room || !user || !last || *room != room_id) continue;
            // The later of both times is kept, so an older chunk cannot move a read marker back.
            // Rows lacking any of the four text fields were passed over above.
            conn->prepare(
                    "INSERT INTO chat_read_state (id, room_id, user_id, last_read_at, last_modified_device)\n"
                    "VALUES (?, ?, ?, ?, 'history')\n"
                    "ON CONFLICT(id) DO UPDATE SET\n"
                    "   last_read_at = MAX(last_read_at, excluded.last_read_at),\n"
                    "   updated_at = datetime('now')")
                .bind(1, *id)
                .bind(2, *room)
                .bind(3, *user)
                .bind(4, *last)
                .run();
        }

        const std::set<std::string> message_columns = read_table_columns(*conn, "chat_messages");
        for (const ChatHistoryMessage& entry : chunk.messages) {
            const std::optional<Key32> key = load_room_key(keys, room_id, entry.key_epoch);
            if (!key) {
                // Counted apart from rows that fail to open, so the caller can tell a missing key
                // from a bad entry.
                ++out.messages_without_key;
                continue;
            }
            Json row;
            try {
                // The room id has to be the one the row was sealed with. A row that does not open
                // costs only itself, and the loop goes on.
                row = open_sealed_chat_row(*key, room_id, entry.sealed_row_b64);
            } catch (const std::exception&) {
                ++out.messages_skipped;
                continue;
            }
            if (!row.is_object()) throw ChatError(core::refusal("CHAT_HISTORY_ROW_NOT_OBJECT"));
            // Unlike the skips around it, this throws and ends the chunk: the row opened
            // correctly, yet it names another room or none.
            if (text_member(row, "room_id") != room_id) throw ChatError(core::refusal("CHAT_HISTORY_ROW_OTHER_ROOM"));
            if (auto why = refuse_received_sent_at(text_member(row, "sent_at"))) {
                core::log_warn("[LocalSync] history message {} of room {} skipped: {}", entry.id, room_id, *why);
                ++out.messages_skipped;
                continue;
            }
            // Comes after the check of sent_at, so a time refused as too far ahead is never
            // observed. It also runs for a row that turns out to be stored already.
            db::hlc_observe(*text_member(row, "sent_at"));
            // The id stored is the one inside the opened row; entry.id, outside the seal, serves
            // only for the log line.
            out.messages_inserted += insert_history_row(*conn, "chat_messages", row, message_columns);
        }
    } catch (const std::exception& e) {
        // Nothing derived from std::exception leaves this function. The counts keep what was
        // inserted before the failure.
        out.error = e.what();
    }
    // One event for the whole chunk, and none when every message was already known. It is sent
    // after an error too, as rows inserted before it still need showing.
    if (out.messages_inserted > 0)
        out.events.push_back({"sync://data-updated", Json{{"entityType", "chat_message"}, {"id", room_id}}});
    return out;
}

}  // namespace talvenora::chat
