// Pushing one logged change to the practice's other computers at once, and
// the report of changes that keep failing to travel.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/command.hpp"
#include "core/json.hpp"
#include "lan/net/write_receipt.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::db {
class Pool;
}

namespace talvenora::lan::data {

// One change as a caller logged it. `operation` is compared exactly:
// "create", "delete", "restore"; any other text is an update.
struct SyncChangeInput {
    std::string entity_type;
    std::string entity_id;
    std::string operation;
    std::string data;
    std::int64_t sync_version = 0;
};

// The message that carries the change, or none when nothing may be sent:
// a row the registry withholds is never announced, a restoration goes only
// for a row live here, a deletion only for a row removed or absent here, and
// an update of a row that is gone goes as a deletion only with a body.
// Reads only. Throws core::CommandError with the failing read's text.
std::optional<wire::SyncMessage> build_change_message(db::Pool& pool, const SyncChangeInput& input,
                                                      const std::string& device_id);

// Builds the change's message on a pool of its own and hands it to the
// running coordinator. Throws core::CommandError (the pool's or a read's
// text); a send the link did not take throws lan::SendFailed, whose kind says
// why.
void send_local_change(core::SharedStates& states, const SyncChangeInput& input, const std::string& device_id);
// The same on the caller's pool, with `receipt` going with the frame. True
// when a frame was handed to the link, false when nothing may be sent (see
// build_change_message) or the change is held back as stamped too far ahead.
bool send_local_change(core::SharedStates& states, db::Pool& pool, const SyncChangeInput& input,
                       const std::string& device_id, SharedReceipt receipt = nullptr);

// Fills the access domain's slot: a changed user row (a password reset) is
// sent as an update under this computer's sync device id.
void install_row_push();

// {notSavedHere, notDelivered, stampedAhead, catchUpNotBuilt,
// changesNotPrepared}; the
// undelivered report is not read on the leader. Throws core::CommandError.
core::Json stuck_changes_report(db::Pool& pool, bool is_leader);

}  // namespace talvenora::lan::data
