// Applying one frame received from the other side of a sync connection: on a
// follower the frames the host sends, on the host the entity frames it takes
// from a follower. Entity changes go through the row, field, deletion and
// restoration appliers; refusals re-offer this computer's change a bounded
// number of times; an undelivered report replaces the stored one; a typing
// notice goes to the interface; a catch-up page goes to the page applier.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "db/pool.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::core {
class EventBus;
}

namespace talvenora::lan::data {

// Entity frames carry at most this many members and stamps.
inline constexpr std::size_t kEntityFieldLimit = 512;
// A refused change version is offered again at most this many times.
inline constexpr std::int64_t kRefusalReoffers = 3;

// Applies a catch-up page; reports its own outcome and never fails.
using SyncPageApplier = std::function<void(const wire::SyncResponsePayload& page)>;

// True only when an EntitySync, EntityDelete or EntityRestore frame was
// applied and logged as applied; every other outcome is false. Deletions and
// restorations this computer wrote itself are ignored. Failures throw
// std::exception whose what() is the text; nothing is left half written.
bool handle_follower_frame(db::Pool& pool, const wire::SyncMessage& frame, std::string_view own_device_id,
                           core::EventBus* events, const SyncPageApplier& apply_page);

}  // namespace talvenora::lan::data
