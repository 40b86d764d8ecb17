// Strangers on the network against a real hosting core: connections that
// never complete a handshake, and announcements nobody proved.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <mutex>
#include <thread>

#include "computers_fixture.hpp"
#include "core/text.hpp"
#include "crypto/device_identity.hpp"
#include "support/sanitizers.hpp"

namespace talvenora::testing {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

long resident_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Upgrades a connection from `source` to the sync server and sends `frame`
// as its first message, without reading the challenge. Returns once the
// server ended it or the frame went out whole.
void send_first_frame(const asio::ip::address_v4& source, std::uint16_t port, const std::string& frame) {
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    boost::system::error_code ec;
    ws.next_layer().open(tcp::v4(), ec);
    if (!ec) ws.next_layer().bind(tcp::endpoint(source, 0), ec);
    if (!ec) ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return;
    ws.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
    if (ec) return;
    ws.text(true);
    ws.write(asio::buffer(frame), ec);
}

// A stranger that copied the practice's hash from the network and announces,
// every 200 ms to each of `ports`, the highest authority with proofs of any
// kind, in the earlier and the timed form, and a sync port of its own where it
// counts the computers that connect.
class Stranger {
public:
    explicit Stranger(std::vector<unsigned short> ports) : ports_(std::move(ports)) {
        acceptor_.open(tcp::v4());
        acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        acceptor_.listen();
        acceptor_.non_blocking(true);
        thread_ = std::thread([this] {
            asio::ip::udp::socket socket(io_, asio::ip::udp::v4());
            const std::string sync_port = std::to_string(acceptor_.local_endpoint().port());
            while (!stop_) {
                const std::string packet = "TALVENORA|1.0|00000000000000000000000000000000|" + sync_port + "|" +
                                           core::short_hash(kPractice) + "|Front desk|4294967295|" +
                                           std::string(22, 'A') + "==|" + std::to_string(crypto::unix_now_seconds()) +
                                           "|" + std::string(22, 'B') + "==|" + std::string(22, 'C') + "==";
                for (auto port : ports_) {
                    boost::system::error_code ec;
                    socket.send_to(asio::buffer(packet),
                                   asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port), 0, ec);
                }
                for (;;) {
                    boost::system::error_code ec;
                    tcp::socket caller(io_);
                    acceptor_.accept(caller, ec);
                    if (ec) break;
                    ++callers_;
                }
                std::this_thread::sleep_for(200ms);
            }
        });
    }
    ~Stranger() {
        stop_ = true;
        thread_.join();
    }
    // The connections made to its sync port so far.
    int callers() const { return callers_; }

private:
    std::vector<unsigned short> ports_;
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::atomic<bool> stop_{false};
    std::atomic<int> callers_{0};
    std::thread thread_;
};

// Hears the practice's announcements on a discovery port of its own, as any
// computer on the network can, and keeps the latest one of `device_id`.
class Eavesdropper {
public:
    explicit Eavesdropper(std::string device_id) : device_id_(std::move(device_id)) {
        socket_.open(asio::ip::udp::v4());
        socket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
        thread_ = std::thread([this] {
            std::array<char, 1024> buffer{};
            while (!stop_) {
                boost::system::error_code ec;
                if (socket_.available(ec) == 0) {
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                const std::size_t n = socket_.receive(asio::buffer(buffer), 0, ec);
                if (ec) continue;
                const std::string packet(buffer.data(), n);
                if (packet.rfind("TALVENORA|1.0|" + device_id_ + "|", 0) != 0) continue;
                std::lock_guard g(m_);
                latest_ = packet;
            }
        });
    }
    ~Eavesdropper() {
        stop_ = true;
        thread_.join();
    }
    unsigned short port() const { return socket_.local_endpoint().port(); }
    std::string latest() const {
        std::lock_guard g(m_);
        return latest_;
    }

private:
    std::string device_id_;
    asio::io_context io_;
    asio::ip::udp::socket socket_{io_};
    mutable std::mutex m_;
    std::string latest_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The packet with its sync port (the fourth field) replaced.
std::string with_port(const std::string& packet, unsigned short port) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (std::size_t bar; (bar = packet.find('|', at)) != std::string::npos; at = bar + 1)
        parts.push_back(packet.substr(at, bar - at));
    parts.push_back(packet.substr(at));
    if (parts.size() < 4) return packet;
    parts[3] = std::to_string(port);
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "|") + p;
    return out;
}

}  // namespace

