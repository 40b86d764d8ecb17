// The master key's journeys through the cloud key relay: receiving it
// (consume_pending_envelopes) and sending it to the organization's other
// computers (enroll_peers), and the background task that does both.
//
// Every request follows the relay conventions of crypto/relay.hpp. Keys
// copied out of the CryptoState are wiped before these functions return.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cloud/credential.hpp"
#include "core/json.hpp"
#include "core/state.hpp"
#include "crypto/state.hpp"
#include "db/pool.hpp"
#include "runtime/runtime.hpp"

namespace talvenora::crypto {

struct ConsumeSummary {
    std::uint32_t pending = 0;
    bool installed_master = false;
    std::uint32_t consumed = 0;
    std::uint32_t skipped = 0;
};
// {pending, installedMaster, consumed, skipped}, in that order.
core::Json to_json(const ConsumeSummary& summary);

// A pool on the organization's database (db::open_sync_pool); throws when
// none is open.
using OpenPool = std::function<std::shared_ptr<db::Pool>()>;

// Lists the envelopes waiting for this computer, opens them, adopts the key
// when none is held, and deletes at the relay each envelope it accepted.
//
// The relay's word is all that names a sender, so a computer without a key
// adopts one only when every envelope it opened in the run carries the same
// key; envelopes from a device the directory lists as removed are skipped. An
// adopted key is stored and installed before any envelope is deleted: a store
// that fails loses nothing at the relay. Throws core::CommandError.
ConsumeSummary consume_pending_envelopes(CryptoState& state, const cloud::CloudCredential& credential,
                                         const OpenPool& directory);

struct EnrollResult {
    std::uint32_t peers_found = 0;
    std::uint32_t envelopes_published = 0;
};

// Seals the master key to every computer the relay lists as lacking it whose
// key this computer trusts: its pinned key, or a key the organization's
// confirmed device keys hold. A changed key that is not confirmed gets a
// `key_changed` hold; a first-seen key that is not confirmed gets a
// `key_not_confirmed` hold and no pin. Throws core::CommandError.
EnrollResult enroll_peers(const CryptoState& state, const cloud::CloudCredential& credential,
                          const OpenPool& open_pool);

// What the reconcile task remembers between passes: the last failure it
// logged, and whether this process has published its identity key.
struct ReconcileMemory {
    std::optional<std::string> last_failure;
    bool identity_published = false;
};

// One pass of the reconcile task: nothing without the CryptoState or without
// both keys; otherwise the identity key (until published once), then
// enroll_peers. Writes the delivery line to standard output and a failure not
// logged just before to standard error. Never throws.
void reconcile_pass(const core::SharedStates& states, ReconcileMemory& memory);

// The pauses: 15 s before the first pass, 300 s after each. The test setting
// TALVENORA_KEY_RECONCILE_MS (positive milliseconds) replaces both.
struct ReconcileTiming {
    std::chrono::milliseconds first_pause{15'000};
    std::chrono::milliseconds pause{300'000};
};
ReconcileTiming reconcile_timing();

// Schedules the passes on the runtime's timers and returns at once; the
// passes go on until the runtime stops.
void spawn_key_reconcile_task(runtime::Runtime& runtime, const core::SharedStates& states);

}  // namespace talvenora::crypto
