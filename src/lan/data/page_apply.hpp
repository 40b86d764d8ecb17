// Applying a catch-up page another computer built from its change log, and
// the host's judgement of the entries it pulls from a follower.
#pragma once
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "lan/wire/data_records.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::core {
class EventBus;
}
namespace talvenora::db {
class Pool;
}

namespace talvenora::lan::data {

// Entries of a page that share one transaction.
inline constexpr std::size_t kPageBatchEntries = 256;
// A change with more members or stamps than this is refused.
inline constexpr std::size_t kMaxChangeFields = 512;

// Applies one page from its `sender_device_id`: removed rows and changes in
// passes while a pass lands something new, then restorations, then every
// deletion. Entries run in transactions of at most 256, each entry in its own
// savepoint so a failing one rolls back alone; `apply_lock`, when given, is
// held per transaction. What still fails is skipped with a line and counted
// stuck toward the sender, as are the `held_back` entries. The cursor toward
// the sender moves to the page's end only when nothing failed and the page
// continues the stored cursor. Events go out after each commit and, at the
// end, "sync://version-updated" and (when something changed)
// "sync://batch-complete". Never throws. Returns the entries that changed
// rows here, in the order they landed.
std::vector<wire::ChangeKey> apply_sync_response(db::Pool& pool, const wire::SyncResponsePayload& page,
                                                 const std::vector<wire::ChangeKey>& held_back,
                                                 const std::string& own_device_id, core::EventBus* events,
                                                 std::mutex* apply_lock);

// The host's verdict on one entry pulled from `from_device`: a device-key
// write the sender may not make, a member-scoped chat row and a chat row with
// nothing to judge it by are refused; a failed check holds it back.
wire::Admission admit_pulled_change(db::Pool& pool, const wire::PulledChange& change, const std::string& from_device);

}  // namespace talvenora::lan::data