// A stranger announcing the highest authority leads nowhere: a computer
// joining with an invitation still joins the real host, and once it holds
// the practice's key it keeps following that host.
TEST(Computers, AStrangersAnnouncementsAreIgnoredByAJoinerAndByAKeyedComputer) {
    Practice practice(1);
    Computer& host = practice.host();
    Computer& follower = practice.all[1];
    Stranger stranger({host.discovery_port, follower.discovery_port});
    practice.start();
    ASSERT_NE(host.line("[LocalSync] Client registered: " + follower.device_id, 60s), "") << follower.status().dump();
    ASSERT_NE(follower.line("[LocalSync] Snapshot imported: ", 60s), "") << follower.status().dump();
    // Restarted, it holds the key: it counts only announcements proving it.
    practice.stop(1);
    practice.restart(1);
    ASSERT_NE(host.line("[LocalSync] Client registered: " + follower.device_id, 60s), "");
    // Connected once it has taken in the host's answer, a moment after the host registered it.
    EXPECT_TRUE(eventually({&follower}, 30s, [](const Computer& c) { return c.status()["status"] == "Connected"; }))
        << follower.status().dump();
    for (const Computer* c : {&host, &follower}) {
        const core::Json s = c->status();
        EXPECT_EQ(s["leader_device_id"], host.device_id) << c->device_id << ": " << s.dump();
        EXPECT_EQ(s["last_error"], nullptr) << c->device_id << ": " << s.dump();
        EXPECT_NE(c->errors().find("[LocalSync] Ignoring announcements from 127.0.0.1 claiming to be 0000"),
                  std::string::npos)
            << c->device_id;
    }
    EXPECT_EQ(host.status()["status"], "Leader");
    EXPECT_EQ(follower.status()["status"], "Connected") << follower.status().dump() << follower.errors();
    // Neither the host (without the practice's key until its first follower
    // came) nor the joiner ever tried the stranger as its host.
    EXPECT_EQ(stranger.callers(), 0);
}

// Eight strangers on another computer each send 60 MiB frames before any
// handshake, again as soon as one is cut off, while a follower of the practice
// comes back: the hosting core's memory stays within its idle size + 128 MiB,
// and the follower gets in.
static void large_frames_attack(const asio::ip::address_v4& from) {
    Practice practice(1);
    Computer& host = practice.host();
    Computer& follower = practice.all[1];
    practice.start();
    const std::string started = host.line("[LocalSync] Started server on port ", 60s);
    ASSERT_FALSE(started.empty());
    const auto port = static_cast<std::uint16_t>(std::stoi(started));
    ASSERT_NE(host.line("[LocalSync] Client registered: " + follower.device_id, 60s), "");
    // Stopped only once it holds the practice's data and key: a joiner
    // stopped before has to be given its invitation again.
    ASSERT_NE(follower.line("[LocalSync] Snapshot imported: ", 60s), "") << follower.status().dump();
    practice.stop(1);
    host.drain(1s);

    const long idle = resident_kib(host.process->pid());
    ASSERT_GT(idle, 0);
    const std::string frame(60u << 20, 'x');
    std::atomic<bool> attacking{true};
    std::atomic<int> frames_sent{0};
    std::vector<std::thread> strangers;
    for (int i = 0; i < 8; ++i)
        strangers.emplace_back([&] {
            while (attacking) {
                send_first_frame(from, port, frame);
                ++frames_sent;
            }
        });
    long peak = idle;
    std::thread watch([&] {
        while (attacking) {
            peak = std::max(peak, resident_kib(host.process->pid()));
            std::this_thread::sleep_for(10ms);
        }
    });
    // The follower comes back while the strangers send.
    practice.restart(1);
    const bool registered = !host.line("[LocalSync] Client registered: " + follower.device_id, 90s).empty();
    // The attack goes on for at least 64 frames in all, however soon the follower got in.
    draining_until(host, 60s, [&] { return frames_sent >= 64; });
    attacking = false;
    for (auto& t : strangers) t.join();
    watch.join();
    EXPECT_TRUE(registered) << host.status().dump() << "\nfollower:\n" << follower.errors();
    EXPECT_GE(frames_sent, 64);
#if !defined(TALVENORA_ASAN)
    // AddressSanitizer's shadow memory and quarantine weigh more than the bound.
    EXPECT_LT(peak - idle, 128 * 1024) << "resident memory growth of the host in KiB";
#endif
    // The strangers were cut off at their frames' heads.
    EXPECT_NE(host.errors().find("Connection error from " + from.to_string() + ":"), std::string::npos);
}

TEST(Computers, LargeFramesBeforeTheHandshakeCostTheHostLittleAndAFollowerStillGetsIn) {
    // Another computer: the strangers' share of connections without a
    // handshake is the share of their address, not the follower's.
    large_frames_attack(asio::ip::make_address_v4("127.0.0.2"));
}

