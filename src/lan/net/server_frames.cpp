/*
 * Takes each text frame a follower sends to the hosting computer, opens it if sealed, and acts on
 * its type; a returned text says why a frame failed, and nullopt leaves the caller nothing to
 * report. A live row change is judged, applied under the shared apply lock and passed on to the
 * other followers; a page of pulled changes goes through the same stages in bulk and may lead to a
 * request for the next page. Attachments come from this computer's store, from a relay between
 * followers, or from a pull this computer makes for itself, with relays and pulls recorded in
 * ServerState because several connections take part in them. State locks are held for short blocks
 * and given up before anything is sent.
 */
#include "lan/net/server_frames.hpp"

#include <sodium.h>

#include <algorithm>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "crypto/cipher.hpp"
#include "db/pool.hpp"
#include "lan/net/channel_key.hpp"
#include "lan/net/chat_port.hpp"
#include "lan/net/devices.hpp"
#include "lan/net/invitations.hpp"
#include "lan/net/log.hpp"
#include "lan/net/server.hpp"
#include "lan/net/server_chat.hpp"
#include "lan/wire/transfer.hpp"

namespace talvenora::lan {

namespace {

// Opening words of the text lan_server_handle_frame returns when a sealed frame opens with the
// previous channel key; the current epoch is added after it.
constexpr std::string_view kFrameStaleKeyText = "Client frame is encrypted with a stale org channel key";

// Plain JSON that does not go through prepare_outgoing_frame. It serves error frames, not-found
// answers on this connection, and the snapshot frames, whose data and keys are already sealed to
// the recipient.
std::string json_of(const wire::SyncMessage& message) {
    return wire::sync_message_to_json(message);
}

// Does not let a send failure out, so a caller can report to the device and still return its own
// reason afterwards.
void send_error(HostConnection& c, std::string_view code, std::string_view message) {
    try {
        c.send(json_of(wire::sync_error_message(code, message)));
    } catch (const std::exception&) {
        // The connection is failing already; the error frame was a courtesy.
    }
}

// The read guard is gone by the end of the first statement. The copied shared pointer then keeps
// the pool alive for the caller, even if the state lets go of it meanwhile. Callers get an
// exception instead of null.
std::shared_ptr<db::Pool> pool_of(HostConnection& c) {
    auto pool = c.state->read()->pool;
    if (!pool) throw std::runtime_error("the organization database is not open");
    return pool;
}

// The type is known under two spellings. A frame with either one has to meet the own-row and
// removal rules, so compare through this function rather than with one of the names.
bool is_device_key_type(const std::string& entity_type) {
    return entity_type == "org_device_key" || entity_type == "org_device_keys";
}

// With no earlier time the answer is true. Elapsed time is cut to whole seconds: for an interval
// of 5 s, 4.9 s counts as 4 and gives false, while 5.0 s gives true.
bool at_least_since(const std::optional<core::TimePoint>& then, core::TimePoint now, std::chrono::seconds interval) {
    return !then || std::chrono::duration_cast<std::chrono::seconds>(now - *then) >= interval;
}

// ---- catch-up ------------------------------------------------------------

// The marker row of a catch-up this computer could not build; its failures
// are the data layer's to report.
void note_direction(db::Pool& pool, const std::string& device_id, bool failed) {
    // Called with true when a page could not be built and with false after one was.
    // send_undelivered_report leaves rows of type kCatchUpNotBuilt out of its counts, so this
    // marker does not reach the device as a change that was not taken.
    try {
        data_port().record_stopped_direction(pool, kCatchUpNotBuilt, device_id, failed);
    } catch (const std::exception&) {
        // The data layer reports its own failures (see above).
    }
}

}  // namespace

// Gives back the page kept for this device when it asks the same thing again within
// kBuiltPageKept, so a repeated request costs no new build. A different request, an expired page
// or an outdated last page gives null. The caller shares ownership, so the page outlives its
// removal from the map.
std::shared_ptr<const wire::SyncResponsePayload> built_page_for(runtime::RwLock<ServerState>& state,
                                                                const std::string& device_id,
                                                                const wire::SyncRequestPayload& request,
                                                                std::int64_t log_position) {
    const auto now = std::chrono::steady_clock::now();
    auto s = state.read();
    auto it = s->built_pages.find(device_id);
    if (it == s->built_pages.end() || !(it->second.request == request) || now - it->second.built_at > kBuiltPageKept)
        return nullptr;
    // A page with more to follow stays good when the log grows, since newer changes come on later
    // pages. The last page claims there is nothing more, so it must match the log: kept at
    // position 40, it is reused at 40 but built anew at 41.
    if (!it->second.page->has_more && it->second.log_position != log_position) return nullptr;
    return it->second.page;
}

// Keeps one page per device, and a newer one replaces it. There is no timer: expired pages are
// cleared when the next page is kept, and built_page_for checks the age itself for those still
// lying here.
void keep_built_page(runtime::RwLock<ServerState>& state, const std::string& device_id,
                     const wire::SyncRequestPayload& request, std::shared_ptr<const wire::SyncResponsePayload> page,
                     std::int64_t log_position) {
    const auto now = std::chrono::steady_clock::now();
    auto s = state.write();
    auto& pages = s->built_pages;
    std::erase_if(pages, [&](const auto& kept) { return now - kept.second.built_at > kBuiltPageKept; });
    pages[device_id] = ServerState::BuiltCatchUpPage{request, std::move(page), now, log_position};
    // The new page is already in the map, so the size may be over the limit until this loop ends;
    // the write lock hides that from readers. The pages built earliest go first. With a limit of 8
    // and a ninth page stored, one is erased.
    while (pages.size() > kBuiltPagesKept) {
        auto oldest = std::min_element(pages.begin(), pages.end(), [](const auto& a, const auto& b) {
            return a.second.built_at < b.second.built_at;
        });
        pages.erase(oldest);
    }
}

namespace {

// Sends nothing and returns nullopt when the page cannot be built: an empty answer could move the
// follower's cursor past changes it never got. A text is returned only when a built page could not
// be prepared for sending.
std::optional<std::string> answer_sync_request(HostConnection& c, const wire::SyncRequestPayload& request) {
    log_out("[LocalSync] Received sync request from " + c.device_id + " since version " +
            std::to_string(request.since_version));
    std::shared_ptr<db::Pool> pool;
    std::shared_ptr<const wire::SyncResponsePayload> built;
    std::int64_t position = 0;
    try {
        pool = pool_of(c);
    } catch (const std::exception& e) {
        log_err("[LocalSync] Could not build the catch-up for " + c.device_id +
                "; sending none so its cursor stays put: " + e.what());
        return std::nullopt;
    }
    // Read before the page is built, and the order matters. A change logged during the build then
    // leaves the kept position behind the log, so a repeated request for a last page is built
    // again instead of getting one that may lack that change.
    position = change_log_position(*pool);
    built = built_page_for(*c.state, c.device_id, request, position);
    if (built) {
        log_out("[LocalSync] " + c.device_id + " asked again for the page it was sent; sending the same page");
    } else {
        try {
            // The build runs without a state lock, so other connections go on while the database
            // is read. kCatchUpPageBudget is passed on to bound the page.
            built = std::make_shared<const wire::SyncResponsePayload>(
                data_port().build_catch_up_page(*pool, request, c.own_device_id, kCatchUpPageBudget));
        } catch (const std::exception& e) {
            log_err("[LocalSync] Could not build the catch-up for " + c.device_id +
                    "; sending none so its cursor stays put: " + e.what());
            if (pool) note_direction(*pool, c.device_id, true);
            return std::nullopt;
        }
        note_direction(*pool, c.device_id, false);
        keep_built_page(*c.state, c.device_id, request, built, position);
    }
    const wire::SyncResponsePayload& page = *built;
    log_out("[LocalSync] Sending sync response: " + std::to_string(page.changes.size()) + " changes, " +
            std::to_string(page.deletions.size()) + " deletions, " + std::to_string(page.restorations.size()) +
            " restorations, up to " + std::to_string(page.current_version) +
            " (more to follow: " + (page.has_more ? "true" : "false") + ")");
    std::string text;
    // The page is kept in its unsealed form, so a repeated page is prepared afresh here for each
    // sending. A failure must stop the answer; there is no fallback to plain JSON.
    try {
        text = prepare_outgoing_frame(wire::SyncMessage(page), c.org_hash);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    c.send(std::move(text));
    return std::nullopt;
}

// ---- device-key removals ---------------------------------------------------

RemovalJudge judge_for(HostConnection& c, db::Pool& pool) {
    RemovalJudge judge{pool, c.org_hash, std::nullopt, {}};
    judge.verifying_key = c.state->read()->verifying_key;
    return judge;
}

// Records the refusal and tells the sender alone.
void refuse_removal(HostConnection& c, const std::string& target, const std::string& reason) {
    push_removal_refusal(*c.state, c.org_hash, c.device_id, target, reason);
}

// Called once a device key that was live has been removed, whether by a live frame or by a pulled
// page. The sender is copied out and the read guard dropped before the signal goes, so a receiver
// that wakes does not have to wait for this lock.
void close_every_connection(HostConnection& c) {
    std::shared_ptr<runtime::BroadcastSender<runtime::Unit>> signal;
    {
        auto s = c.state->read();
        signal = s->reconnect;
    }
    if (signal) signal->send(runtime::Unit{});
}

// ---- snapshot ------------------------------------------------------------------

std::optional<std::string> export_sealed_snapshot(HostConnection& c, const wire::SnapshotRequestPayload& request) {
    // Two times limit the rate: one in the shared state, kept by device rather than by connection,
    // and one on the connection itself. Both must be at least kSnapshotRequestInterval old, so
    // opening a second connection does not get round the wait.
    const auto now = core::Clock::now();
    {
        auto s = c.state->read();
        auto held = s->snapshot_requests.find(c.device_id);
        std::optional<core::TimePoint> device_time;
        if (held != s->snapshot_requests.end()) device_time = held->second;
        if (!at_least_since(device_time, now, kSnapshotRequestInterval) ||
            !at_least_since(c.snapshot_requested_at, now, kSnapshotRequestInterval)) {
            // The read guard is given up by hand here because sending may take a while, and the
            // block that holds it has not ended yet.
            s.release();
            send_error(c, "SNAPSHOT_RATE_LIMITED",
                       "Snapshot requests are rate-limited; wait a few seconds before retrying.");
            return std::nullopt;
        }
    }
    // Noted before the checks that follow, so a refused attempt also starts the interval again.
    // The read guard above has ended by now; asking for the write lock while still holding it
    // would block this thread on itself.
    c.snapshot_requested_at = now;
    c.state->write()->snapshot_requests[c.device_id] = now;
    // The code stays a secret until it is claimed: it is never written out.
    log_out("[LocalSync] Snapshot request from " + c.device_id + " with an invite code");

    std::shared_ptr<db::Pool> pool;
    std::string organization_id;
    {
        auto s = c.state->read();
        pool = s->pool;
        organization_id = s->organization_id;
    }
    // From here on a refusal usually goes two ways: an error frame for the device, and the
    // returned text for the caller.
    if (!pool) {
        send_error(c, "DATABASE_ERROR", "the organization database is not open");
        return std::string("the organization database is not open");
    }

    // A connection admitted by invite proof names its invitation by the
    // proof; the invitation is the one the proof showed at admission.
    std::string code = request.invite_code;
    if (c.invitation_code) {
        // The proof must match exactly, while the code is compared after normalize_invite_code on
        // both sides, so another way of writing the same code is accepted.
        const bool names_it = (c.invite_proof_b64 && request.invite_code == *c.invite_proof_b64) ||
                              normalize_invite_code(request.invite_code) == normalize_invite_code(*c.invitation_code);
        if (!names_it) {
            send_error(c, "INVALID_INVITE", "Invalid invitation code");
            return std::string("Invalid invitation code");
        }
        // What the device sent may be the proof, which is no key to the invitation table. The
        // lookup therefore uses the code remembered from admission.
        code = *c.invitation_code;
    }
    std::optional<SyncInvitation> invitation;
    try {
        invitation = get_invitation(*pool, code);
    } catch (const std::exception& e) {
        send_error(c, "DATABASE_ERROR", e.what());
        return std::string(e.what());
    }
    if (!invitation) {
        send_error(c, "INVALID_INVITE", "Invalid invitation code");
        return std::string("Invalid invitation code");
    }
    // The device that already holds the invitation may fetch its snapshot again.
    const bool held_by_device =
        invitation->is_used && invitation->used_by_device && *invitation->used_by_device == c.device_id;
    // A device coming back for its own snapshot would fail the usability test, because its
    // invitation is already used. For it both this test and the later claim are skipped.
    if (!held_by_device) {
        if (auto refusal = check_invitation_usable(*invitation)) {
            send_error(c, "INVALID_INVITE", *refusal);
            return *refusal;
        }
    }

    // Sealed only to the key this connection presented in its handshake.
    auto recipient = crypto::decode_public_key_b64(request.recipient_pubkey_b64.value_or(""));
    if (!recipient) {
        log_err("[LocalSync] Refusing snapshot: no valid recipient pubkey; will not send patient data in plaintext");
        send_error(c, "SNAPSHOT_ENCRYPTION_REQUIRED",
                   "A recipient public key is required to receive an encrypted snapshot; refusing to send patient "
                   "data unencrypted.");
        return std::string("snapshot refused: missing recipient pubkey");
    }
    auto handshake_key = crypto::decode_public_key_b64(c.rekey_pubkey_b64.value_or(""));
    // The decoded keys are compared, so the key itself counts and not the way its base64 was
    // written. Without this match, whoever holds a code could have the copy sealed to a key that
    // never took part in the handshake.
    if (!handshake_key || *handshake_key != *recipient) {
        log_err("[LocalSync] Refusing snapshot: the recipient key is not the one " + c.device_id +
                " presented in its handshake");
        send_error(c, "SNAPSHOT_ENCRYPTION_REQUIRED",
                   "The snapshot is sealed only to the key this device presented when it connected.");
        return std::string("snapshot refused: recipient key is not the handshake key");
    }

    wire::SnapshotExport exported;
    try {
        exported = data_port().export_snapshot(*pool, c.own_device_id, organization_id);
    } catch (const std::exception& e) {
        send_error(c, "SNAPSHOT_ERROR", e.what());
        return std::string(e.what());
    }
    log_out("[LocalSync] Snapshot exported: " + std::to_string(exported.bytes.size()) + " bytes, " +
            std::to_string(exported.chunk_count) + " chunks");
    std::string sealed;
    try {
        sealed = crypto::serialize_sealed_envelope(crypto::seal_envelope(*recipient, exported.bytes));
    } catch (const std::exception&) {
        log_err("[LocalSync] Snapshot seal failed; refusing rather than sending plaintext");
        send_error(c, "SNAPSHOT_SEAL_FAILED",
                   "Failed to encrypt the snapshot for the recipient; refusing to send patient data unencrypted.");
        return std::string("snapshot refused: seal failed");
    }
    // Freeing memory does not erase it, so the unsealed export is overwritten first. The swap then
    // releases the buffer at once instead of holding it until the transfer ends. The entity counts
    // in the same struct are still needed below.
    sodium_memzero(exported.bytes.data(), exported.bytes.size());
    std::string().swap(exported.bytes);

    // Claimed last, once everything that could refuse has passed, so a
    // refused or broken transfer leaves the code usable.
    if (!held_by_device) {
        // No chunk has been sent at this point, so a claim that fails ends the request without a
        // partial transfer. The device hears of it by the error frame, and the caller gets
        // nullopt.
        try {
            mark_invitation_used(*pool, invitation->code, c.device_id);
        } catch (const std::exception& e) {
            log_err("[LocalSync] refusing to export a snapshot to " + c.device_id +
                    ": the invite could not be consumed: " + e.what());
            send_error(c, "SNAPSHOT_ERROR", "This invite code could not be claimed. Ask for a new code and try again.");
            return std::nullopt;
        }
        // The code is claimed seconds after the device was admitted (its
        // snapshot is built and sealed first), so the open devices panel,
        // which reads the codes again when a device connects, is told.
        if (c.events) c.events->emit("sync://invitation-used", core::Json{{"deviceId", c.device_id}});
    }
    log_out("[LocalSync] Invitation validated, starting snapshot export for " + c.device_id);

    // The channel key and the device's own secret travel in an envelope of their own, sealed to
    // the same recipient and carried by the completion frame.
    std::string sealed_keys;
    {
        auto secret = peer_auth_secret_for_device(*pool, c.device_id);
        auto key = load_org_channel_key(c.org_hash);
        core::Json keys = core::Json::object();
        // A missing key is written as null, so the field is present either way and the receiver
        // can tell that there was none.
        keys["org_channel_key_b64"] =
            key.found() ? core::Json(core::base64_encode(key.key.bytes.data(), 32)) : core::Json(nullptr);
        keys["peer_auth_secret_b64"] =
            secret ? core::Json(core::base64_encode(secret->data(), secret->size())) : core::Json(nullptr);
        if (secret) sodium_memzero(secret->data(), secret->size());
        // This text holds both keys in readable form. It is overwritten on the failure path as
        // well as after sealing, so keep both calls if the code in between changes.
        std::string text = core::dump_compact(keys);
        try {
            std::string envelope = crypto::serialize_sealed_envelope(crypto::seal_envelope(*recipient, text));
            sealed_keys = core::base64_encode(envelope);
        } catch (const std::exception&) {
            sodium_memzero(text.data(), text.size());
            log_err("[LocalSync] Key envelope seal failed; refusing rather than sending org channel key plaintext");
            send_error(c, "SNAPSHOT_SEAL_FAILED",
                       "Failed to encrypt the org channel key for the recipient; refusing to send it unencrypted.");
            return std::string("snapshot refused: key seal failed");
        }
        sodium_memzero(text.data(), text.size());
    }

    auto chunked = wire::chunk_snapshot(sealed);
    // Each chunk carries the code as the device wrote it in its request, which may be the proof,
    // and not the invitation's code looked up above. The device can then match the chunks to what
    // it asked.
    for (const auto& piece : chunked.pieces) {
        wire::SnapshotChunkPayload chunk{request.invite_code, piece.chunk_index, piece.total_chunks,
                                         core::base64_encode(piece.data), piece.checksum};
        c.send(json_of(wire::SyncMessage(std::move(chunk))));
    }
    wire::SnapshotCompletePayload complete;
    complete.invite_code = request.invite_code;
    // Size and checksum are those of the sealed envelope, taken before the pieces were turned into
    // base64. The receiver can check what it put together before opening it. The entity counts
    // describe the export inside.
    complete.total_size = sealed.size();
    complete.final_checksum = chunked.sha256_hex;
    complete.entity_counts = exported.entity_counts;
    complete.snapshot_encrypted = true;
    complete.sealed_keys_b64 = std::move(sealed_keys);
    c.send(json_of(wire::SyncMessage(std::move(complete))));
    log_out("[LocalSync] Snapshot transfer complete for " + c.device_id);
    // A joiner is not asked for its changes at admission: before its copy it
    // holds no channel key to answer with. It reads this after the copy and
    // its keys are in, so the rows it wrote (its own device key among them)
    // come now rather than at its next connection.
    if (auto changes = next_sync_request_for(*c.state, c.device_id, true)) request_peer_changes(c, *changes);
    return std::nullopt;
}

// ---- attachments ---------------------------------------------------------------

// The connection's attachment store, opened on first need; none when it
// cannot be opened (the failure is written only when serving).
const AttachmentContext* attachment_context(HostConnection& c, bool serving) {
    // The pointer leads into c.attachments and is good as long as that value stays in place. A
    // failed opening is not remembered, so the next call tries again.
    if (c.attachments) return &*c.attachments;
    try {
        auto pool = pool_of(c);
        c.attachments = data_port().open_attachment_store(pool);
        return &*c.attachments;
    } catch (const std::exception& e) {
        if (serving) log_err(std::string("[LocalSync] could not open attachments.db to serve: ") + e.what());
        return nullptr;
    }
}

// Answers the device on this connection. Other devices are told with send_directed_frame, since
// c.send reaches this one only.
void send_attachment_not_found(HostConnection& c, const std::string& attachment_id) {
    wire::AttachmentNotFoundPayload answer;
    answer.attachment_id = attachment_id;
    try {
        c.send(json_of(wire::SyncMessage(std::move(answer))));
    } catch (const std::exception&) {
        // A connection that cannot take the answer is closing; nothing is owed to it.
    }
}

// This host's own pull of the attachment ended without a copy on the devices
// it asked: the followers waiting for that copy hear it is not found and ask
// again at their next pass.
void tell_pull_waiters_not_found(HostConnection& c, const std::vector<std::string>& waiters,
                                 const std::string& attachment_id) {
    if (waiters.empty()) return;
    (void)send_directed_frame(*c.state, c.org_hash, waiters,
                              wire::SyncMessage(wire::AttachmentNotFoundPayload{{attachment_id}}));
}

// `device_id` will not bring this host the attachment (it has not got it, its
// transfer failed, or its connection ended): once no device asked is left,
// the pull ends and its waiters hear it is not found.
void release_own_pull(HostConnection& c, const std::string& attachment_id, const std::string& device_id) {
    std::vector<std::string> waiters;
    {
        auto s = c.state->write();
        auto pull = s->own_attachment_pulls.find(attachment_id);
        // Nothing happens when there is no pull or this device was not being waited for, so a
        // repeated answer cannot end a pull early. With A and B asked, A's refusal leaves B and
        // returns at the next line; B's refusal empties the set and ends the pull.
        if (pull == s->own_attachment_pulls.end() || !pull->second.asked.erase(device_id)) return;
        if (!pull->second.asked.empty()) return;
        // Copied out first, because erasing the entry destroys the set the waiters are in.
        waiters.assign(pull->second.waiters.begin(), pull->second.waiters.end());
        s->own_attachment_pulls.erase(pull);
    }
    tell_pull_waiters_not_found(c, waiters, attachment_id);
}

// The attachment is whole in this host's store now: the followers that asked
// for it while it was on its way get it from the store, on a task of its own
// (each chunk waits for room in the follower's queue).
void serve_pull_waiters(HostConnection& c, const std::string& attachment_id, bool stored) {
    std::vector<std::string> waiters;
    SharedServerState state;
    {
        // The waiters are taken and the pull removed under one lock. A follower that asks after
        // this finds no pull and goes the ordinary way through serve_attachment, so it is not
        // added to a list that has already been read.
        auto s = c.state->write();
        auto pull = s->own_attachment_pulls.find(attachment_id);
        if (pull == s->own_attachment_pulls.end()) return;
        waiters.assign(pull->second.waiters.begin(), pull->second.waiters.end());
        s->own_attachment_pulls.erase(pull);
        // The task may outlive this connection, so it gets an owning pointer to the state and
        // copies of the rest, and does not touch c. When the state is already being taken down the
        // lock yields null, and the waiters are told instead.
        state = s->self.lock();
    }
    if (waiters.empty()) return;
    if (!stored || !state) return tell_pull_waiters_not_found(c, waiters, attachment_id);
    (void)start_server_task(
        *state, "lan-attachment-pass-on", [state, waiters, attachment_id, org_hash = c.org_hash]() mutable {
            std::optional<std::vector<wire::AttachmentChunkPayload>> chunks;
            try {
                // A closed database leaves chunks unset, just as a failed read or an absent file
                // does, and the three cases share the not-found answer below.
                std::shared_ptr<db::Pool> pool = state->read()->pool;
                if (pool) {
                    const AttachmentContext context = data_port().open_attachment_store(pool);
                    chunks = data_port().read_attachment_for_transfer(context, attachment_id);
                }
            } catch (const std::exception& e) {
                log_err("[LocalSync] could not read attachment " + attachment_id + " to pass on: " + e.what());
            }
            if (!chunks) {
                (void)send_directed_frame(*state, org_hash, waiters,
                                          wire::SyncMessage(wire::AttachmentNotFoundPayload{{attachment_id}}));
                return;
            }
            for (auto& chunk : *chunks) {
                std::string text;
                try {
                    text = prepare_outgoing_frame(wire::SyncMessage(std::move(chunk)), org_hash);
                } catch (const std::exception& e) {
                    log_err(std::string("[LocalSync] refusing to pass an attachment on unsealed: ") + e.what());
                    return;
                }
                // Lets go of the chunk's data once its text exists, so memory use falls as the
                // sending goes on instead of keeping the whole file to the end.
                chunk = {};
                // Each chunk goes to the waiters in turn, so the slowest sets the pace. A device
                // whose connection has ended, or whose queue takes nothing within
                // kRelayedAttachmentIdle, is left out of the remaining chunks, since a file with a
                // gap would be no use to it; the others continue.
                std::erase_if(waiters, [&](const std::string& id) {
                    return !send_waiting(*state, id, text, std::chrono::milliseconds(kRelayedAttachmentIdle));
                });
                if (waiters.empty()) return;
            }
            log_out("[LocalSync] attachment " + attachment_id + " passed on to " + std::to_string(waiters.size()) +
                    " device(s) from this computer's copy");
        });
}

// An attachment this computer's store lacks: the follower's request goes on
// to the other connected devices (a direct or group room's files live only on
// its members' computers, which may not include this one). A request while a
// source is already sending asks that source again, so that the new asker
// gets every chunk. Answers not found at once when nobody else is connected.
void relay_attachment_request(HostConnection& c, const std::string& attachment_id) {
    std::vector<std::string> targets;
    {
        auto s = c.state->write();
        // This host is bringing the file in for itself: the asker waits for
        // that copy instead of having its holder send it a second time.
        if (auto pull = s->own_attachment_pulls.find(attachment_id); pull != s->own_attachment_pulls.end()) {
            // Devices that are no longer connected are dropped from the pull first, so that the
            // asker is not made to wait for an answer that cannot come.
            std::erase_if(pull->second.asked, [&](const std::string& id) { return !s->connections.contains(id); });
            // The asker waits only if some device other than itself may bring the file. With A and
            // B asked, a request from A waits for B. With A alone asked, A would be waiting for
            // itself, so its request goes on to the relay below.
            if (!pull->second.asked.empty() &&
                !(pull->second.asked.size() == 1 && pull->second.asked.contains(c.device_id))) {
                pull->second.waiters.insert(c.device_id);
                return;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        // Idle relays are cleared whenever a request comes by, as no timer does it. This runs
        // before the limit is tested, so that dead relays do not use up places.
        std::erase_if(s->relayed_attachments,
                      [&](const auto& entry) { return now - entry.second.at > kRelayedAttachmentIdle; });
        auto found = s->relayed_attachments.find(attachment_id);
        // The limit stops new relays only; an attachment already being relayed can still gain
        // askers. Here targets stays empty, so the asker gets a not-found answer after the lock is
        // released.
        if (found == s->relayed_attachments.end() && s->relayed_attachments.size() >= kMaxRelayedAttachments) {
            log_err("[LocalSync] already relaying " + std::to_string(s->relayed_attachments.size()) + " attachments; " +
                    c.device_id + " asks again later for " + attachment_id);
        } else {
            auto& relay = s->relayed_attachments[attachment_id];
            relay.at = now;
            relay.askers.insert(c.device_id);
            // A source that has left cannot be asked again. Clearing it sends the request through
            // the branch below, which looks for a holder among the devices connected now.
            if (relay.source && !s->connections.contains(*relay.source)) relay.source.reset();
            if (relay.source) {
                // The source will send the whole file a second time. This mark keeps the last
                // chunk of the first sending from ending the relay, which would leave the second
                // sending with nowhere to go.
                relay.reasked = true;
                targets.push_back(*relay.source);
            } else {
                // The round of questions starts over with the current connections. Devices that
                // want the file themselves are passed over, as is this computer. With A, B and C
                // connected and A asking, B and C are asked; if B then asks too before a chunk has
                // come, only C is.
                relay.asked.clear();
                for (const auto& [id, client] : s->connections) {
                    if (relay.askers.contains(id) || id == c.own_device_id) continue;
                    relay.asked.insert(id);
                    targets.push_back(id);
                }
                if (targets.empty()) s->relayed_attachments.erase(attachment_id);
            }
        }
    }
    if (targets.empty()) return send_attachment_not_found(c, attachment_id);
    // send_directed_frame returns the devices it could not reach. They are taken out of asked,
    // because relay_attachment_not_found waits until that set is empty and no answer will come
    // from them.
    for (const auto& missed : send_directed_frame(*c.state, c.org_hash, targets,
                                                  wire::SyncMessage(wire::AttachmentRequestPayload{attachment_id}))) {
        auto s = c.state->write();
        if (auto relay = s->relayed_attachments.find(attachment_id); relay != s->relayed_attachments.end())
            relay->second.asked.erase(missed);
    }
}

// Offers a text to each target's queue without waiting; the connected
// targets whose queue had no room now.
std::vector<std::string> offer_frame(runtime::RwLock<ServerState>& state, const std::vector<std::string>& targets,
                                     const std::string& text) {
    // The queues are collected under the read lock and used after it, so a send does not hold up
    // the state. The shared pointers keep a queue alive if its connection goes meanwhile.
    std::vector<std::pair<std::string, std::shared_ptr<runtime::QueueSender<std::string>>>> queues;
    {
        auto s = state.read();
        for (const auto& target : targets) {
            auto c = s->connections.find(target);
            if (c != s->connections.end() && c->second.frame_queue) queues.emplace_back(target, c->second.frame_queue);
        }
    }
    // Only a queue with no room is returned. A target that is not connected, or whose queue
    // refuses for another reason, drops out just like one that took the text, so the caller does
    // not retry it.
    std::vector<std::string> full;
    for (auto& [target, queue] : queues)
        if (queue->send_for(text, std::chrono::milliseconds(0)) == runtime::SendResult::TimedOut)
            full.push_back(target);
    return full;
}

// Answers true when no chunk is held any longer, whether it was taken or given up, and false while
// some device still has no room for it.
bool flush_held_chunk(HostConnection& c) {
    if (!c.held_chunk) return true;
    auto& held = *c.held_chunk;
    // The list shrinks to the devices still without room, so one that already took this chunk does
    // not get it twice on the next attempt.
    held.targets = offer_frame(*c.state, held.targets, held.text);
    if (held.targets.empty()) {
        c.held_chunk.reset();
        return true;
    }
    // The wait is counted from when the chunk was first held, and a device taking it does not
    // start the count again. One stuck follower can therefore hold back the source for
    // kRelayedAttachmentIdle at most, as long as this function keeps being called.
    if (std::chrono::steady_clock::now() - held.since <= kRelayedAttachmentIdle) return false;
    log_err("[LocalSync] giving up relaying attachment " + held.attachment_id + " to " +
            std::to_string(held.targets.size()) + " device(s) that took no chunk for " +
            std::to_string(kRelayedAttachmentIdle.count()) + " s; they ask again later");
    {
        // These devices missed a chunk, so they stop being askers before they are told; later
        // chunks of this sending then pass them by. The relay may have ended already, hence the
        // lookup.
        auto s = c.state->write();
        if (auto relay = s->relayed_attachments.find(held.attachment_id); relay != s->relayed_attachments.end())
            for (const auto& id : held.targets) relay->second.askers.erase(id);
    }
    (void)send_directed_frame(*c.state, c.org_hash, held.targets,
                              wire::SyncMessage(wire::AttachmentNotFoundPayload{{held.attachment_id}}));
    c.held_chunk.reset();
    return true;
}

// A chunk from a device this host asked on behalf of followers goes on to
// them, sealed again, and is held until their queues take it; chunks of a
// second holder are dropped. Answers whether the chunk was part of a relay.
bool relay_attachment_chunk(HostConnection& c, const wire::AttachmentChunkPayload& chunk) {
    std::vector<std::string> askers;
    {
        auto s = c.state->write();
        auto relay = s->relayed_attachments.find(chunk.attachment_id);
        if (relay == s->relayed_attachments.end()) return false;
        const auto now = std::chrono::steady_clock::now();
        // A chunk that comes after the idle limit finds its relay over. The false answer lets the
        // caller treat it as a chunk that belongs to no relay.
        if (now - relay->second.at > kRelayedAttachmentIdle) {
            s->relayed_attachments.erase(relay);
            return false;
        }
        // The first asked device to send a chunk becomes the source. A device that was not asked
        // cannot start a relay, and its chunk is handed back to the caller as unrelated.
        if (!relay->second.source) {
            if (!relay->second.asked.contains(c.device_id)) return false;
            relay->second.source = c.device_id;
        }
        // A second holder's chunk is part of the relay but goes nowhere. Passing it on would mix
        // two sendings of the same file at the receivers.
        if (*relay->second.source != c.device_id) return true;
        relay->second.at = now;
        askers.assign(relay->second.askers.begin(), relay->second.askers.end());
        // A source sends a whole attachment in index order: its last chunk
        // ends the relay unless someone asked again meanwhile.
        if (chunk.chunk_index + 1 >= chunk.total_chunks && !relay->second.reasked) s->relayed_attachments.erase(relay);
    }
    std::string text;
    try {
        text = prepare_outgoing_frame(wire::SyncMessage(chunk), c.org_hash);
    } catch (const std::exception& e) {
        log_err(std::string("[LocalSync] refusing to relay attachment unsealed: ") + e.what());
        return true;
    }
    // One chunk is held per connection, and assigning here replaces whatever was held before. The
    // previous chunk must therefore be settled, with flush_relayed_chunk answering true, before
    // the connection's next chunk is handled.
    c.held_chunk = HostConnection::HeldChunk{chunk.attachment_id, std::move(text), std::move(askers),
                                             std::chrono::steady_clock::now()};
    (void)flush_held_chunk(c);
    return true;
}

// Takes a departing device out of the pulls and relays in each role it may have: waiter, asker,
// asked or source. The devices left without a sender are gathered under the write lock and told
// once it is released.
void end_relays_of(HostConnection& c) {
    std::vector<std::pair<std::string, std::vector<std::string>>> orphaned;
    std::vector<std::pair<std::string, std::vector<std::string>>> unserved;
    {
        auto s = c.state->write();
        for (auto it = s->own_attachment_pulls.begin(); it != s->own_attachment_pulls.end();) {
            it->second.waiters.erase(c.device_id);
            // The pull ends only when this device was one of those asked and was the last of them.
            // Otherwise the entry stays for the devices that may still answer.
            if (it->second.asked.erase(c.device_id) && it->second.asked.empty()) {
                unserved.emplace_back(it->first,
                                      std::vector<std::string>(it->second.waiters.begin(), it->second.waiters.end()));
                it = s->own_attachment_pulls.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = s->relayed_attachments.begin(); it != s->relayed_attachments.end();) {
            auto& relay = it->second;
            relay.askers.erase(c.device_id);
            relay.asked.erase(c.device_id);
            // An empty source does not compare equal to an id, so a relay that has no sender yet
            // is not taken for one whose sender left.
            const bool source_left = relay.source == c.device_id;
            // A relay has no point once its source has left, no one wants the file, or no source
            // was found and no asked device remains. When B and C were asked and B leaves, the
            // relay goes on for C; if B was already sending, it ends and the askers are told.
            if (source_left || relay.askers.empty() || (!relay.source && relay.asked.empty())) {
                if (!relay.askers.empty())
                    orphaned.emplace_back(it->first,
                                          std::vector<std::string>(relay.askers.begin(), relay.askers.end()));
                it = s->relayed_attachments.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& [id, askers] : orphaned)
        (void)send_directed_frame(*c.state, c.org_hash, askers,
                                  wire::SyncMessage(wire::AttachmentNotFoundPayload{{id}}));
    for (const auto& [id, waiters] : unserved) tell_pull_waiters_not_found(c, waiters, id);
}

// A device asked for a relayed attachment does not hold it: once every
// device asked has said so, each asker hears it is not found.
void relay_attachment_not_found(HostConnection& c, const std::string& attachment_id) {
    std::vector<std::string> askers;
    {
        auto s = c.state->write();
        auto relay = s->relayed_attachments.find(attachment_id);
        // Erasing tells whether this device was asked at all, so an unrelated or repeated
        // not-found answer changes nothing.
        if (relay == s->relayed_attachments.end() || !relay->second.asked.erase(c.device_id)) return;
        // Once a source is sending, the refusals of other devices no longer matter, even when the
        // set of asked devices has become empty.
        if (!relay->second.asked.empty() || relay->second.source) return;
        askers.assign(relay->second.askers.begin(), relay->second.askers.end());
        s->relayed_attachments.erase(relay);
    }
    (void)send_directed_frame(*c.state, c.org_hash, askers,
                              wire::SyncMessage(wire::AttachmentNotFoundPayload{{attachment_id}}));
}

// Tries this computer's own store first. An absent file or a store that will not open sends the
// request on to the other devices, but a read that fails is answered with not found at once.
void serve_attachment(HostConnection& c, const std::string& attachment_id) {
    auto not_found = [&] { send_attachment_not_found(c, attachment_id); };
    const AttachmentContext* context = attachment_context(c, true);
    if (!context) return relay_attachment_request(c, attachment_id);
    std::optional<std::vector<wire::AttachmentChunkPayload>> chunks;
    try {
        chunks = data_port().read_attachment_for_transfer(*context, attachment_id);
    } catch (const std::exception&) {
        return not_found();
    }
    if (!chunks) return relay_attachment_request(c, attachment_id);
    for (auto& chunk : *chunks) {
        std::string text;
        try {
            text = prepare_outgoing_frame(wire::SyncMessage(std::move(chunk)), c.org_hash);
        } catch (const std::exception& e) {
            log_err(std::string("[LocalSync] refusing to serve attachment unsealed: ") + e.what());
            return;
        }
        c.send(std::move(text));
    }
}

// Adds up what the unfinished transfers of this connection hold in memory; the limit it is
// compared with therefore applies to each connection separately.
std::uint64_t held_attachment_bytes(const HostConnection& c) {
    std::uint64_t total = 0;
    for (const auto& [id, transfer] : c.transfers) total += transfer.received_bytes;
    return total;
}

// The two records go together. With both gone, later chunks are no longer kept, and
// request_missing_attachments is free to ask for the file again; leaving the second behind would
// block that.
void forget_transfer(HostConnection& c, const std::string& attachment_id) {
    c.transfers.erase(attachment_id);
    c.requested_attachments.erase(attachment_id);
}

void receive_attachment_chunk(HostConnection& c, const wire::AttachmentChunkPayload& chunk) {
    const AttachmentContext* context = attachment_context(c, false);
    // Relaying needs no store of this computer's own, so the askers still get the chunk when the
    // store cannot be opened.
    if (!context) {
        (void)relay_attachment_chunk(c, chunk);
        return;
    }
    const std::string& id = chunk.attachment_id;
    const bool relayed = relay_attachment_chunk(c, chunk);
    // A file relayed from its first chunk that this computer's own rows
    // name and its store lacks is kept as it passes: its holder then sends
    // it once for the asker and this computer.
    if (relayed && chunk.chunk_index == 0 && !c.requested_attachments.contains(id)) {
        // Done at chunk 0 alone, since starting later would leave this copy without its beginning.
        // It also avoids listing the missing files again for each chunk.
        try {
            const auto missing = data_port().list_missing_attachments(*context);
            if (std::find(missing.begin(), missing.end(), id) != missing.end()) c.requested_attachments.insert(id);
        } catch (const std::exception& e) {
            core::log_warn("[LocalSync] could not list the attachments this computer lacks: {}", e.what());
        }
    }
    // Only what this computer asked for on this connection is kept.
    if (!c.requested_attachments.contains(id)) {
        if (relayed) return;
        log_err("[LocalSync] dropping a chunk of attachment " + id + " from " + c.device_id +
                ": it was not asked for on this connection");
        return;
    }
    // The limit holds back a new transfer only; chunks of one already begun are still accepted, so
    // running transfers can finish and make room.
    auto found = c.transfers.find(id);
    if (found == c.transfers.end() && c.transfers.size() >= kMaxAttachmentTransfers) {
        log_err("[LocalSync] " + c.device_id + " has " + std::to_string(c.transfers.size()) +
                " unfinished attachment transfers; refusing another");
        return;
    }
    auto& transfer = c.transfers[id];
    bool complete = false;
    try {
        // Answers true once the attachment is whole. After a bad chunk the transfer is thrown
        // away, and the pull stops counting on this device so that followers waiting for the copy
        // are not left hanging.
        complete = wire::accept_attachment_chunk(transfer, chunk);
    } catch (const std::exception& e) {
        log_err("[LocalSync] bad attachment chunk from follower for " + id + ": " + e.what());
        forget_transfer(c, id);
        release_own_pull(c, id, c.device_id);
        return;
    }
    // Tested after the chunk was added, so its bytes are counted. With a limit of 100, transfers
    // holding 60 and 30 bytes and a chunk of 20 come to 110, and the transfer that chunk belongs
    // to is dropped while the other stays.
    if (held_attachment_bytes(c) > kMaxHeldAttachmentBytes) {
        log_err("[LocalSync] dropping attachment " + id + " from " + c.device_id +
                ": the unfinished transfers would hold more than " + std::to_string(kMaxHeldAttachmentBytes) +
                " bytes; it is asked for again later");
        forget_transfer(c, id);
        release_own_pull(c, id, c.device_id);
        return;
    }
    if (!complete) return;
    // Moved out before forget_transfer, because transfer is a reference into the map entry that
    // call erases.
    wire::IncomingAttachment whole = std::move(transfer);
    forget_transfer(c, id);
    bool stored = false;
    try {
        data_port().store_received_attachment(*context, whole);
        stored = true;
        log_out("[LocalSync] attachment " + id + " pulled from follower");
    } catch (const std::exception& e) {
        log_err("[LocalSync] failed to store pulled attachment " + id + ": " + e.what());
    }
    // Reached after a failed store too. The waiters then get a not-found answer instead of waiting
    // for a copy that will not appear.
    serve_pull_waiters(c, id, stored);
}

// ---- entity frames ------------------------------------------------------------

struct EntityFacts {
    // What the later checks need to know about an entity frame, whichever type it was. Facts taken
    // from such a frame have one of the three flags set. scope_row is the data the sharing check
    // may look at; a restore, or a deletion without a body, has none. Only deletions fill
    // authority.
    std::string entity_type, entity_id;
    std::optional<core::Json> scope_row;
    bool is_write = false, is_delete = false, is_restore = false;
    std::optional<std::string> authority;
};

EntityFacts facts_of(const wire::SyncMessage& frame) {
    EntityFacts f;
    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, wire::FieldChangePayload>) {
                // A field change brings a single value, so its scope row is an object with that
                // one field: a change of "title" to "Plan" gives {"title": "Plan"}. The sharing
                // check must manage with that and the stored row.
                f = {p.entity_type, p.entity_id, core::Json::object(), true, false, false, std::nullopt};
                (*f.scope_row)[p.field_name] = p.field_value;
            } else if constexpr (std::is_same_v<T, wire::EntitySyncPayload>) {
                f = {p.entity_type, p.entity_id, p.entity_data, true, false, false, std::nullopt};
            } else if constexpr (std::is_same_v<T, wire::EntityDeletePayload>) {
                f = {p.entity_type, p.entity_id, std::nullopt, false, true, false, p.authority};
                if (p.body) f.scope_row = p.body->entity_data;
            } else if constexpr (std::is_same_v<T, wire::EntityRestorePayload>) {
                f = {p.entity_type, p.entity_id, std::nullopt, false, false, true, std::nullopt};
            }
        },
        frame);
    return f;
}

// The change was not taken: counted, reported, answered, and the sender's
// changes asked for (at most once a minute).
void refuse_change(HostConnection& c, db::Pool* pool, const EntityFacts& f, const std::string& reason) {
    log_err("[LocalSync] leader could not apply " + f.entity_type + " " + f.entity_id + " from " + c.device_id +
            "; not relaying it: " + reason);
    // The pool is null when the database is not open. The refusal is then not counted, but the
    // sender is still told.
    if (pool) {
        try {
            // The first list names changes that landed and the second those refused.
            // handle_follower_entity_frame passes the same key in the first list to clear what is
            // counted here. The report below comes after, so that it can include this refusal.
            data_port().record_stuck_changes(*pool, c.device_id, {}, {wire::ChangeKey{f.entity_type, f.entity_id}});
        } catch (const std::exception& e) {
            log_err(std::string("[LocalSync] could not count a refused change: ") + e.what());
        }
    }
    send_undelivered_report(*c.state, c.org_hash, c.device_id);
    const bool told = send_directed_frame(*c.state, c.org_hash, {c.device_id},
                                          wire::SyncMessage(wire::ChangeRejectedPayload{f.entity_type, f.entity_id}))
                          .empty();
    if (!told)
        log_err("[LocalSync] could not tell " + c.device_id + " that " + f.entity_type + " " + f.entity_id +
                " was not applied");
    // Not forced, so inside the interval this returns nothing and leaves a mark that the changes
    // are wanted; handle_pulled_changes acts on that mark when the running exchange ends.
    auto request = next_sync_request_for(*c.state, c.device_id, false);
    if (!request) return;
    const bool asked = send_directed_frame(*c.state, c.org_hash, {c.device_id}, wire::SyncMessage(*request)).empty();
    if (!asked) {
        log_err("[LocalSync] could not ask " + c.device_id + " for its changes after a refused one");
        // The request was noted as sent before it went. Taking the note back keeps the interval
        // from holding up the next attempt.
        c.state->write()->catch_up_requests.erase(c.device_id);
    }
}

// What a pull stored here goes on to the other followers as it would have
// had the follower sent it live: each entry that changed a row, in the order
// the page applies them (changes, restorations, deletions). The sender gets
// its own entries back as it does with a live change, and leaves them. A
// burst past half the relay channel would make every follower lag and
// reconnect, so beyond that only device keys go, which chat needs at once;
// the rest wait for each follower's next catch-up.
void relay_pulled_changes(HostConnection& c, const wire::SyncResponsePayload& page,
                          const std::vector<wire::ChangeKey>& changed) {
    if (changed.empty()) return;
    constexpr std::size_t kBurst = kRelayChannelCapacity / 2;
    auto was_changed = [&](const std::string& type, const std::string& id) {
        return std::any_of(changed.begin(), changed.end(),
                           [&](const wire::ChangeKey& k) { return k.entity_type == type && k.entity_id == id; });
    };
    std::size_t relayed = 0, left = 0;
    // Entries that changed no row here are passed over without counting. Device keys count toward
    // the burst but are not stopped by it. If the channel held 100 frames, the first 50 changed
    // entries would go, and after them only device keys.
    auto relay = [&](const std::string& type, const std::string& id, wire::SyncMessage frame) {
        if (!was_changed(type, id)) return;
        if (relayed >= kBurst && !is_device_key_type(type)) {
            ++left;
            return;
        }
        relay_frame(*c.state, c.org_hash, frame);
        ++relayed;
    };
    for (const auto& e : page.changes) relay(e.entity_type, e.entity_id, e);
    for (const auto& r : page.restorations) relay(r.entity_type, r.entity_id, r);
    for (const auto& d : page.deletions) relay(d.entity_type, d.entity_id, d);
    if (relayed > 0) log_out("[LocalSync] relayed " + std::to_string(relayed) + " pulled changes from " + c.device_id);
    if (left > 0)
        log_out("[LocalSync] " + std::to_string(left) + " more pulled changes from " + c.device_id +
                " reach the other followers at their next catch-up");
}

}  // namespace

// ---- public -------------------------------------------------------------------

void request_peer_changes(HostConnection& c, const wire::SyncRequestPayload& request) {
    // When the request cannot go, the note made by next_sync_request_for is removed, so the next
    // attempt need not wait out the interval.
    try {
        c.send(prepare_outgoing_frame(wire::SyncMessage(request), c.org_hash));
        log_out("[LocalSync] asked " + c.device_id + " for its changes since " + std::to_string(request.since_version));
    } catch (const std::exception& e) {
        log_err("[LocalSync] could not ask " + c.device_id + " for its changes: " + e.what());
        c.state->write()->catch_up_requests.erase(c.device_id);
    }
}

std::optional<wire::SyncRequestPayload> next_sync_request_for(runtime::RwLock<ServerState>& state,
                                                              const std::string& device_id, bool force) {
    std::shared_ptr<db::Pool> pool;
    {
        // The check and the note are made under one write lock, so two threads cannot both decide
        // to ask the same device. The note is therefore written before anything is sent, and a
        // caller whose sending fails has to erase it.
        auto s = state.write();
        const auto now = core::Clock::now();
        auto entry = s->catch_up_requests.find(device_id);
        if (!force && entry != s->catch_up_requests.end() &&
            !at_least_since(entry->second.sent_at, now, kSyncRequestInterval)) {
            // The request is put off, not lost: handle_pulled_changes sees this mark after the
            // last page and asks once more.
            entry->second.wanted = true;
            return std::nullopt;
        }
        s->catch_up_requests[device_id] = CatchUpRequest{now, false};
        pool = s->pool;
    }
    // The cursors are read outside the state lock, as that is database work. One that cannot be
    // read keeps the payload's default value, and the request still goes.
    wire::SyncRequestPayload request;
    if (pool) {
        try {
            request.since_version = data_port().read_peer_sync_version(*pool, device_id);
            request.since_change_id = data_port().read_peer_change_cursor(*pool, device_id);
        } catch (const std::exception& e) {
            log_err("[LocalSync] could not read the cursors toward " + device_id + ": " + e.what());
        }
    }
    return request;
}

// Judges each entry of a follower's page, applies those admitted, relays what changed and returns
// the request for the next page, or nullopt when the exchange is over. The caller does the
// sending.
std::optional<wire::SyncRequestPayload> handle_pulled_changes(const wire::SyncResponsePayload& page,
                                                              HostConnection& c) {
    std::shared_ptr<db::Pool> pool;
    std::shared_ptr<std::mutex> apply_lock;
    {
        auto s = c.state->read();
        pool = s->pool;
        apply_lock = s->server_apply_lock;
    }
    if (!pool) return std::nullopt;

    // Copying the page and emptying its lists keeps its version and cursor fields for
    // apply_sync_response, while the lists are filled again with admitted entries only.
    wire::SyncResponsePayload judged = page;
    judged.changes.clear();
    judged.deletions.clear();
    judged.restorations.clear();
    std::vector<wire::ChangeKey> held_back;
    bool live_key_removed = false;

    std::vector<const wire::EntityDeletePayload*> deletions;
    for (const auto& d : page.deletions) {
        // A refused removal goes no further: it is neither applied nor held back, and the sender
        // is told the reason. The remaining deletions still have to pass admit below.
        if (is_device_key_type(d.entity_type)) {
            auto verdict = judge_device_key_removal(judge_for(c, *pool), d.authority, c.device_id, d.entity_id);
            if (!verdict.accepted) {
                refuse_removal(c, d.entity_id, verdict.reason);
                continue;
            }
            // Asked before the page is applied, since afterwards the key would no longer be live
            // and the need to reconnect could not be seen.
            if (device_key_is_live(*pool, d.entity_id)) live_key_removed = true;
        }
        deletions.push_back(&d);
    }
    auto admit = [&](wire::PulledChange change) {
        // Starts as held back, so an entry whose judging throws is reported to the apply step
        // rather than silently lost. A verdict that is neither held back nor admitted just leaves
        // the entry out.
        wire::Admission verdict = wire::Admission::HeldBack;
        try {
            verdict = data_port().admit_pulled_change(*pool, change, c.device_id);
        } catch (const std::exception& e) {
            log_err("[LocalSync] could not judge " + change.entity_type + " " + change.entity_id + " from " +
                    c.device_id + ": " + e.what());
        }
        if (verdict == wire::Admission::HeldBack) held_back.push_back({change.entity_type, change.entity_id});
        return verdict == wire::Admission::Admitted;
    };
    for (const auto& e : page.changes)
        if (admit({wire::PulledChange::Kind::Write, e.entity_type, e.entity_id, e.entity_data}))
            judged.changes.push_back(e);
    for (const auto* d : deletions)
        if (admit({wire::PulledChange::Kind::Delete, d->entity_type, d->entity_id,
                   d->body ? d->body->entity_data : core::Json(nullptr)}))
            judged.deletions.push_back(*d);
    for (const auto& r : page.restorations)
        if (admit({wire::PulledChange::Kind::Restore, r.entity_type, r.entity_id, core::Json(nullptr)}))
            judged.restorations.push_back(r);

    std::vector<wire::ChangeKey> changed;
    // A failed apply leaves changed empty, so nothing is relayed that this computer did not store.
    // The code goes on regardless, because the report and the request bookkeeping are still due.
    try {
        changed =
            data_port().apply_sync_response(*pool, judged, held_back, c.own_device_id, c.events, apply_lock.get());
    } catch (const std::exception& e) {
        log_err("[LocalSync] could not apply the page from " + c.device_id + ": " + e.what());
    }
    relay_pulled_changes(c, judged, changed);
    std::optional<wire::SyncRequestPayload> next;
    try {
        // Planned from the page as it was received, not from the judged copy.
        next = data_port().read_peer_sync_cursor(*pool, page);
    } catch (const std::exception& e) {
        log_err("[LocalSync] could not plan the next request toward " + c.device_id + ": " + e.what());
    }
    send_undelivered_report(*c.state, c.org_hash, c.device_id);
    // A device key pulled from the follower is judged as one it sent live.
    bool device_keys_changed = false;
    for (const auto& e : judged.changes) device_keys_changed = device_keys_changed || is_device_key_type(e.entity_type);
    for (const auto& d : judged.deletions)
        device_keys_changed = device_keys_changed || is_device_key_type(d.entity_type);
    for (const auto& r : judged.restorations)
        device_keys_changed = device_keys_changed || is_device_key_type(r.entity_type);
    if (device_keys_changed) {
        try {
            // The keys are checked again before the users of the connections are refreshed, so
            // that the refresh can build on the new result. The roster goes out only when the
            // refresh reports a difference.
            chat_port().reverify_device_keys(*pool, c.org_hash, c.own_device_id);
        } catch (const std::exception& e) {
            log_err(std::string("[LocalSync] could not re-check the device keys pulled from ") + c.device_id + ": " +
                    e.what());
        }
        if (refresh_connection_users(*c.state))
            broadcast_peer_roster(c.own_device_id, c.org_hash, *c.state, c.presence);
    }
    if (live_key_removed) close_every_connection(c);
    // The connection's own key row pulled: a history request it made before is answered now.
    for (const auto& e : judged.changes) {
        if (is_device_key_type(e.entity_type) && e.entity_id == c.device_id) {
            answer_held_history_request(ChatHost{*c.state, c.own_device_id, c.org_hash, c.events}, c.device_id);
            break;
        }
    }

    auto s = c.state->write();
    // Noting the time for each further page keeps unforced requests waiting while the paging goes
    // on. The wanted mark is left as it is, so a wish noted earlier lasts until the final page.
    if (next) {
        auto& entry = s->catch_up_requests[c.device_id];
        entry.sent_at = core::Clock::now();
        return next;
    }
    // After the last page the entry is removed, which ends the interval. If changes were wanted
    // meanwhile, one more round is forced.
    auto entry = s->catch_up_requests.find(c.device_id);
    const bool wanted = entry != s->catch_up_requests.end() && entry->second.wanted;
    if (entry != s->catch_up_requests.end()) s->catch_up_requests.erase(entry);
    // next_sync_request_for takes the write lock itself, so this one has to be given up first or
    // the thread would wait for itself.
    s.release();
    if (wanted) return next_sync_request_for(*c.state, c.device_id, true);
    return std::nullopt;
}

// Judges a live change, applies it, relays it and then settles the bookkeeping. A change that may
// not be here at all is dropped quietly; one that could not be applied goes through refuse_change,
// which counts it and answers the sender.
void handle_follower_entity_frame(const wire::SyncMessage& frame, HostConnection& c) {
    const EntityFacts f = facts_of(frame);
    std::shared_ptr<db::Pool> pool = c.state->read()->pool;
    if (!pool) return refuse_change(c, nullptr, f, "the organization database is not open");

    wire::ShareScope scope;
    try {
        scope = data_port().check_row_share_scope(*pool, f.entity_type, f.entity_id, f.scope_row);
    } catch (const std::exception& e) {
        scope = {wire::ShareScope::Kind::Error, e.what()};
    }
    // Only noted for now. The device-key rules below come first, so a frame that breaks them gets
    // their outcome and is not counted as a change that could not be applied.
    std::optional<std::string> reason;
    switch (scope.kind) {
        case wire::ShareScope::Kind::PrivateChatRow:
            log_out("[LocalSync] dropped member-scoped chat frame " + f.entity_type + " " + f.entity_id + " from " +
                    c.device_id + " (not stored, not relayed)");
            return;
        case wire::ShareScope::Kind::NoRoomContext:
            reason = "no room came with it to judge it by and the leader holds no such row";
            break;
        case wire::ShareScope::Kind::Error:
            reason = scope.error;
            break;
        case wire::ShareScope::Kind::InScope:
            break;
    }

    bool key_was_live = false;
    if (is_device_key_type(f.entity_type)) {
        if ((f.is_write && f.entity_id != c.device_id) || f.is_restore) {
            log_out("[LocalSync] dropped org_device_keys frame for " + f.entity_id + " from " + c.device_id +
                    " (a device may only write its own row, and a restore comes only from the leader)");
            return;
        }
        if (f.is_delete) {
            auto verdict = judge_device_key_removal(judge_for(c, *pool), f.authority, c.device_id, f.entity_id);
            if (!verdict.accepted) return refuse_removal(c, f.entity_id, verdict.reason);
            // Has to be known before the deletion is applied; afterwards the key is gone. It
            // decides whether the connections are told to reconnect.
            key_was_live = device_key_is_live(*pool, f.entity_id);
        }
    }
    if (reason) return refuse_change(c, pool.get(), f, *reason);

    // Sealed before the apply; put on the relay channel before the apply
    // lock goes, so the other followers receive changes in apply order.
    const std::optional<std::string> relayed = relay_text(frame, c.org_hash);
    std::shared_ptr<std::mutex> apply_lock = c.state->read()->server_apply_lock;
    std::optional<std::string> failure;
    {
        std::lock_guard applying(*apply_lock);
        try {
            data_port().handle_follower_frame(*pool, frame, c.own_device_id, c.events);
        } catch (const std::exception& e) {
            // Carried out of the block, because refusing a change writes to the database and sends
            // frames, which should not happen while other connections wait for the apply lock.
            failure = e.what();
        }
        // A change that failed here is not passed on, so followers do not get a row the host
        // lacks. When no relay text could be made, the change is still kept on this computer.
        if (!failure && relayed) relay_frame(*c.state, *relayed);
    }
    if (failure) return refuse_change(c, pool.get(), f, *failure);

    bool changed = false;
    try {
        changed =
            data_port().record_stuck_changes(*pool, c.device_id, {wire::ChangeKey{f.entity_type, f.entity_id}}, {});
    } catch (const std::exception& e) {
        log_err(std::string("[LocalSync] could not clear a landed change: ") + e.what());
    }
    // An earlier refusal of this row was cleared, so the follower's last report is out of date and
    // a fresh one goes out. Without such a change no report is sent.
    if (changed) send_undelivered_report(*c.state, c.org_hash, c.device_id);
    if (is_device_key_type(f.entity_type)) {
        try {
            chat_port().reverify_device_keys(*pool, c.org_hash, c.own_device_id);
        } catch (const std::exception& e) {
            core::log_warn("[LocalSync] the device keys could not be checked again: {}", e.what());
        }
        if (refresh_connection_users(*c.state))
            broadcast_peer_roster(c.own_device_id, c.org_hash, *c.state, c.presence);
        if (key_was_live) close_every_connection(c);
        // The connection's own key row: a history request it made before is answered now.
        if (f.entity_id == c.device_id && !key_was_live)
            answer_held_history_request(ChatHost{*c.state, c.own_device_id, c.org_hash, c.events}, c.device_id);
    }
    log_out("[LocalSync] relayed " + f.entity_type + " " + f.entity_id + " from " + c.device_id);
}

// Tells a device how many of its changes have failed at least kStuckThreshold times, as one count
// per entity type. Three such rows of one type become a single entry of 3. With no rows an empty
// report still goes, which lets the device drop an earlier count.
void send_undelivered_report(runtime::RwLock<ServerState>& state, const std::string& org_hash,
                             const std::string& device_id) {
    std::shared_ptr<db::Pool> pool = state.read()->pool;
    wire::UndeliveredReportPayload report;
    try {
        // Thrown into the catch below, so that a closed database and a failed query end the same
        // way, with a log line and no report. Sending a report without counts would wrongly say
        // that nothing is stuck.
        if (!pool) throw std::runtime_error("the organization database is not open");
        auto conn = pool->acquire();
        auto st = conn->prepare(std::string("SELECT entity_type, COUNT(*) FROM sync_stuck_changes\n"
                                            "             WHERE peer_device_id = ? AND failed_passes >= ? AND "
                                            "entity_type NOT IN ('") +
                                kCatchUpNotBuilt + "', '" + kChangesNotPrepared +
                                "')\n"
                                "             GROUP BY entity_type\n"
                                "             ORDER BY entity_type");
        st.bind(1, device_id).bind(2, kStuckThreshold);
        while (st.step()) report.entries.push_back(wire::StuckCount{st.text(0), st.int64(1)});
    } catch (const std::exception& e) {
        log_err("[LocalSync] could not count the changes of " + device_id +
                " still not taken; its next report will: Failed to count the stuck changes: " + e.what());
        return;
    }
    const bool sent = send_directed_frame(state, org_hash, {device_id}, wire::SyncMessage(std::move(report))).empty();
    if (!sent) log_err("[LocalSync] could not send " + device_id + " its undelivered report; the next one replaces it");
}

// To be called again for as long as it answers false. The idle limit is tested only during such a
// call, so a held chunk is not given up by itself.
bool flush_relayed_chunk(HostConnection& c) {
    return flush_held_chunk(c);
}

// For a connection that has ended: devices that were waiting for files from it are told at once
// instead of after the idle limit.
void end_attachment_relays_of(HostConnection& c) {
    end_relays_of(c);
}

// Asks the device on this connection for the files this computer's store lacks. Each connection
// does this for itself, so several devices may be asked for one file; own_attachment_pulls
// collects them, and a pull fails only when none of them is left.
void request_missing_attachments(HostConnection& c) {
    const AttachmentContext* context = attachment_context(c, false);
    if (!context) return;
    std::vector<std::string> missing;
    try {
        missing = data_port().list_missing_attachments(*context);
    } catch (const std::exception& e) {
        log_err(std::string("[LocalSync] could not compute missing attachments: ") + e.what());
        return;
    }
    for (const auto& id : missing) {
        // Asked on this connection already: its holder answers with the file
        // or with "not found", and asking again would have it sent twice.
        if (c.transfers.contains(id) || c.requested_attachments.contains(id)) continue;
        std::string text;
        // Prepared before anything is recorded, so a request that cannot be sealed leaves no trace
        // and the file can be asked for at the next pass.
        try {
            text = prepare_outgoing_frame(wire::SyncMessage(wire::AttachmentRequestPayload{id}), c.org_hash);
        } catch (const std::exception& e) {
            log_err(std::string("[LocalSync] not requesting attachment: ") + e.what());
            continue;
        }
        {
            // A file being relayed to a follower is kept here as it passes
            // (receive_attachment_chunk); asking its holder too would have it
            // sent twice. Checked and recorded under one lock, since another
            // connection's request (relay_attachment_request) checks this
            // host's own pulls the same way at the same time.
            auto s = c.state->write();
            if (s->relayed_attachments.contains(id)) continue;
            s->own_attachment_pulls[id].asked.insert(c.device_id);
        }
        // Recorded before sending, because receive_attachment_chunk keeps only files found in this
        // set.
        c.requested_attachments.insert(id);
        c.send(std::move(text));
    }
}

namespace {

// Tells the follower that its change-log entry `change_id` was handled here.
// Unsent, the entry goes again on the follower's next link, and the change
// it carries merges to what this computer already holds.
void acknowledge_change(HostConnection& c, std::string change_id) {
    try {
        c.send(
            prepare_outgoing_frame(wire::SyncMessage(wire::ChangesAppliedPayload{{std::move(change_id)}}), c.org_hash));
    } catch (const std::exception& e) {
        log_err("[LocalSync] could not acknowledge a change of " + c.device_id + ": " + e.what());
    }
}

}  // namespace

// Entry point for one received text. The stages are fixed: parse, open if sealed, refuse entity
// data that came in plain, then dispatch. A handler therefore sees the inner message and need not
// know how it travelled.
std::optional<std::string> lan_server_handle_frame(HostConnection& c, const std::string& text) {
    wire::SyncMessage message;
    try {
        message = wire::parse_sync_message(text);
    } catch (const std::exception& e) {
        return std::string("Invalid message: ") + e.what();
    }
    {
        // Loaded again for each frame, so a channel key that has been replaced takes effect with
        // the next frame and not at the next connection.
        auto key = load_org_channel_key(c.org_hash);
        if (auto* sealed = std::get_if<wire::EncryptedPayload>(&message)) {
            if (!key.found()) return std::string("Received encrypted frame but leader has no org channel key");
            try {
                // sealed points into message. open_frame finishes before the assignment replaces
                // it, and if it throws, message is untouched, so sealed can still be used in the
                // catch block.
                message = open_frame(key.key, c.org_hash, *sealed);
            } catch (const std::exception& e) {
                // Only a frame the previous key opens asks the device to
                // reconnect and rekey; anything else is a bad frame.
                auto previous = load_org_channel_key(previous_key_account(c.org_hash));
                if (previous.found()) {
                    try {
                        // The opened text is thrown away; all that matters is whether the previous
                        // key fits. The frame is not handled even then, and the device has to send
                        // it again under the current key.
                        open_frame_text(previous.key, c.org_hash, *sealed);
                        return std::string(kFrameStaleKeyText) + ": sealed with the previous key (epoch " +
                               std::to_string(read_org_key_epoch(c.org_hash)) + " is current)";
                    } catch (const std::exception&) {
                        // Not the previous key either: a bad frame, answered below.
                    }
                }
                return std::string("Failed to open encrypted frame: ") + e.what();
            }
            // An Encrypted inside an Encrypted is ignored below.
        } else if (key.found() && wire::is_entity_data_frame(message)) {
            // Plain entity data is accepted only while no channel key exists here. Frames of other
            // kinds, such as a snapshot request from a joiner that has no key yet, may still come
            // in plain.
            return "refusing plaintext entity-data frame from " + c.device_id + " (org channel key is established)";
        }
    }

    // A document, an image or a chat message may name a file this computer
    // lacks: its sender is asked once the frame is handled, not at the next
    // interval.
    if (wire::may_name_attachment(message)) c.attachment_pass_due = true;

    return std::visit(
        [&](auto& p) -> std::optional<std::string> {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, wire::FieldChangePayload> || std::is_same_v<T, wire::EntitySyncPayload> ||
                          std::is_same_v<T, wire::EntityDeletePayload> ||
                          std::is_same_v<T, wire::EntityRestorePayload>) {
                // The follower's change-log entry is its own business: the
                // change goes on to the others without it.
                std::optional<std::string> change_id;
                // p refers into message, so taking the id out of p also removes it from the frame
                // that is applied and relayed next. A field change has no such id and is not
                // acknowledged.
                if constexpr (!std::is_same_v<T, wire::FieldChangePayload>) change_id = std::exchange(p.change_id, {});
                handle_follower_entity_frame(message, c);
                // Applied, already held, or answered by a refusal of its own:
                // the follower need not send it again.
                if (change_id) acknowledge_change(c, std::move(*change_id));
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, wire::SyncRequestPayload>) {
                return answer_sync_request(c, p);
            } else if constexpr (std::is_same_v<T, wire::SyncResponsePayload>) {
                log_out("[LocalSync] page from " + c.device_id + ": " + std::to_string(p.changes.size()) +
                        " changes, " + std::to_string(p.deletions.size()) + " deletions, " +
                        std::to_string(p.restorations.size()) + " restorations, up to " +
                        std::to_string(p.current_version));
                // This is what carries the paging on: each page handled may yield the request for
                // the next one, until handle_pulled_changes returns nothing.
                if (auto next = handle_pulled_changes(p, c)) request_peer_changes(c, *next);
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, wire::SnapshotRequestPayload>) {
                return export_sealed_snapshot(c, p);
            } else if constexpr (std::is_same_v<T, wire::AttachmentRequestPayload>) {
                serve_attachment(c, p.attachment_id);
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, wire::AttachmentChunkPayload>) {
                receive_attachment_chunk(c, p);
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, wire::AttachmentNotFoundPayload>) {
                // The device may have been asked for this computer, for other followers, or for
                // both, so the records of each are settled in turn. Those that do not apply are
                // left unchanged.
                forget_transfer(c, p.attachment_id);
                relay_attachment_not_found(c, p.attachment_id);
                release_own_pull(c, p.attachment_id, c.device_id);
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, wire::PingPayload>) {
                {
                    // A ping also tells whether the user is idle. The connection is looked up
                    // rather than assumed, as its entry may already be gone, and the lock ends
                    // with the block before the pong is sent.
                    auto s = c.state->write();
                    auto client = s->connections.find(c.device_id);
                    if (client != s->connections.end()) client->second.is_away = p.idle;
                }
                try {
                    c.send(prepare_outgoing_frame(wire::SyncMessage(wire::pong_for(p)), c.org_hash));
                } catch (const std::exception& e) {
                    return std::string("Failed to send pong: ") + e.what();
                }
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, wire::ChatTypingPayload> ||
                                 std::is_same_v<T, wire::ChatRoomKeyPayload> ||
                                 std::is_same_v<T, wire::ChatRoomKeyRequestPayload> ||
                                 std::is_same_v<T, wire::ChatEnvelopePayload> ||
                                 std::is_same_v<T, wire::ChatAckPayload> ||
                                 std::is_same_v<T, wire::ChatHistoryRequestPayload> ||
                                 std::is_same_v<T, wire::ChatHistoryChunkPayload>) {
                // The id given is that of the connection, not one read from the frame, so that
                // handle_chat_frame can compare it with the device the frame names as its
                // producer.
                handle_chat_frame(ChatHost{*c.state, c.own_device_id, c.org_hash, c.events}, c.device_id, message);
                return std::nullopt;
            } else {
                return std::nullopt;  // the variants a follower has no business sending
            }
        },
        message);
}

}  // namespace talvenora::lan
