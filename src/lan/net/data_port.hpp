// What the sync connections ask of the sync data layer: catch-up pages and
// cursors, the host's judgement of pulled changes, applying received frames,
// stuck-change records, snapshots and attachments.
//
// The connection code calls through data_port(); the data layer's functions
// are set into it once at process start (app start-up), before sync runs.
// Every member starts out answering "not available in this build" in the
// form its callers already treat as a failure:
//   - members that return a result throw DataUnavailable (a std::runtime_error
//     whose what() is the text), as a failing data step throws;
//   - record_stuck_changes answers false (nothing written);
//   - record_stopped_direction does nothing (its failures are never handed on);
//   - admit_pulled_change answers HeldBack (the follower offers it again);
//   - check_row_share_scope answers Error with the text;
//   - read_peer_sync_cursor and request_ahead_of_apply answer none (no
//     further request);
//   - the cursor reads answer 0 and "" (no cursor), store_peer_sync_cursor
//     stores nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "lan/wire/data_records.hpp"
#include "lan/wire/messages.hpp"
#include "lan/wire/transfer.hpp"

namespace talvenora::core {
class EventBus;
}
namespace talvenora::db {
class Pool;
}

namespace talvenora::lan {

// A member nobody set. what(): "<what> is not available in this build".
struct DataUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void throw_data_unavailable(const char* what);

// Both catch-up directions keep a page's serialized payload under this, so
// that a page arrives in well under the follower's silence limit on a slow,
// busy link, and a link cut mid-page loses little of its work.
inline constexpr std::size_t kCatchUpPageBudget = std::size_t{4} * 1024 * 1024;

// The attachment store of the open organization database.
struct AttachmentContext {
    std::string org_id;
    std::shared_ptr<db::Pool> store;     // the attachment store file
    std::shared_ptr<db::Pool> clinical;  // the organization database it serves
};

struct DataPort {
    // ---- Catch-up ----------------------------------------------------------
    // The newest change position of this computer's log (0 when empty).
    std::function<std::int64_t(db::Pool&)> current_change_position = [](db::Pool&) -> std::int64_t {
        throw_data_unavailable("Reading the change position");
    };
    // One page of this computer's log answering `request`, under `byte_limit`.
    std::function<wire::SyncResponsePayload(db::Pool&, const wire::SyncRequestPayload& request,
                                            const std::string& own_device_id, std::size_t byte_limit)>
        build_catch_up_page =
            [](db::Pool&, const wire::SyncRequestPayload&, const std::string&,
               std::size_t) -> wire::SyncResponsePayload { throw_data_unavailable("Building a catch-up page"); };
    // On a follower, takes out of its own page the changes the host would
    // refuse for a stamp too far ahead, listing them among the stuck changes.
    std::function<void(db::Pool&, wire::SyncResponsePayload& page)> hold_changes_stamped_ahead =
        [](db::Pool&, wire::SyncResponsePayload&) {};
    // Applies a page from its `sender_device_id`; `held_back` names entries
    // the caller kept out (they count as failed); `apply_lock`, when given,
    // is held around each transaction of at most 256 entries. Never fails
    // once set. Returns the entries that changed rows here.
    std::function<std::vector<wire::ChangeKey>(
        db::Pool&, const wire::SyncResponsePayload& page, const std::vector<wire::ChangeKey>& held_back,
        const std::string& own_device_id, core::EventBus* events, std::mutex* apply_lock)>
        apply_sync_response = [](db::Pool&, const wire::SyncResponsePayload&, const std::vector<wire::ChangeKey>&,
                                 const std::string&, core::EventBus*, std::mutex*) -> std::vector<wire::ChangeKey> {
        throw_data_unavailable("Applying a catch-up page");
    };

    // ---- Cursors toward a peer ------------------------------------------------
    std::function<std::int64_t(db::Pool&, const std::string& peer)> read_peer_sync_version =
        [](db::Pool&, const std::string&) -> std::int64_t { return 0; };
    std::function<std::string(db::Pool&, const std::string& peer)> read_peer_change_cursor =
        [](db::Pool&, const std::string&) { return std::string(); };
    std::function<void(db::Pool&, const std::string& peer, std::int64_t version, const std::string& change_id)>
        store_peer_sync_cursor = [](db::Pool&, const std::string&, std::int64_t, const std::string&) {};
    // The follower's first request toward the host after the handshake.
    std::function<wire::SyncRequestPayload(db::Pool&, const std::string& leader, std::int64_t leader_position)>
        carry_over_sync_cursor = [](db::Pool&, const std::string&, std::int64_t) -> wire::SyncRequestPayload {
        throw_data_unavailable("Carrying the catch-up cursor over");
    };
    // The next request toward the sender of the page just handled, or none.
    std::function<std::optional<wire::SyncRequestPayload>(db::Pool&, const wire::SyncResponsePayload& page)>
        read_peer_sync_cursor =
            [](db::Pool&, const wire::SyncResponsePayload&) { return std::optional<wire::SyncRequestPayload>(); };
    // The next request when the page alone decides it, so that it may be sent
    // before the page applies; none when it depends on the apply (then
    // read_peer_sync_cursor decides it afterwards).
    std::function<std::optional<wire::SyncRequestPayload>(const wire::SyncResponsePayload& page)>
        request_ahead_of_apply =
            [](const wire::SyncResponsePayload&) { return std::optional<wire::SyncRequestPayload>(); };

