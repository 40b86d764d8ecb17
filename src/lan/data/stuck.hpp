// Changes from another computer that keep failing to land here, counted per
// peer in `sync_stuck_changes` so that they stay in sight; and directions of
// the exchange that stopped before any change was sent.
//
// A change counts as stuck from its fifth failed pass on; a direction as
// stopped from its second. Neither recorder hands an error on: a failure is
// one "[SyncBridge] " line on standard error and the sync goes on.
#pragma once
#include <string>
#include <vector>

#include "lan/wire/data_records.hpp"

namespace talvenora::db {
class Pool;
}

namespace talvenora::lan::data {

// Direction markers: the leader toward a follower whose catch-up page it
// could not build; a follower (peer "") that could not build the page of its
// own changes the leader asked for.
inline constexpr const char* kCatchUpNotBuilt = "__catch_up_not_built__";
inline constexpr const char* kChangesNotPrepared = "__changes_not_prepared__";
// Peer marker of an entity of this computer's that the host refused because a
// field stamp lay more than 24 hours ahead of the clock (stamped_ahead.hpp).
inline constexpr const char* kStampedAhead = "__stamped_ahead__";
// Peer marker of such an entity, once a person took the practice's copy of a
// row the practice holds: it stays listed until a copy of the row from the
// host has been applied here (its last_failed_at keeps the stamp it had).
inline constexpr const char* kAwaitingPracticeCopy = "__awaiting_practice_copy__";

// The entities of `arrived` that waited for the practice's copy wait no
// more. Never throws: a failure is said on standard error, and the entity
// stays listed until its next copy arrives.
void forget_awaited_copies(db::Pool& pool, const std::vector<wire::ChangeKey>& arrived);

// After one pass of changes from `peer`: every failed change gains a failed
// pass (its row is born at 1), every landed change that has a row for this
// peer and did not also fail loses it; all in one transaction, none when
// there is nothing to write. True when that transaction committed.
bool record_stuck_changes(db::Pool& pool, const std::string& peer, const std::vector<wire::ChangeKey>& landed,
                          const std::vector<wire::ChangeKey>& failed);

// failed: counts one more failed pass of `marker` toward `peer`; otherwise
// clears it.
void record_stopped_direction(db::Pool& pool, const std::string& marker, const std::string& peer, bool failed);

}  // namespace talvenora::lan::data
