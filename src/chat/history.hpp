// The history exchange: a computer that was away asks the others for what it
// missed in its direct and group rooms, and applies what they answer.
//
// An answer is a run of chunks per room. A chunk carries the room's member
// and read-marker rows as text rows (every column cast to text, NULL as
// null) and the messages newer than the asker's since value, each message row
// sealed with a key of its room. Chunks are built one after another under a
// byte budget, so a long room never needs one oversized frame and the whole
// answer is never held at once.
//
// Both sides answer only for rooms the other side's user is an active member
// of: another user's computer never hands out, nor takes in, rooms that are
// not the asker's.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/keys.hpp"
#include "chat/receive.hpp"
#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::chat {

struct ChatHistoryRequestPayload {
    std::string requesting_device_id;
    // Rooms to answer for; empty means every room the answerer would include.
    std::vector<std::string> room_ids;
    // Newest sent_at the asker holds, overall and room by room.
    std::optional<std::string> since_hlc;
    std::map<std::string, std::string> since_hlc_by_room;
};

struct ChatHistoryRoom {
    std::string id;
    std::string kind;
    std::optional<std::string> title;
    std::int64_t key_epoch = 0;
};

struct ChatHistoryMessage {
    std::string id;
    // The epoch of the key that sealed this entry (the row inside keeps its
    // own key_epoch, which names the key of its body at rest).
    std::int64_t key_epoch = 0;
    std::string sealed_row_b64;
};

struct ChatHistoryChunkPayload {
    std::string for_device_id;
    std::string responding_device_id;
    ChatHistoryRoom room;
    core::Json members = core::Json::array();
    std::vector<ChatHistoryMessage> messages;
    core::Json read_state = core::Json::array();
    // True on a room's last chunk only.
    bool is_last = true;
};

// The frames as the wire carries them ({"type", "payload"}) and back. The
// parsers are strict about the members they need and throw ChatError.
core::Json chat_history_request_frame(const ChatHistoryRequestPayload& request);
core::Json chat_history_chunk_frame(const ChatHistoryChunkPayload& chunk);
// The chunk frame's compact JSON text, written straight from the chunk: each
// sealed row is released as it is written, so a chunk and its text are
// never both held whole.
std::string chat_history_chunk_text(ChatHistoryChunkPayload&& chunk);
ChatHistoryRequestPayload parse_chat_history_request(const core::Json& payload);
ChatHistoryChunkPayload parse_chat_history_chunk(const core::Json& payload);

// The request this computer sends for `user_id`: every room, and the newest
// sent_at it holds overall and room by room among the direct and group rooms
// the user is an active member of. A failed query leaves a value out.
ChatHistoryRequestPayload chat_history_request(db::Pool& pool, const std::string& user_id,
                                               const std::string& device_id);

// What a chunk's message entries weigh at most: each entry counts its
// sealed row, its id and a fixed allowance for its record, so that a chunk
// and its frame text together stay within twice the budget. A single larger
// entry still travels, alone in its chunk.
inline constexpr std::size_t kHistoryChunkBudget = 8u << 20;

// The table's column names. A database failure comes out as it is (a fault:
// history travels between computers, no person acts on it).
std::set<std::string> read_table_columns(db::Connection& conn, std::string_view table);

// The rows of a chat table that match `condition` (with the room id bound to
// its one parameter), as text rows. Throws ChatError "read {table} columns:
// ..." or "read {table} rows: ...".
core::Json read_history_rows(db::Pool& pool, std::string_view table, std::string_view condition,
                             const std::string& room_id);

// Inserts one text row unless its id is there; only members named in
// `columns` (the table's own) are written, each through
// db::checked_identifier. Answers the rows inserted (0 or 1). Throws
// ChatError "{table} history row is missing the id column"; a database
// failure comes out as it is.
int insert_history_row(db::Connection& conn, std::string_view table, const core::Json& row,
                       const std::set<std::string>& columns);

// Builds the answer to one request for `user_id` (the answering side's
// user) and hands each chunk to `emit` as soon as it is complete, rooms in
// turn, each room's chunks oldest messages first. Only rooms where both
// `user_id` and the requesting device's owner are active members, and whose
// current key is held here, are answered; a device with no owner here gets
// nothing. `responding_device_id` is left empty for the sender to fill in.
// Throws on a database or sealing failure, as it came; chunks already emitted
// stay emitted, which is harmless since applying never changes a held row.
// `emit` runs on the calling thread while the room's rows are being read: it
// hands the chunk on (a frame to send) and does not wait for the answer.
void build_chat_history_chunks(db::Pool& pool, RoomKeyStore& keys, const std::string& user_id,
                               const ChatHistoryRequestPayload& request,
                               const std::function<void(ChatHistoryChunkPayload&&)>& emit,
                               std::size_t budget = kHistoryChunkBudget);

// The same, gathered into a list (small answers and tests).
std::vector<ChatHistoryChunkPayload> build_chat_history_chunks(db::Pool& pool, RoomKeyStore& keys,
                                                               const std::string& user_id,
                                                               const ChatHistoryRequestPayload& request,
                                                               std::size_t budget = kHistoryChunkBudget);

// The room keys of an answer, each sealed to the asking device and sent
// from `own_device_id`: one per (room, epoch) of `epochs` (the pairs its
// entries name) that this computer holds. A device of the same user that
// never held a room's key (one that joined after the room was made) opens
// the entries with them, so they go before the chunks. None unless the
// asking device's key row is here, verified and owned by `user_id`.
std::vector<ChatRoomKeyPayload> history_room_keys(db::Pool& pool, RoomKeyStore& keys, const std::string& user_id,
                                                  const std::string& own_device_id,
                                                  const std::string& requesting_device_id,
                                                  const std::set<std::pair<std::string, std::int64_t>>& epochs);

struct HistoryApplyResult {
    // Why the chunk was left alone before anything was written (empty when
    // it was applied).
    std::string dropped;
    // The failure that ended the apply; rows written before it stay.
    std::optional<std::string> error;
    int members_inserted = 0;
    int messages_inserted = 0;
    int messages_skipped = 0;
    // Entries left for want of their room key, which this computer may not
    // have been handed yet: the chunk is worth applying again once it is.
    int messages_without_key = 0;
    std::vector<ChatEvent> events;  // "sync://data-updated" when messages were inserted
};

// Applies one received chunk addressed to this computer while `user_id` is
// signed in. Applied only when the user has not left the room here and the
// chunk's member rows or this computer's show the user active. Each
// statement runs on its own. A message entry is left when its key is not
// here (counted apart), skipped when it does not open, or its sent_at is not
// a clock time or lies more than a day ahead; accepted times advance this
// computer's clock. Applying a chunk again writes only what it could not
// write before. Never throws.
HistoryApplyResult apply_chat_history_chunk(db::Pool& pool, RoomKeyStore& keys, const std::string& user_id,
                                            const ChatHistoryChunkPayload& chunk);

// A received sent_at a row may be stored with: a clock time in this
// program's own form, at most a day ahead of the wall clock. Answers why not.
std::optional<std::string> refuse_received_sent_at(const std::optional<std::string>& sent_at);

}  // namespace talvenora::chat
