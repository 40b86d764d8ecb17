#include "app/lan_data_port.hpp"

#include "db/pool.hpp"
#include "lan/data/cursor.hpp"
#include "lan/data/follower_frames.hpp"
#include "lan/data/removals.hpp"
#include "lan/data/stuck.hpp"
#include "lan/net/data_port.hpp"

namespace talvenora::app {

void install_lan_data_port() {
    lan::DataPort& port = lan::data_port();

    // Catch-up positions and the cursors toward each peer.
    port.current_change_position = [](db::Pool& pool) { return lan::data::current_change_position(pool); };
    port.read_peer_sync_version = lan::data::read_peer_sync_version;
    port.read_peer_change_cursor = lan::data::read_peer_change_cursor;
    port.store_peer_sync_cursor = lan::data::store_peer_sync_cursor;
    port.carry_over_sync_cursor = lan::data::carry_over_sync_cursor;
    port.read_peer_sync_cursor = [](db::Pool& pool, const lan::wire::SyncResponsePayload& page) {
        return lan::data::read_peer_sync_cursor(pool, lan::data::page_cursor_fields(page));
    };

    // Frames from the other side; a catch-up page goes to the port's page applier.
    port.handle_follower_frame = [](db::Pool& pool, const lan::wire::SyncMessage& frame,
                                    const std::string& own_device_id, core::EventBus* events) {
        lan::data::handle_follower_frame(pool, frame, own_device_id, events,
                                         [&](const lan::wire::SyncResponsePayload& page) {
                                             lan::data_port().apply_sync_response(pool, page, {}, own_device_id,
                                                                                  events, nullptr);
                                         });
    };
    port.check_row_share_scope = [](db::Pool& pool, const std::string& entity_type, const std::string& entity_id,
                                    const std::optional<core::Json>& sent) {
        using Kind = lan::wire::ShareScope::Kind;
        try {
            switch (lan::data::check_row_share_scope(pool, entity_type, entity_id, sent ? &*sent : nullptr)) {
                case lan::data::ShareScope::Shareable: return lan::wire::ShareScope{Kind::InScope, {}};
                case lan::data::ShareScope::Private: return lan::wire::ShareScope{Kind::PrivateChatRow, {}};
                case lan::data::ShareScope::NoRoomContext: return lan::wire::ShareScope{Kind::NoRoomContext, {}};
            }
        } catch (const std::exception& e) {
            return lan::wire::ShareScope{Kind::Error, e.what()};
        }
        return lan::wire::ShareScope{Kind::Error, "unknown share scope"};
    };

    // Stuck changes and stopped directions.
    port.record_stuck_changes = lan::data::record_stuck_changes;
    port.record_stopped_direction = lan::data::record_stopped_direction;
}

}  // namespace talvenora::app
