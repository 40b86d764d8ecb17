// Applying another computer's deletions and restorations, taking in a row
// that arrives already deleted, and judging whether a chat row may be shared
// as an organization row.
//
// The appliers follow apply.hpp's pattern: one BEGIN IMMEDIATE transaction
// with the capture mark taken first, the write and its re-derivations, the
// change logged already synchronized, this apply's captures dropped, the
// commit, then "sync://data-updated". A change that is ignored, refused by
// the derived state, or changes no row writes nothing and emits nothing.
// Failures roll everything back and throw std::exception with the text.
#pragma once
#include <string_view>

#include "core/json.hpp"
#include "db/pool.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::core {
class EventBus;
}

namespace talvenora::lan::data {

// Un-deletes a soft-deleted row. Stock movements, removed service lines and
// material entries, used lines of a losing visit completion, and invoices or
// purchase orders whose withdrawal keeps them deleted stay deleted. The
// row's version never goes down; its updated_at is this computer's time.
void apply_entity_restore(db::Pool& pool, const wire::EntityRestorePayload& restore, core::EventBus* events);

// Soft-deletes a row: invoices and purchase orders through their withdrawal
// level (2), a material source by emptying it, a lot only when it holds no
// stock. A peer's removal of a visit completion, its lines, the movements it
// recorded, or a purchase-order receipt movement is ignored. A deleted
// movement's effect is unwound from the stock once.
void apply_entity_delete(db::Pool& pool, const wire::EntityDeletePayload& deletion, core::EventBus* events);

// Takes in the row a deletion carries when this computer never held it, as a
// deleted row with the body's values and stamps, so every computer keeps the
// same tombstone. True only when the row was inserted. At most 512 members
// and 512 stamps; columns outside the rules or this table are left out, and
// a negative count refuses the whole row.
bool apply_removed_row(db::Pool& pool, const wire::EntityDeletePayload& deletion, core::EventBus* events);

enum class ShareScope { Shareable, Private, NoRoomContext };
// Whether a chat-table row from a follower may be kept and passed on as an
// organization row: both the stored row and the row as sent (`sent`, the sent
// fields, may be null) must satisfy the table's row predicate. Tables without
// a predicate are shareable without a query.
ShareScope check_row_share_scope(db::Pool& pool, std::string_view entity_type, std::string_view entity_id,
                                 const core::Json* sent);

}  // namespace talvenora::lan::data
