// The full-text index of chat messages (chat_messages_fts). Only the two
// writers below change it. Each keeps a map from message id to the index's
// rowid, so a message's row is reached without a scan of the index, and a
// fingerprint of what was indexed, so that refreshing an unchanged message
// writes nothing.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/sqlite.hpp"

namespace talvenora::chat {

// Replaces the message's index row; none when the body is blank. Throws DbError.
void index_chat_message(db::Connection& conn, const std::string& message_id, const std::string& room_id,
                        const std::string& sent_at, const std::string& sender_user_id, const std::string& body);
void unindex_chat_message(db::Connection& conn, const std::string& message_id);

// The FTS5 expression of a query: every run of letters and digits as a
// quoted prefix term, joined with AND; empty when there is none.
std::string chat_match_expression(const std::string& query);

// Hits the user may read, newest first, at most 100, as the JSON array of
// hits. Throws ChatError "Could not run the message search." on a database failure.
core::Json search_chat_messages(db::Connection& conn, const std::string& user_id, const std::string& query,
                                const std::optional<std::string>& room_id);

}  // namespace talvenora::chat
