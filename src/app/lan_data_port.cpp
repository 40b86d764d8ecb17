#include "app/lan_data_port.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/events.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "db/pool.hpp"
#include "documents/attachments.hpp"
#include "lan/data/attachment_transfer.hpp"
#include "lan/data/catch_up_page.hpp"
#include "lan/data/cursor.hpp"
#include "lan/data/follower_frames.hpp"
#include "lan/data/page_apply.hpp"
#include "lan/data/removals.hpp"
#include "lan/data/snapshot.hpp"
#include "lan/data/stamped_ahead.hpp"
#include "lan/data/stuck.hpp"
#include "lan/net/chat_port.hpp"
#include "lan/net/client.hpp"
#include "lan/net/data_port.hpp"
#include "lan/net/devices.hpp"
#include "lan/net/follower_chat.hpp"
#include "lan/net/inbound_queue.hpp"
#include "lan/net/state.hpp"

namespace talvenora::app {

void install_lan_data_port(core::EventBus& events) {
    lan::DataPort& port = lan::data_port();
    core::EventBus* bus = &events;

    // Catch-up positions and the cursors toward each peer.
    port.current_change_position = [](db::Pool& pool) { return lan::data::current_change_position(pool); };
    port.read_peer_sync_version = lan::data::read_peer_sync_version;
    port.read_peer_change_cursor = lan::data::read_peer_change_cursor;
    port.store_peer_sync_cursor = lan::data::store_peer_sync_cursor;
    port.carry_over_sync_cursor = lan::data::carry_over_sync_cursor;
    port.build_catch_up_page = [](db::Pool& pool, const lan::wire::SyncRequestPayload& request,
                                  const std::string& own_device_id, std::size_t byte_limit) {
        return lan::data::build_catch_up_page(pool, request, own_device_id, byte_limit, lan::read_removal_authority);
    };
    port.hold_changes_stamped_ahead = lan::data::hold_changes_stamped_ahead;
    port.read_peer_sync_cursor = [](db::Pool& pool, const lan::wire::SyncResponsePayload& page) {
        return lan::data::read_peer_sync_cursor(pool, lan::data::page_cursor_fields(page));
    };
    port.request_ahead_of_apply = [](const lan::wire::SyncResponsePayload& page) {
        return lan::data::request_ahead_of_apply(lan::data::page_cursor_fields(page));
    };

    // Pages from other computers and the host's judgement of pulled entries.
    port.apply_sync_response = lan::data::apply_sync_response;
    port.admit_pulled_change = lan::data::admit_pulled_change;
    // Frames from the other side; a catch-up page goes to the port's page applier.
    port.handle_follower_frame = [](db::Pool& pool, const lan::wire::SyncMessage& frame,
                                    const std::string& own_device_id, core::EventBus* events) {
        return lan::data::handle_follower_frame(
            pool, frame, own_device_id, events, [&](const lan::wire::SyncResponsePayload& page) {
                lan::data_port().apply_sync_response(pool, page, {}, own_device_id, events, nullptr);
            });
    };
    port.check_row_share_scope = [](db::Pool& pool, const std::string& entity_type, const std::string& entity_id,
                                    const std::optional<core::Json>& sent) {
        using Kind = lan::wire::ShareScope::Kind;
        try {
            switch (lan::data::check_row_share_scope(pool, entity_type, entity_id, sent ? &*sent : nullptr)) {
                case lan::data::ShareScope::Shareable:
                    return lan::wire::ShareScope{Kind::InScope, {}};
                case lan::data::ShareScope::Private:
                    return lan::wire::ShareScope{Kind::PrivateChatRow, {}};
                case lan::data::ShareScope::NoRoomContext:
                    return lan::wire::ShareScope{Kind::NoRoomContext, {}};
            }
        } catch (const std::exception& e) {
            return lan::wire::ShareScope{Kind::Error, e.what()};
        }
        return lan::wire::ShareScope{Kind::Error, "unknown share scope"};
    };

    // Stuck changes and stopped directions.
    port.record_stuck_changes = lan::data::record_stuck_changes;
    port.record_stopped_direction = lan::data::record_stopped_direction;

    // Snapshots for a joining computer: its copy carries the users' password
    // hashes, since it travels sealed to that computer only.
    port.export_snapshot = [](db::Pool& pool, const std::string& own_device_id, const std::string& organization_id) {
        lan::data::ExportedSnapshot exported =
            lan::data::export_snapshot(pool, own_device_id, organization_id, lan::data::SnapshotExportOptions{true});
        lan::wire::SnapshotExport out;
        out.entity_counts = exported.metadata.entity_counts;
        out.chunk_count = (exported.bytes.size() + lan::wire::kTransferChunkBytes - 1) / lan::wire::kTransferChunkBytes;
        out.bytes = std::move(exported.bytes);
        return out;
    };
    port.import_snapshot = [](db::Pool& pool, const std::string& org_hash, const std::string& bytes) {
        return lan::data::snapshot_metadata_json(lan::data::import_snapshot(pool, bytes, org_hash));
    };

    // Attachments over the organization's attachment store.
    port.open_attachment_store = [](const std::shared_ptr<db::Pool>& clinical) {
        documents::AttachmentStore store = documents::open_attachment_store(clinical);
        return lan::AttachmentContext{store.org_id, store.pool, store.clinical};
    };
    port.list_missing_attachments = [](const lan::AttachmentContext& c) {
        return lan::data::list_missing_attachments(documents::AttachmentStore{c.org_id, c.store, c.clinical});
    };
    port.read_attachment_for_transfer = [](const lan::AttachmentContext& c, const std::string& id) {
        return lan::data::read_attachment_for_transfer(documents::AttachmentStore{c.org_id, c.store, c.clinical}, id);
    };
    // Stored bytes are announced like an applied row, so that an open page
    // showing the file (a chat photo, a document) loads it without a reload.
    port.store_received_attachment = [bus](const lan::AttachmentContext& c, const lan::wire::IncomingAttachment& a) {
        lan::data::store_received_attachment(documents::AttachmentStore{c.org_id, c.store, c.clinical}, a);
        bus->emit("sync://data-updated",
                  core::Json{{"entityType", "attachment"}, {"entityId", a.attachment_id}, {"operation", "create"}});
    };
}

void install_lan_inbound(core::SharedStates& states, core::EventBus& events) {
    core::SharedStates* shared = &states;
    core::EventBus* bus = &events;
    // History requests held for a device whose key row has not arrived yet
    // outlive the connection they came on: that row often comes only with
    // the next connection, and the asker does not ask again meanwhile.
    // Envelopes and history chunks waiting for their room's key outlive it
    // too: the key may come on the next connection.
    struct HeldByOrganization {
        // Guards the maps; held only to find or add an entry.
        std::mutex mutex;
        std::map<std::string, std::shared_ptr<lan::HeldHistoryRequests>> held;
        std::map<std::string, std::shared_ptr<lan::KeyWaitingEnvelopes>> waiting;
        std::map<std::string, std::shared_ptr<lan::KeyWaitingChunks>> waiting_chunks;
    };
    auto held_by_org = std::make_shared<HeldByOrganization>();
    lan::follower_slots().make_inbound = [shared, bus, held_by_org](const std::shared_ptr<db::Pool>& pool,
                                                                    const std::string& org_hash) {
        // The coordinator's client and configuration, copied under its read lock.
        auto coordinator = [shared]() -> std::shared_ptr<lan::LocalSyncCoordinator> {
            return shared->try_get<lan::LocalSyncCoordinator>();
        };
        lan::InboundOptions o;
        o.pool = pool;
        o.events = bus;
        o.org_hash = org_hash;
        o.own_device_id = [coordinator]() {
            auto owner = coordinator();
            if (!owner) return std::string();
            auto slot = owner->slot.read();
            auto c = slot->coordinator->read();
            return c->config ? c->config->device_id : std::string();
        };
        o.reply = [coordinator](lan::wire::SyncMessage frame) -> std::optional<std::string> {
            std::shared_ptr<lan::ClientHandle> client;
            if (auto owner = coordinator()) {
                auto slot = owner->slot.read();
                client = slot->coordinator->read()->client;
            }
            // A computer that hosts has no link to reply on: the reply is dropped.
            auto* link = dynamic_cast<lan::LeaderClient*>(client.get());
            if (!link) return std::nullopt;
            // The consumer's own thread, with no lock held: it may wait for room.
            auto failure = link->queue(std::move(frame), link->send_limit());
            if (!failure) return std::nullopt;
            return std::move(failure->text);
        };
        o.attachments_named = [coordinator] {
            std::shared_ptr<lan::ClientHandle> client;
            if (auto owner = coordinator()) {
                auto slot = owner->slot.read();
                client = slot->coordinator->read()->client;
            }
            if (auto* link = dynamic_cast<lan::LeaderClient*>(client.get())) link->ask_for_attachments_now();
        };
        // Chat frames go to staff chat through the chat port; its replies
        // (acknowledgements, keys, history) take the same road.
        lan::FollowerChat chat;
        chat.pool = pool;
        chat.events = bus;
        chat.own_device_id = o.own_device_id;
        chat.user_id = [coordinator]() -> std::optional<std::string> {
            auto owner = coordinator();
            if (!owner) return std::nullopt;
            auto slot = owner->slot.read();
            auto c = slot->coordinator->read();
            return c->config ? c->config->user_id : std::nullopt;
        };
        chat.reply = o.reply;
        {
            std::lock_guard g(held_by_org->mutex);
            auto& held = held_by_org->held[org_hash];
            if (!held) held = chat.held;
            chat.held = held;
            auto& waiting = held_by_org->waiting[org_hash];
            if (!waiting) waiting = chat.waiting;
            chat.waiting = waiting;
            auto& waiting_chunks = held_by_org->waiting_chunks[org_hash];
            if (!waiting_chunks) waiting_chunks = chat.waiting_chunks;
            chat.waiting_chunks = waiting_chunks;
        }
        o.chat = [chat](lan::wire::SyncMessage frame) { lan::handle_follower_chat_frame(chat, frame); };
        o.device_keys_checked = [chat] { lan::answer_held_history_requests(chat); };
        return lan::InboundQueue::start(std::move(o))->handler();
    };
    // The first request after admission asks from this device's cursor toward
    // the leader; when the cursor cannot be read, from the start.
    lan::follower_slots().make_catch_up = [](const std::shared_ptr<db::Pool>& pool) -> lan::CatchUpPlanner {
        return [pool](const std::string& leader, std::int64_t leader_position) {
            try {
                return lan::data_port().carry_over_sync_cursor(*pool, leader, leader_position);
            } catch (const std::exception& e) {
                core::log_warn("[LocalSync] catching up from the start: {}", e.what());
                std::fflush(stderr);
                return lan::wire::SyncRequestPayload{};
            }
        };
    };
}

}  // namespace talvenora::app
