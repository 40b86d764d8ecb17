// Chat envelopes and the sending device's outbox: one entry per (envelope,
// target device) until that device acknowledges it, resent by
// flush_chat_outbox. The envelope's JSON text is written and read here only;
// the LAN frame that carries it carries this text.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "chat/link.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"

namespace talvenora::chat {

// Compact JSON, keys in the payload's order.
std::string serialize_chat_envelope(const ChatEnvelopePayload& envelope);
// Strict: required keys present and typed, a repeated key refused, unknown
// keys ignored; room_title may be null or absent, member_user_ids and
// mentions absent. Throws ChatError for a missing or mistyped key, and
// core::JsonError for a text the JSON reader refuses (not JSON, a repeated key).
ChatEnvelopePayload parse_chat_envelope(std::string_view text);

// The row as {column: text or null}. Only the chat tables are read.
// Throws ChatError.
core::Json read_row_as_text(db::Connection& conn, const std::string& table, const std::string& row_id);

// The user a row of the envelope's kind names as its author: the sender of
// a message, edit or deletion, the user of a reaction, read marker or leave;
// none for a removal (its author is the removing administrator) or a row
// without one.
std::optional<std::string> row_author(const std::string& kind, const core::Json& row);
// When the row's author is not the owner of the sending device (another user
// of a shared computer), the cloud's assertion this computer keeps for that
// user goes with the envelope, so the receivers can tell the author used it.
void attach_author_assertion(db::Connection& conn, ChatEnvelopePayload& envelope, const core::Json& row);

// Seals the stored row into an envelope for the room's verified member
// devices (but `device_id`), writes one outbox entry per target and returns
// it; none for the organization room. Any kind but "message" first drops the
// row's older entries. Throws ChatError.
std::optional<ChatEnvelopePayload> queue_chat_envelope(db::Connection& conn, RoomKeyStore& keys,
                                                       const std::string& table, const std::string& row_id,
                                                       const std::string& room_id, const std::string& device_id,
                                                       const std::string& kind);
// The same for a user's member row, also addressed to that user's own
// verified devices ("member_left", "member_removed").
std::optional<ChatEnvelopePayload> queue_member_exit_envelope(db::Connection& conn, RoomKeyStore& keys,
                                                              const std::string& room_id, const std::string& user_id,
                                                              const std::string& device_id, const std::string& kind);
// Throws ChatError "clear outbox: ...".
void clear_outbox_entry(db::Connection& conn, const std::string& message_id, const std::string& device_id);
// Entries offered more than this many times are dropped.
inline constexpr int kOutboxMaxAttempts = 50;
// Sends one envelope; the failure's text or none.
using ChatEnvelopeSender = std::function<std::optional<std::string>(const ChatEnvelopePayload& envelope)>;
// One resend pass: entries offered more than kOutboxMaxAttempts times are
// dropped; the others, grouped per envelope (the first entry's payload,
// addressed to every device its entries wait for), count one attempt more
// before any is sent, then each envelope is sent once. An entry whose text
// does not parse is neither counted nor sent. A failed send is logged and
// the next envelope goes. Never fails.
void flush_chat_outbox(db::Connection& conn, const ChatEnvelopeSender& send);
// The same through the link's deliver_chat_envelope.
void flush_chat_outbox(db::Connection& conn, ChatLink& link);

}  // namespace talvenora::chat
