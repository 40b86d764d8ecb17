// Field stamps made while this computer's clock ran more than 24 hours ahead.
//
// The host refuses a change that carries such a stamp, so such a change is
// listed among the stuck changes instead of being sent or offered again, and
// received writes of those fields merge as if the stamp had not been made
// (merge.hpp received_stamp_wins). A person then chooses: send it again
// stamped now, or drop it and take the practice's copy.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/json.hpp"
#include "lan/data/merge.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::core {
class EventBus;
}

namespace talvenora::db {
class Connection;
class Pool;
}  // namespace talvenora::db

namespace talvenora::lan::data {

// The latest of the entity's field stamps that lie too far ahead of this
// computer's clock, bookkeeping columns (id, created_at, ...) left out; none
// when there is none. Throws db::DbError.
std::optional<std::string> latest_stamp_ahead(db::Connection& conn, std::string_view entity_type,
                                              std::string_view entity_id);

// When the entity holds a stamp too far ahead, the host will not take it:
// lists it among the stuck changes (said once on standard error) and answers
// true, so that it is neither sent nor offered again until a person chooses.
// False otherwise, and when the listing cannot be written.
bool hold_if_stamped_ahead(db::Pool& pool, const std::string& entity_type, const std::string& entity_id);

// Before a received write of the entity is merged: each of `local`'s stamps
// too far ahead (bookkeeping columns left out) counts as made when the
// entity was first listed, listing it now when it was not. So a later edit
// made elsewhere lands, while a repeat of what this computer held before its
// clock ran ahead does not undo its edit before a person has chosen.
void date_stamps_ahead(db::Pool& pool, const std::string& entity_type, const std::string& entity_id, StampMap& local);

// Takes out of a follower's catch-up page every change that carries a stamp
// too far ahead, listing it (hold_if_stamped_ahead) instead of sending it.
void hold_changes_stamped_ahead(db::Pool& pool, wire::SyncResponsePayload& page);

// [{entityType, entityId, fields: [...], stampedAt}] of the listed entities
// that still hold a stamp too far ahead, oldest listing first; then those
// whose practice's copy was taken and has not arrived yet, each with no
// fields, the stamp it was held for and "awaitingPracticeCopy": true. Throws
// db::DbError.
core::Json stamped_ahead_entries(db::Connection& conn);

// The entity type its stamps are kept under, for a name that is an entity
// type or, from older peers, a table.
std::string stamp_type_of(const std::string& name);

enum class StampedAheadChoice { SendStampedNow, TakePracticeCopy };

// SendStampedNow restamps the fields now and logs the entity's change, which
// then travels as every logged change does; TakePracticeCopy forgets the
// stamps (a received write of those fields then always lands) and drops the
// entity's unsent changes. A row made here while the clock ran ahead, which
// the practice never had, is removed instead, with what depends on it
// re-derived (its invoice's amount paid and status, its movement's stock),
// and "sync://data-updated" is emitted for both when `events` is given.
// The entity leaves the stuck list in the same transaction, so it stays
// listed when any step fails; a row the practice holds is listed again as
// waiting for the practice's copy, until a copy from the host is applied
// (forget_awaited_copies). Answers the entity's fields that were changed;
// throws core::CommandError.
core::Json resolve_stamped_ahead(db::Pool& pool, const std::string& entity_type, const std::string& entity_id,
                                 StampedAheadChoice choice, const std::string& device_id,
                                 core::EventBus* events = nullptr);

}  // namespace talvenora::lan::data
