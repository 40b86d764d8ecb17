// Plain records that the sync connection code and the sync data layer hand
// each other around the messages: which change an entry names, what the host
// decides about a change pulled from a follower, and what a snapshot export
// gives. They carry no behaviour of their own.
#pragma once
#include <cstddef>
#include <string>

#include "core/json.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::lan::wire {

// The (entity type, entity id) of a received change, the type as it arrived.
struct ChangeKey {
    std::string entity_type;
    std::string entity_id;
    bool operator==(const ChangeKey&) const = default;
    auto operator<=>(const ChangeKey&) const = default;
};

// One entry of a follower's catch-up page as the host judges it.
struct PulledChange {
    enum class Kind { Write, Delete, Restore };
    Kind kind = Kind::Write;
    std::string entity_type;
    std::string entity_id;
    core::Json data;  // the written row, or the removed row's body; null when none
};

// Admitted: applied. Refused: dropped for good. Held back: not applied now;
// the follower offers it again at the next pull.
enum class Admission { Admitted, Refused, HeldBack };

// Whether a row may ride the organization-wide channel.
struct ShareScope {
    enum class Kind { InScope, PrivateChatRow, NoRoomContext, Error };
    Kind kind = Kind::Error;
    std::string error;  // the failure's text, for Error
};

// A whole organization exported for a joining computer.
struct SnapshotExport {
    std::string bytes;  // the snapshot document's JSON text
    EntityCounts entity_counts;
    std::size_t chunk_count = 0;  // 65,536-byte pieces of `bytes`
};

}  // namespace talvenora::lan::wire
