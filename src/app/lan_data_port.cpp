#include "app/lan_data_port.hpp"

#include "db/pool.hpp"
#include "lan/data/catch_up_page.hpp"
#include "lan/data/cursor.hpp"
#include "lan/data/stuck.hpp"
#include "lan/net/data_port.hpp"
#include "lan/net/devices.hpp"

namespace talvenora::app {

void install_lan_data_port() {
    lan::DataPort& port = lan::data_port();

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
    port.read_peer_sync_cursor = [](db::Pool& pool, const lan::wire::SyncResponsePayload& page) {
        return lan::data::read_peer_sync_cursor(pool, lan::data::page_cursor_fields(page));
    };

    // Stuck changes and stopped directions.
    port.record_stuck_changes = lan::data::record_stuck_changes;
    port.record_stopped_direction = lan::data::record_stopped_direction;
}

}  // namespace talvenora::app
