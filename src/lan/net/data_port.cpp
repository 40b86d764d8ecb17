/*
 * Builds the shared DataPort on first use and words the error some unset members throw.
 */
#include "lan/net/data_port.hpp"

namespace talvenora::lan {

void throw_data_unavailable(const char* what) {
    throw DataUnavailable(std::string(what) + " is not available in this build");
}

DataPort& data_port() {
    static DataPort port;
    return port;
}

}  // namespace talvenora::lan