    // ---- Changes from other computers -------------------------------------------
    // The host's verdict on one entry of a follower's page.
    std::function<wire::Admission(db::Pool&, const wire::PulledChange&, const std::string& from_device)>
        admit_pulled_change =
            [](db::Pool&, const wire::PulledChange&, const std::string&) { return wire::Admission::HeldBack; };
    // Whether a chat-table row may ride the organization-wide channel, judged
    // on the stored row and on the row as sent.
    std::function<wire::ShareScope(db::Pool&, const std::string& entity_type, const std::string& entity_id,
                                   const std::optional<core::Json>& sent)>
        check_row_share_scope =
            [](db::Pool&, const std::string&, const std::string&, const std::optional<core::Json>&) {
                return wire::ShareScope{wire::ShareScope::Kind::Error,
                                        "Judging a row's share scope is not available in this build"};
            };
    // Applies one frame received from the other side (entity changes,
    // refusals, reports, typing, catch-up pages). True only when an
    // EntitySync, EntityDelete or EntityRestore was applied and logged as
    // applied (an echo or this computer's own deletion is false); a failure
    // throws with the text.
    std::function<bool(db::Pool&, const wire::SyncMessage& frame, const std::string& own_device_id,
                       core::EventBus* events)>
        handle_follower_frame = [](db::Pool&, const wire::SyncMessage&, const std::string&, core::EventBus*) -> bool {
        throw_data_unavailable("Applying a received change");
    };

    // ---- Stuck changes ---------------------------------------------------------------
    // Counts the failed changes of one pass from `peer` and clears the landed
    // ones; true when it committed a write.
    std::function<bool(db::Pool&, const std::string& peer, const std::vector<wire::ChangeKey>& landed,
                       const std::vector<wire::ChangeKey>& failed)>
        record_stuck_changes = [](db::Pool&, const std::string&, const std::vector<wire::ChangeKey>&,
                                  const std::vector<wire::ChangeKey>&) { return false; };
    std::function<void(db::Pool&, const std::string& marker, const std::string& peer, bool failed)>
        record_stopped_direction = [](db::Pool&, const std::string&, const std::string&, bool) {};

    // ---- Snapshots ---------------------------------------------------------------------
    std::function<wire::SnapshotExport(db::Pool&, const std::string& own_device_id, const std::string& organization_id)>
        export_snapshot = [](db::Pool&, const std::string&, const std::string&) -> wire::SnapshotExport {
        throw_data_unavailable("Exporting a snapshot");
    };
    // Imports the plaintext document into the open database; a summary.
    std::function<core::Json(db::Pool&, const std::string& org_hash, const std::string& bytes)> import_snapshot =
        [](db::Pool&, const std::string&, const std::string&) -> core::Json {
        throw_data_unavailable("Importing a snapshot");
    };

    // ---- Attachments ---------------------------------------------------------------------
    std::function<AttachmentContext(const std::shared_ptr<db::Pool>& clinical)> open_attachment_store =
        [](const std::shared_ptr<db::Pool>&) -> AttachmentContext { throw_data_unavailable("The attachment store"); };
    // Ids the local rows name that the store lacks.
    std::function<std::vector<std::string>(const AttachmentContext&)> list_missing_attachments =
        [](const AttachmentContext&) -> std::vector<std::string> {
        throw_data_unavailable("Listing missing attachments");
    };
    // The attachment in chunk frames, or none when the store lacks it.
    std::function<std::optional<std::vector<wire::AttachmentChunkPayload>>(const AttachmentContext&,
                                                                           const std::string& attachment_id)>
        read_attachment_for_transfer =
            [](const AttachmentContext&,
               const std::string&) -> std::optional<std::vector<wire::AttachmentChunkPayload>> {
        throw_data_unavailable("Serving an attachment");
    };
    // Verifies a complete received attachment and stores it.
    std::function<void(const AttachmentContext&, const wire::IncomingAttachment&)> store_received_attachment =
        [](const AttachmentContext&, const wire::IncomingAttachment&) {
            throw_data_unavailable("Storing a received attachment");
        };
};

// The process-wide port.
DataPort& data_port();

}  // namespace talvenora::lan
