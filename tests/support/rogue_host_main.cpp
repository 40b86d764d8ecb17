// scripted-rogue-host: a computer on the network that claims to host a
// practice's sync while holding nothing of the practice. It announces the
// practice's organization hash with a huge authority and a proof that no key
// backs, and answers every follower's handshake with an ack that carries no
// proof (and a high key epoch).
//
//   scripted-rogue-host <device id> <organization id> <frames file>
//
// Announces itself by broadcast to port 41234 every 250 ms, prints
// "ROGUE_PORT=<port>" once it listens on every address, and appends to
// <frames file> a line "connection" for each follower, then every text frame
// that follower sent, one a line. Runs until killed.
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "core/text.hpp"
#include "lan/net/discovery.hpp"
#include "support/scripted_host.hpp"

namespace {

namespace asio = boost::asio;
namespace wire = talvenora::lan::wire;
using namespace std::chrono_literals;

void announce(const std::string& packet) {
    asio::io_context io;
    asio::ip::udp::socket out(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    out.set_option(asio::socket_base::broadcast(true));
    const asio::ip::udp::endpoint everyone(asio::ip::address_v4::broadcast(), talvenora::lan::kDiscoveryPort);
    while (true) {
        boost::system::error_code ec;
        out.send_to(asio::buffer(packet), everyone, 0, ec);
        std::this_thread::sleep_for(250ms);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: scripted-rogue-host <device id> <organization id> <frames file>\n";
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string device_id = argv[1];
    const std::string org_hash = talvenora::core::short_hash(argv[2]);
    std::ofstream frames(argv[3], std::ios::app);

    talvenora::testing::ScriptedHost host("0.0.0.0");
    // A proof of the right length that verifies under no key.
    const std::string packet = talvenora::lan::format_discovery_packet(device_id, host.port(), org_hash, "Rogue",
                                                                       4000000000u, {std::string(22, 'A') + "=="});
    std::thread(announce, packet).detach();
    std::cout << "ROGUE_PORT=" << host.port() << std::endl;

    while (true) {
        auto follower = host.accept(1s);
        if (!follower) continue;
        frames << "connection" << std::endl;
        try {
            wire::HandshakeChallengePayload challenge;
            challenge.challenge_b64 = talvenora::core::base64_encode(talvenora::core::random_bytes(32));
            follower->send(challenge);
            if (follower->read_as<wire::HandshakePayload>(10s)) {
                wire::HandshakeAckPayload ack;
                ack.device_id = device_id;
                ack.is_leader = true;
                ack.peer_count = 1;
                ack.supports_encryption = true;
                ack.org_key_epoch = 1000;
                follower->send(ack);
                // Whatever the follower still sends before it leaves.
                follower->ended_within(5s);
            }
        } catch (const std::exception& e) {
            std::cerr << "follower connection failed: " << e.what() << "\n";
        }
        for (const std::string& text : follower->received()) frames << text << "\n";
        frames.flush();
    }
}
