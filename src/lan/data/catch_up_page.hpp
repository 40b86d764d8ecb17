// One catch-up page: the answer to a peer's SyncRequest, read from this
// computer's change log.
//
// A page covers at most kCatchUpPagePositions positions above the asked one
// and lists each changed entity once, with its row as stored now: the
// entities whose newest change in the window is a deletion as deletions
// (with the removed row as body), the others as changed rows, and the
// restorations besides. A row its table's predicate withholds never goes on
// a page. When the asked position no longer names the change the asker saw
// there (this log was replaced), the page starts from 0 and says so.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lan/wire/messages.hpp"

namespace talvenora::db {
class Pool;
}

namespace talvenora::lan::data {

inline constexpr std::int64_t kCatchUpPagePositions = 2048;

// The removal token recorded with a device key's deletion; none for other rows.
using RemovalAuthorityReader =
    std::function<std::optional<std::string>(db::Pool&, std::string_view entity_type, const std::string& entity_id)>;

// Builds the page answering `request`. Its serialized payload stays within
// `byte_limit`: a page over it is rebuilt over a window shrunk in proportion
// (at least by half), down to a single position, which is sent whatever its
// size. Throws CatchUpError (or a row check's error) with the failing step's
// text; nothing of a failed page is sent.
wire::SyncResponsePayload build_catch_up_page(db::Pool& pool, const wire::SyncRequestPayload& request,
                                              const std::string& own_device_id, std::size_t byte_limit,
                                              const RemovalAuthorityReader& removal_authority = {});

}  // namespace talvenora::lan::data
