// Sets the sync data layer's functions into the sync connections' data port.
#pragma once

namespace talvenora::app {

// Called once at process start, before LAN sync can run.
void install_lan_data_port();

}  // namespace talvenora::app
