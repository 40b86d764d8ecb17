// Change positions and the catch-up cursors kept toward each peer.
//
// A change position is the rowid of `sync_changelog`. Toward each peer this
// computer keeps two settings rows: the version cursor
// "lan_sync_last_version:<peer>" (the end position of the last page from it
// that landed whole) and the change cursor "lan_sync_cursor_change:<peer>"
// (the id of the peer's change at that position). Asking with both lets the
// peer notice that its log was replaced (a restored backup) and start over.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lan/wire/data_records.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::db {
class Connection;
class Pool;
}  // namespace talvenora::db

namespace talvenora::lan::data {

// A catch-up read that failed; what() is the text.
struct CatchUpError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The newest position (0 for an empty log). Throws CatchUpError
// "Failed to read sync cursor: <error>".
std::int64_t current_change_position(db::Connection& conn);
std::int64_t current_change_position(db::Pool& pool);

// The entities whose newest change in (from, to] is not a deletion, each
// once, in the order of their first change in the range. Throws CatchUpError
// "Failed to read changed entities: <error>".
std::vector<wire::ChangeKey> read_changed_entities(db::Connection& conn, std::int64_t from, std::int64_t to);
std::vector<wire::ChangeKey> read_changed_entities(db::Pool& pool, std::int64_t from, std::int64_t to);

// The id of the newest change at or below `position`; none when there is
// none. Throws CatchUpError "Failed to read the change at position <p>: <error>".
std::optional<std::string> change_at_position(db::Connection& conn, std::int64_t position);
std::optional<std::string> change_at_position(db::Pool& pool, std::int64_t position);

// The version cursor toward `peer`: 0 for an empty peer id (no query), a
// missing row, a failed read or a value that is not a decimal integer.
std::int64_t read_peer_sync_version(db::Pool& pool, const std::string& peer);
// The change cursor toward `peer`: "" for an empty peer id (no query), a
// missing or null row, or a failed read.
std::string read_peer_change_cursor(db::Pool& pool, const std::string& peer);
// Stores both cursors in one statement; nothing for an empty peer id. A
// failure is dropped: the next catch-up starts from the older cursor.
void store_peer_sync_cursor(db::Pool& pool, const std::string& peer, std::int64_t version,
                            const std::string& change_id);

// The follower's first request toward the leader after the handshake. Moves
// a cursor kept from before cursors were per peer to the leader's key once
// (a failure there is logged and catch-up goes on); when the cursor lies past
// the leader's announced position (its log is shorter than what was seen of
// it) the cursors are reset and the request starts from 0.
wire::SyncRequestPayload carry_over_sync_cursor(db::Pool& pool, const std::string& leader,
                                                std::int64_t leader_position);

// What a receiver keeps of a page to decide its next request.
struct PageCursorFields {
    std::string current_change_id;
    std::string sender_device_id;
    std::int64_t since_version = 0;
    std::int64_t current_version = 0;
    bool has_more = false;
    bool retry_pass = false;
};
PageCursorFields page_cursor_fields(const wire::SyncResponsePayload& page);

// The next request when the page alone decides it, whatever becomes of its
// apply: after an ordinary page with more to follow (from its end, even when
// some of its entries will fail) and after a page from a log that restarted
// below the asked position (from 0). None when the next request depends on
// what the page's apply leaves in the stored cursor (the last page of a pass,
// any page of a retry pass). Sending it before the page applies lets the
// sender build the following page meanwhile.
std::optional<wire::SyncRequestPayload> request_ahead_of_apply(const PageCursorFields& page);

// The next request toward the page's sender, or none when catch-up toward it
// is over for now: more pages follow the current version; after the last
// page a retry pass goes over what failed from the stored cursor, and it
// continues only while its pages land whole.
std::optional<wire::SyncRequestPayload> read_peer_sync_cursor(db::Pool& pool, const PageCursorFields& page);

}  // namespace talvenora::lan::data