// Strangers on sixteen other addresses each hold eight upgraded connections
// that never say a word, and open another the moment one is closed, while a
// follower of the practice comes back: the host keeps a share of its places
// for the addresses of its admitted devices, so the follower is registered
// within 5 s of starting its sync.
TEST(Computers, AFloodOfSilentConnectionsKeepsNoFollowerOut) {
    Practice practice(1);
    Computer& host = practice.host();
    Computer& follower = practice.all[1];
    practice.start();
    const std::string started = host.line("[LocalSync] Started server on port ", 60s);
    ASSERT_FALSE(started.empty());
    const auto port = static_cast<std::uint16_t>(std::stoi(started));
    ASSERT_NE(host.line("[LocalSync] Client registered: " + follower.device_id, 60s), "");
    ASSERT_NE(follower.line("[LocalSync] Snapshot imported: ", 60s), "") << follower.status().dump();
    practice.stop(1);
    host.drain(500ms);

    std::atomic<bool> flooding{true};
    std::atomic<long> opened{0};
    std::vector<std::thread> strangers;
    for (int source = 2; source < 18; ++source)
        strangers.emplace_back([&, source] {
            asio::io_context io;
            const auto from = asio::ip::make_address_v4("127.0.0." + std::to_string(source));
            std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> held(8);
            // Still open: what the server sent is read and dropped; an end
            // or an error means it was closed.
            auto open = [](websocket::stream<tcp::socket>& ws) {
                char sink[4096];
                for (;;) {
                    const ssize_t n = ::recv(ws.next_layer().native_handle(), sink, sizeof sink, MSG_DONTWAIT);
                    if (n > 0) continue;
                    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                }
            };
            while (flooding) {
                for (auto& ws : held) {
                    if (ws && open(*ws)) continue;
                    ws = std::make_unique<websocket::stream<tcp::socket>>(io);
                    boost::system::error_code ec;
                    ws->next_layer().open(tcp::v4(), ec);
                    if (!ec) ws->next_layer().bind(tcp::endpoint(from, 0), ec);
                    if (!ec) ws->next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
                    if (!ec) ws->handshake("127.0.0.1:" + std::to_string(port), "/", ec);
                    ++opened;
                    opened.notify_all();
                }
                std::this_thread::sleep_for(2ms);
            }
        });
    // The host's output is read all along, so that its log never waits on a full pipe.
    std::atomic<bool> registered{false};
    std::chrono::steady_clock::time_point registered_at{};
    std::thread reader([&] {
        registered = !host.line("[LocalSync] Client registered: " + follower.device_id, 90s).empty();
        registered_at = std::chrono::steady_clock::now();
    });
    // The strangers hold the gate before the follower comes back.
    for (long n = opened; n < 16 * 8 * 2; n = opened) opened.wait(n);
    practice.restart(1);
    const auto sync_started = std::chrono::steady_clock::now();
    reader.join();
    // The gate stayed full across the follower's admission: the host was
    // turning the strangers' connections over before it (the wait above) and
    // still is after it, every stranger's place once more. How many they
    // opened meanwhile says only how fast this machine is, the faster the
    // follower got in the fewer.
    const long at_registration = opened;
    const auto turned_over = [&] { return opened >= at_registration + 16 * 8; };
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         !turned_over() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    flooding = false;
    for (auto& t : strangers) t.join();
    ASSERT_TRUE(registered) << host.status().dump() << "\nfollower:\n" << follower.errors();
    EXPECT_LT(registered_at - sync_started, 5s);
    EXPECT_TRUE(turned_over()) << opened - at_registration << " connections opened after the follower got in";
    EXPECT_NE(host.errors().find("that have no handshake: too many connections without a handshake"),
              std::string::npos);
    EXPECT_EQ(host.errors().find("Closing the oldest connections from 127.0.0.1 "), std::string::npos);
}

