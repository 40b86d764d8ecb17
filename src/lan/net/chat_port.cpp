#include "lan/net/chat_port.hpp"

namespace talvenora::lan {

void throw_chat_unavailable(const char* what) {
    throw ChatUnavailable(std::string(what) + " is not available in this build");
}

ChatPort& chat_port() {
    static ChatPort port;
    return port;
}

}  // namespace talvenora::lan
