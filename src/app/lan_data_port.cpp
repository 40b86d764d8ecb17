#include "app/lan_data_port.hpp"

#include "chat/trust.hpp"
#include "db/pool.hpp"
#include "lan/data/cursor.hpp"
#include "lan/data/stuck.hpp"
#include "lan/net/chat_port.hpp"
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

    // Stuck changes and stopped directions.
    port.record_stuck_changes = lan::data::record_stuck_changes;
    port.record_stopped_direction = lan::data::record_stopped_direction;

    // After a received device-key write the chat side re-checks every other
    // device's identity assertion.
    lan::chat_port().reverify_device_keys = [](db::Pool& pool, const std::string& org_hash,
                                               const std::string& own_device_id) {
        chat::reverify_device_keys(pool, own_device_id, org_hash);
    };
}

}  // namespace talvenora::app