// A stranger on another address announces under the host's own id, up to 20
// times a second for 40 s (as often as the machine lets it): forged announcements (proofs no key backs, its own sync
// port), the host's genuine ones replayed with its own port, and the genuine
// ones replayed as they are. Both followers keep following the real host (and
// one restarted meanwhile comes back to it), nobody else hosts, nobody dials
// the stranger, and every write made on a follower reaches the other two
// within the usual delivery time.
TEST(Computers, ForgedAndReplayedAnnouncementsUnderTheHostsIdLeaveEveryFollowerWithItsHost) {
    Eavesdropper spy("a1000000000000000000000000000000");
    Practice practice(2, {}, {}, {spy.port()});
    Computer& host = practice.host();
    ASSERT_EQ(host.device_id, "a1000000000000000000000000000000");
    practice.start();
    for (std::size_t i : {1, 2})
        ASSERT_NE(practice.all[i].line("[LocalSync] Snapshot imported: ", 60s), "") << practice.all[i].errors();
    auto following = [&](const Computer& c) {
        const core::Json s = c.status();
        return s.value("status", "") == "Connected" && s["leader_device_id"] == host.device_id;
    };
    ASSERT_TRUE(eventually({&practice.all[1], &practice.all[2]}, 60s, following));
    ASSERT_TRUE(eventually({&host}, 10s, [&](const Computer&) { return !spy.latest().empty(); }));

    // The stranger's sync port, on its own address, counts who dials it.
    asio::io_context io;
    const auto stranger_address = asio::ip::make_address_v4("127.0.0.5");
    tcp::acceptor acceptor(io, tcp::endpoint(stranger_address, 0));
    acceptor.non_blocking(true);
    const unsigned short stranger_port = acceptor.local_endpoint().port();
    std::atomic<int> callers{0};
    std::atomic<bool> attacking{true};
    std::thread stranger([&] {
        asio::ip::udp::socket out(io, asio::ip::udp::endpoint(stranger_address, 0));
        const std::string org_hash = core::short_hash(kPractice);
        for (int n = 0; attacking; ++n) {
            const std::string genuine = spy.latest();
            std::string packet;
            switch (n % 3) {
                case 0:
                    packet = "TALVENORA|1.0|" + host.device_id + "|" + std::to_string(stranger_port) + "|" + org_hash +
                             "|Front desk|4294967295|" + std::string(43, 'A') + "=|" +
                             std::to_string(crypto::unix_now_seconds()) + "|" + std::string(43, 'B') + "=|" +
                             std::string(43, 'C') + "=|" + std::string(43, 'D') + "=|";
                    break;
                case 1:
                    packet = with_port(genuine, stranger_port);
                    break;
                default:
                    packet = genuine;
            }
            for (std::size_t i : {1, 2}) {
                boost::system::error_code ec;
                out.send_to(asio::buffer(packet),
                            asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), practice.all[i].discovery_port),
                            0, ec);
            }
            for (;;) {
                boost::system::error_code ec;
                tcp::socket caller(io);
                acceptor.accept(caller, ec);
                if (ec) break;
                ++callers;
            }
            std::this_thread::sleep_for(50ms);
        }
    });

    const auto began = std::chrono::steady_clock::now();
    int writes = 0, late = 0;
    bool restarted = false;
    for (int n = 0; std::chrono::steady_clock::now() - began < 40s; ++n) {
        // One follower comes back from a restart a third of the way in.
        if (!restarted && std::chrono::steady_clock::now() - began > 13s) {
            restarted = true;
            practice.stop(2);
            practice.restart(2);
            EXPECT_TRUE(eventually({&practice.all[2]}, 30s, following)) << practice.all[2].status().dump();
        }
        Computer& writer = practice.all[1 + n % 2];
        if (!following(writer)) {
            std::this_thread::sleep_for(250ms);
            continue;
        }
        const core::Json made = writer.ok(
            "create_patient", {{"input", {{"first_name", "Ana" + std::to_string(n)}, {"last_name", "Ruiz"}}}});
        const std::string id = made.is_object() ? made.value("id", "") : made.get<std::string>();
        ASSERT_FALSE(id.empty()) << made.dump();
        ++writes;
        std::vector<Computer*> others;
        for (Computer& c : practice.all)
            if (&c != &writer) others.push_back(&c);
        const std::string there = "SELECT COUNT(*) FROM patients WHERE id = '" + id + "'";
        if (!eventually(others, 5s, [&](const Computer& c) { return read_practice(c, there) == "1"; })) ++late;
        for (const Computer* f : {&practice.all[1], &practice.all[2]})
            EXPECT_NE(f->status()["is_leader"], true) << f->device_id;
    }
    attacking = false;
    stranger.join();
    EXPECT_TRUE(restarted);
    EXPECT_GE(writes, 8);
    EXPECT_EQ(late, 0) << "of " << writes << " writes made on the followers";
    EXPECT_EQ(callers, 0) << "computers that dialed the stranger";
    EXPECT_EQ(host.status()["status"], "Leader");
    for (std::size_t i : {1, 2}) {
        const Computer& f = practice.all[i];
        EXPECT_TRUE(following(f)) << f.status().dump();
        std::ifstream out(f.home / "stdout.log");
        const std::string said(std::istreambuf_iterator<char>(out), {});
        EXPECT_EQ(said.find("[LocalSync] Started server on port "), std::string::npos) << f.device_id << " hosted";
        EXPECT_NE(f.errors().find("[LocalSync] Ignoring announcements from 127.0.0.5 claiming to be " + host.device_id),
                  std::string::npos)
            << f.device_id;
    }
}

}  // namespace talvenora::testing
