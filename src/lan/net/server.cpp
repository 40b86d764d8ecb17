#include "lan/net/server.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "crypto/state.hpp"
#include "db/pool.hpp"
#include "db/sync_pool.hpp"
#include "lan/net/admission.hpp"
#include "lan/net/channel_key.hpp"
#include "lan/net/coordinator.hpp"
#include "lan/net/data_port.hpp"
#include "lan/net/discovery.hpp"
#include "lan/net/host_proofs.hpp"
#include "lan/net/log.hpp"
#include "lan/net/server_chat.hpp"
#include "lan/net/server_frames.hpp"
#include "runtime/lane.hpp"
#include "runtime/runtime.hpp"

namespace talvenora::lan {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using RelayedFrame = ServerState::RelayedFrame;

namespace {

constexpr std::size_t kLargestMessage = std::size_t{64} * 1024 * 1024;
// Before its handshake a connection may send one frame no larger than this:
// the largest real handshake is a few kilobytes. The 64 MiB above is for
// admitted devices only.
constexpr std::size_t kLargestHandshake = std::size_t{64} * 1024;
// The upgrade request's head: a real one is a few hundred bytes.
constexpr std::uint32_t kLargestUpgradeHead = 8u * 1024;
// A source whose connections are closed at accept is logged once a minute.
constexpr auto kRefusalLogInterval = std::chrono::minutes(1);
constexpr std::size_t kWriteBuffer = std::size_t{128} * 1024;
constexpr std::string_view kStaleKeyText = "Client frame is encrypted with a stale org channel key";

std::string server_optional_text(const std::optional<std::string>& v) {
    return v ? "Some(\"" + *v + "\")" : std::string("None");
}

// Control characters (below 32 and 127..159) removed, "|" turned into "_".
std::optional<std::string> clean_display_name(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    std::string out;
    const std::string& s = *name;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 32 || c == 127) {
            ++i;
            continue;
        }
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            i += 2;
            continue;
        }
        out.push_back(c == '|' ? '_' : s[i]);
        ++i;
    }
    return out;
}

std::string message_text(const core::Json& message) {
    return core::dump_compact(message);
}

// The sealing rule every delivery path shares: with the organization channel
// key every frame is sealed; without it entity data may not go out and any
// other frame goes as it is.
enum class Refusal { None, NoKey, SealFailed };
struct WireFrame {
    std::string text;
    Refusal refusal = Refusal::None;
    std::string error;  // the sealing failure
};

WireFrame seal_for_wire(const wire::SyncMessage& message, const std::string& org_hash) {
    auto key = load_org_channel_key(org_hash);
    if (!key.found()) {
        if (wire::is_entity_data_frame(message)) return {{}, Refusal::NoKey, {}};
        return {wire::sync_message_to_json(message), Refusal::None, {}};
    }
    WireFrame out;
    try {
        out.text = wire::sync_message_to_json(seal_frame(key.key, org_hash, message));
    } catch (const std::exception& e) {
        out.refusal = Refusal::SealFailed;
        out.error = e.what();
    }
    return out;
}

// The budget of connections that have not completed their handshake. Each
// holds a slot from acceptance until its device is admitted or it ends. The
// gate never turns a newcomer away: when a budget is spent the oldest waiting
// connection that shares it is closed instead, so that nobody can hold the
// gate by opening silent connections and keeping them open. A share of the
// slots is kept for the addresses of devices admitted before, which strangers
// (from any number of other addresses) cannot take.
class HandshakeGate : public std::enable_shared_from_this<HandshakeGate> {
public:
    HandshakeGate(std::size_t max_total, std::size_t max_per_source, std::size_t reserved)
        : max_total_(std::max<std::size_t>(1, max_total)),
          max_per_source_(std::max<std::size_t>(1, max_per_source)),
          reserved_(std::min(reserved, max_total_ - 1)) {}

    class Slot {
    public:
        Slot(std::shared_ptr<HandshakeGate> gate, std::uint64_t id) : gate_(std::move(gate)), id_(id) {}
        ~Slot() { gate_->release(id_); }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        // How the connection is closed when its slot goes to a newer one; run
        // at once when that happened already.
        void on_evict(std::function<void()> close) { gate_->set_evict(id_, std::move(close)); }

    private:
        std::shared_ptr<HandshakeGate> gate_;
        std::uint64_t id_;
    };

    // A slot for a connection from `source`, made by closing the oldest
    // waiting connection of the spent budget when there is none to spare.
    std::unique_ptr<Slot> admit(const std::string& source) {
        std::function<void()> close_victim;
        std::optional<std::string> log_line;
        std::uint64_t id = 0;
        {
            std::lock_guard g(mutex_);
            const bool known = known_.contains(source);
            auto oldest = [&](auto&& pick) { return std::find_if(waiting_.begin(), waiting_.end(), pick); };
            auto victim = waiting_.end();
            const auto from_source =
                std::count_if(waiting_.begin(), waiting_.end(), [&](const Entry& e) { return e.source == source; });
            const auto unknown =
                std::count_if(waiting_.begin(), waiting_.end(), [](const Entry& e) { return !e.known; });
            if (static_cast<std::size_t>(from_source) >= max_per_source_)
                victim = oldest([&](const Entry& e) { return e.source == source; });
            else if (!known && static_cast<std::size_t>(unknown) >= max_total_ - reserved_)
                victim = oldest([](const Entry& e) { return !e.known; });
            else if (waiting_.size() >= max_total_)
                victim = waiting_.begin();
            if (victim != waiting_.end()) {
                close_victim = std::move(victim->close);
                evicted_.push_back(std::move(*victim));
                waiting_.erase(victim);
                if (evicted_.size() > kEvictedKept) evicted_.pop_front();
                const auto now = std::chrono::steady_clock::now();
                const std::string& whose = evicted_.back().source;
                std::erase_if(logged_, [&](const auto& e) { return now - e.second >= kRefusalLogInterval; });
                if (logged_.emplace(whose, now).second)
                    log_line = "[LocalSync] Closing the oldest connections from " + whose +
                               " that have no handshake: too many connections without a handshake";
            }
            id = ++next_id_;
            waiting_.push_back(Entry{id, source, known, {}});
        }
        if (log_line) log_err(*log_line);
        if (close_victim) close_victim();
        return std::make_unique<Slot>(shared_from_this(), id);
    }

    // `source` is the address of an admitted device: its later connections
    // wait in the reserved share.
    void note_admitted(const std::string& source) {
        std::lock_guard g(mutex_);
        const auto now = std::chrono::steady_clock::now();
        known_[source] = now;
        if (known_.size() > kKnownKept)
            known_.erase(std::min_element(known_.begin(), known_.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; }));
    }

private:
    struct Entry {
        std::uint64_t id;
        std::string source;
        bool known;
        std::function<void()> close;
    };
    // Evicted entries are kept a while so that a close set after the eviction still runs.
    static constexpr std::size_t kEvictedKept = 256;
    static constexpr std::size_t kKnownKept = 256;

    void set_evict(std::uint64_t id, std::function<void()> close) {
        {
            std::lock_guard g(mutex_);
            for (auto& e : waiting_)
                if (e.id == id) {
                    e.close = std::move(close);
                    return;
                }
            if (std::none_of(evicted_.begin(), evicted_.end(), [&](const Entry& e) { return e.id == id; })) return;
        }
        close();
    }
    void release(std::uint64_t id) {
        std::lock_guard g(mutex_);
        std::erase_if(waiting_, [&](const Entry& e) { return e.id == id; });
        std::erase_if(evicted_, [&](const Entry& e) { return e.id == id; });
    }

    const std::size_t max_total_, max_per_source_, reserved_;
    std::mutex mutex_;  // guards everything below
    std::uint64_t next_id_ = 0;
    std::list<Entry> waiting_;  // oldest first
    std::deque<Entry> evicted_;
    std::map<std::string, std::chrono::steady_clock::time_point> known_;
    std::map<std::string, std::chrono::steady_clock::time_point> logged_;
};

}  // namespace

struct LanServer::Impl : std::enable_shared_from_this<LanServer::Impl> {
    explicit Impl(ServerConfig c) : config(std::move(c)) {}
    ServerConfig config;
    // Sockets and timers are on the runtime's io_context. The accept loop and
    // the roster's timer each run on a strand of their own, which `stop`
    // posts to; each connection has a strand of its own.
    tcp::acceptor acceptor{asio::make_strand(config.runtime->io())};
    // After a failed accept (say, no descriptor to spare) the loop pauses on
    // this timer, on the acceptor's strand, instead of retrying at once.
    asio::steady_timer accept_timer{acceptor.get_executor()};
    asio::steady_timer roster_timer{asio::make_strand(config.runtime->io())};
    std::atomic<bool> stopped{false};
    // Guards `closers`, one per connection still alive.
    std::mutex connections_mutex;
    // How `stop` ends each connection still alive (the list forgets the ended ones).
    struct Closer {
        std::weak_ptr<void> alive;
        std::function<void()> close;
        // Sends what the connection's queues hold, then calls `done` (at once
        // for a connection with nothing to send or not yet admitted).
        std::function<void(std::function<void()> done)> drain;
    };
    std::vector<Closer> closers;
    std::shared_ptr<HandshakeGate> handshake_gate;  // set from the configuration at start

    // What of this server is still pending on the shared io_context and the
    // worker pool: every live connection, and each handler or job of the
    // acceptor and the roster. `stop` waits for it to reach 0, since it
    // cannot stop a context that others run on.
    std::mutex active_mutex;  // guards active
    std::condition_variable active_cv;
    std::size_t active = 0;
    void add_active() {
        std::lock_guard g(active_mutex);
        ++active;
    }
    void remove_active() {
        std::lock_guard g(active_mutex);
        if (--active == 0) active_cv.notify_all();
    }
};

namespace {

// Counts one pending handler, job or live connection of the server while it exists.
class ActiveMark {
public:
    explicit ActiveMark(std::shared_ptr<LanServer::Impl> server) : server_(std::move(server)) { server_->add_active(); }
    ~ActiveMark() { server_->remove_active(); }
    ActiveMark(const ActiveMark&) = delete;
    ActiveMark& operator=(const ActiveMark&) = delete;
    LanServer::Impl& server() const { return *server_; }

private:
    std::shared_ptr<LanServer::Impl> server_;
};

std::shared_ptr<ActiveMark> mark(LanServer::Impl& impl) {
    return std::make_shared<ActiveMark>(impl.shared_from_this());
}

}  // namespace

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<LanServer::Impl> server, tcp::socket socket, std::unique_ptr<HandshakeGate::Slot> slot)
        : mark_(server),
          config_(server->config),
          strand_(socket.get_executor()),
          lane_(*server->config.runtime, "lan-connection"),
          ws_(std::move(socket)),
          gate_(server->handshake_gate),
          unadmitted_(std::move(slot)) {
        beast::error_code ec;
        auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
        source_ = ec ? std::string("unknown") : ep.address().to_string();
        peer_ = ec ? std::string("unknown") : source_ + ":" + std::to_string(ep.port());
    }

    // From any thread (the server is stopping): what this connection's
    // queues hold now (directed frames and relayed ones) joins its outbox,
    // and `done` runs once the outbox is written, or the connection ended.
    void drain(std::function<void()> done) {
        asio::post(strand_, [self = shared_from_this(), done = std::move(done)]() mutable {
            if (self->ended_ || !self->close_signal_) return done();
            if (self->queue_rx_)
                while (auto text = self->queue_rx_->recv_for(std::chrono::milliseconds(0)))
                    self->enqueue(std::move(*text), nullptr, "[LocalSync] directed send to ");
            if (self->relay_rx_)
                while (auto relayed = self->relay_rx_->try_recv())
                    self->enqueue(std::move(relayed->text), written_then({}, std::move(relayed->receipt)),
                                  "[LocalSync] Failed to send broadcast to ");
            self->drained_ = std::move(done);
            if (!self->writing_) self->write_next();
        });
    }

    // Ends the connection from any thread (the server is stopping).
    void shutdown() {
        asio::post(strand_, [self = shared_from_this()] {
            self->server_stopping_ = true;
            if (self->close_signal_) return self->end("", true);
            self->ended_ = true;
            self->reconnect_rx_.reset();
            self->close_socket();
        });
    }

    // Begins the upgrade on the connection's strand, unless it was already told to end.
    // A connection whose handshake has not arrived within `unproven_limit` of
    // its acceptance, or whose slot a newer connection took, is closed.
    void start() {
        std::weak_ptr<Connection> weak = shared_from_this();
        unadmitted_->on_evict([weak] {
            if (auto self = weak.lock())
                asio::post(self->strand_, [self] {
                    if (!self->ended_ && self->unadmitted_)
                        self->fail("Closed to make room for a newer connection without a handshake");
                });
        });
        asio::dispatch(strand_, [self = shared_from_this()] {
            if (self->ended_) return;
            self->proof_timer_.expires_after(self->config_.unproven_limit);
            self->arm_proof_timer();
            self->accept_upgrade();
        });
    }

private:
    void arm_proof_timer() {
        proof_timer_.async_wait([weak = std::weak_ptr<Connection>(shared_from_this())](const beast::error_code& ec) {
            auto me = weak.lock();
            if (ec || !me || me->ended_ || !me->unadmitted_) return;
            me->fail("No handshake within " + me->seconds(me->config_.unproven_limit));
        });
    }

    void accept_upgrade() {
        ws_.read_message_max(kLargestHandshake);
        ws_.write_buffer_bytes(kWriteBuffer);
        ws_.auto_fragment(false);
        beast::get_lowest_layer(ws_).expires_after(config_.upgrade_limit);
        // The request is read first for the session key its target names,
        // which this computer's proofs in the challenge cover.
        upgrade_request_.emplace();
        upgrade_request_->header_limit(kLargestUpgradeHead);
        http::async_read(beast::get_lowest_layer(ws_), read_buffer_, *upgrade_request_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (self->ended_ || self->failed_) return;
                             if (ec) return self->on_upgraded(ec);
                             self->session_ = read_session_target(self->upgrade_request_->get().target());
                             self->ws_.async_accept(self->upgrade_request_->get(),
                                                    [self](beast::error_code ec2) { self->on_upgraded(ec2); });
                         });
    }

    struct Outgoing {
        std::string text;
        std::function<void()> after;
    };

    std::string seconds(std::chrono::milliseconds limit) const {
        return std::to_string((limit.count() + 999) / 1000) + "s";
    }

    void fail(const std::string& error) {
        // Once: an operation still pending when the connection was closed
        // answers with an error of its own.
        if (std::exchange(failed_, true)) return;
        log_err("[LocalSync] Connection error from " + peer_ + ": " + error);
        close_socket();
        sodium_wipe();
    }
    void sodium_wipe() { keys_.secret = crypto::Key32{}; }
    void close_socket() {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).close();
    }

    // Every step below starts with `ended_`: a connection the server told to
    // end goes no further, whatever its last operation answered.
    void on_upgraded(beast::error_code ec) {
        if (ended_ || failed_) return;
        if (ec == beast::error::timeout)
            return fail("WebSocket handshake timed out after " + seconds(config_.upgrade_limit));
        if (ec) return fail("WebSocket handshake failed: " + ec.message());
        beast::get_lowest_layer(ws_).expires_never();
        log_out("[LocalSync] New connection from " + peer_);
        {
            auto s = config_.state->read();
            reconnect_rx_.emplace(s->reconnect->subscribe());
        }
        upgrade_request_.reset();
        read_buffer_.consume(read_buffer_.size());
        challenge_ = core::base64_encode(core::random_bytes(32));
        keys_ = make_admission_key_pair();
        wire::HandshakeChallengePayload challenge{challenge_, core::base64_encode(keys_.public_key.data(), 32)};
        // The proofs read the keyring and the database: on the worker pool.
        // The time until they are done (a wait for a free worker included)
        // is this computer's own.
        lane_.post([self = shared_from_this(), challenge = std::move(challenge),
                    began = std::chrono::steady_clock::now()]() mutable {
            self->prove_in_challenge(challenge);
            const auto spent = std::chrono::steady_clock::now() - began;
            asio::post(self->strand_, [self, challenge = std::move(challenge), spent] {
                if (self->ended_ || self->failed_) return;
                // The time the proofs took is this computer's own, so the
                // connection's deadline for its handshake moves on by as much.
                if (self->unadmitted_ && spent > std::chrono::milliseconds(50)) {
                    self->proof_timer_.expires_at(self->proof_timer_.expiry() + spent);
                    self->arm_proof_timer();
                }
                self->send_now(wire::sync_message_to_json(challenge), [self](beast::error_code ec) {
                    if (self->ended_) return;
                    if (ec) return self->fail("Failed to send handshake challenge: " + ec.message());
                    self->await_handshake();
                });
            });
        });
    }

    // On the lane: the challenge's proofs over the session key the
    // connecting computer named; none for one that named none (an older
    // computer, which checks nothing here). Reads only what the strand set
    // before posting it.
    void prove_in_challenge(wire::HandshakeChallengePayload& challenge) const {
        if (session_.session_key_b64.empty()) return;
        challenge.host_device_id = config_.own_device_id;
        const std::string transcript = challenge_transcript(session_.session_key_b64, challenge);
        std::vector<crypto::Key32> channel_keys;
        for (const std::string& account : {config_.org_hash, previous_key_account(config_.org_hash)}) {
            auto key = load_org_channel_key(account);
            if (key.found()) channel_keys.push_back(key.key);
        }
        std::vector<crypto::Key32> invitation_keys;
        if (session_.joining) {
            std::shared_ptr<db::Pool> pool = config_.state->read()->pool;
            if (pool) invitation_keys = challenge_invitation_keys(*pool, config_.org_hash);
        }
        if (!channel_keys.empty() || !invitation_keys.empty())
            challenge.host_proofs_b64 = challenge_proofs(channel_keys, invitation_keys, transcript);
        if (config_.device_secret) {
            if (auto secret = config_.device_secret())
                challenge.host_device_proof_b64 = leader_device_proof(*secret, session_.session_key_b64, transcript);
        }
    }

    // One write outside the loop (challenge, refusals, ack).
    void send_now(std::string text, std::function<void(beast::error_code)> done) {
        auto buffer = std::make_shared<std::string>(std::move(text));
        ws_.text(true);
        ws_.async_write(asio::buffer(*buffer),
                        [buffer, done = std::move(done)](beast::error_code ec, std::size_t) { done(ec); });
    }

    void await_handshake() {
        // The websocket answers pings by itself; before the handshake one is
        // a wrong first message, so the wait is cut short.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::ping || non_text_first_) return;
            non_text_first_ = true;
            close_socket();
        });
        beast::get_lowest_layer(ws_).expires_after(config_.handshake_limit);
        ws_.async_read(read_buffer_,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_handshake(ec); });
    }

    void on_handshake(beast::error_code ec) {
        if (ended_ || failed_) return;
        // From here the time is this computer's own (checking the proofs,
        // sending the answer), not the peer's, and its place at the gate is
        // free: a flood of newcomers cannot close a connection being admitted.
        proof_timer_.cancel();
        unadmitted_.reset();
        beast::get_lowest_layer(ws_).expires_never();
        ws_.control_callback();
        if (non_text_first_) return fail("Expected text message");
        if (ec == beast::error::timeout)
            return fail("WebSocket handshake frame timed out after " + seconds(config_.handshake_limit));
        if (ec) return fail("Connection closed before handshake");
        if (!ws_.got_text()) return fail("Expected text message");
        std::string text = beast::buffers_to_string(read_buffer_.data());
        read_buffer_.consume(read_buffer_.size());
        std::optional<wire::HandshakePayload> handshake;
        try {
            auto message = wire::parse_sync_message(text);
            if (auto* h = std::get_if<wire::HandshakePayload>(&message)) handshake = std::move(*h);
        } catch (const std::exception&) {
            // Not a handshake: refused just below.
        }
        if (!handshake)
            return refuse(wire::sync_error_message("INVALID_HANDSHAKE", "Expected handshake message"),
                          "Invalid handshake");
        if (handshake->org_hash != config_.org_hash)
            return refuse(wire::sync_error_message("ORG_MISMATCH", "Organization mismatch"), "Organization mismatch");
        // Admission and the ack read the database and the keyring: on the
        // worker pool, with copies of what they need; the strand takes the
        // outcome.
        lane_.post([self = shared_from_this(), handshake = std::move(*handshake), challenge = challenge_,
                    keys = keys_]() mutable {
            std::optional<wire::SyncMessage> refusal;
            auto admission =
                admit_device(handshake, challenge, keys, self->config_.own_device_id, self->config_.org_hash,
                             *self->config_.state, [&](const wire::SyncMessage& m) { refusal = m; });
            keys = AdmissionKeyPair{};
            std::optional<std::string> ack;
            if (admission.admitted) ack = self->make_ack(handshake, challenge, admission);
            asio::post(self->strand_, [self, handshake = std::move(handshake), admission = std::move(admission),
                                       refusal = std::move(refusal), ack = std::move(ack)]() mutable {
                if (self->ended_ || self->failed_) return;
                self->handshake_ = std::move(handshake);
                self->admission_ = std::move(admission);
                if (!self->admission_.admitted) {
                    if (refusal) return self->refuse(*refusal, self->admission_.error);
                    return self->fail(self->admission_.error);
                }
                self->send_now(std::move(*ack), [self](beast::error_code ec) {
                    if (self->ended_) return;
                    if (ec) return self->fail("Failed to send handshake ack: " + ec.message());
                    self->register_device();
                });
            });
        });
    }

    void refuse(const wire::SyncMessage& frame, std::string error) {
        send_now(wire::sync_message_to_json(frame),
                 [self = shared_from_this(), error = std::move(error)](beast::error_code) { self->fail(error); });
    }

    // On the lane: the ack's text for an admitted device.
    std::string make_ack(const wire::HandshakePayload& handshake, const std::string& challenge,
                         const Admission& admission) const {
        bool encryption = false;
        try {
            require_org_channel_key(config_.org_hash);
            encryption = true;
        } catch (const std::exception&) {
            // No network key: the acknowledgement says the channel is not sealed.
        }
        wire::HandshakeAckPayload ack;
        ack.device_id = config_.own_device_id;
        ack.is_leader = true;
        ack.supports_encryption = encryption;
        ack.org_key_epoch = read_org_key_epoch(config_.org_hash);
        // Each change the follower names is answered once it is handled here.
        ack.acknowledges_changes = true;
        std::shared_ptr<db::Pool> pool;
        {
            auto s = config_.state->read();
            pool = s->pool;
            ack.peer_count = s->connections.size() + 1;
        }
        // The newest position of this log, so the follower can tell whether
        // its cursor lies past it; 0 when it cannot be read.
        ack.current_sync_version = 0;
        try {
            if (pool) ack.current_sync_version = data_port().current_change_position(*pool);
        } catch (const std::exception&) {
            // Stays 0, as said above.
        }
        if (admission.known_device && handshake.rekey_pubkey_b64) {
            if (auto pub = crypto::decode_public_key_b64(*handshake.rekey_pubkey_b64)) {
                auto key = load_org_channel_key(config_.org_hash);
                if (key.found()) {
                    try {
                        auto sealed = crypto::serialize_sealed_envelope(
                            crypto::seal_envelope(*pub, crypto::as_view(key.key.bytes)));
                        ack.sealed_org_key_b64 =
                            core::base64_encode(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size());
                    } catch (const std::exception& e) {
                        core::log_warn(
                            "[LocalSync] could not seal the network key for a device that asked to rekey: {}",
                            e.what());
                    }
                }
            }
        }
        prove_host(ack, handshake, challenge, admission);
        return wire::sync_message_to_json(ack);
    }

    // The ack's proofs that this computer belongs to the practice, each over
    // the handshake transcript and the ack's key fields.
    void prove_host(wire::HandshakeAckPayload& ack, const wire::HandshakePayload& handshake,
                    const std::string& challenge, const Admission& admission) const {
        const std::string bound = ack_transcript(handshake_transcript(handshake, challenge), ack);
        if (admission.invite_key) ack.invite_ack_proof_b64 = invite_ack_proof(*admission.invite_key, bound);
        auto current = load_org_channel_key(config_.org_hash);
        if (current.found()) {
            auto previous = load_org_channel_key(previous_key_account(config_.org_hash));
            ack.leader_key_proofs_b64 =
                leader_key_proofs(current.key, previous.found() ? std::optional(previous.key) : std::nullopt, bound);
        }
        if (config_.device_secret && handshake.rekey_pubkey_b64) {
            if (auto secret = config_.device_secret())
                ack.leader_device_proof_b64 = leader_device_proof(*secret, *handshake.rekey_pubkey_b64, bound);
        }
    }

    void register_device() {
        // Admitted: its frames may now be as large as any device's, and its
        // place among the connections without a handshake is free.
        ws_.read_message_max(kLargestMessage);
        unadmitted_.reset();
        proof_timer_.cancel();
        gate_->note_admitted(source_);
        device_id_ = handshake_.device_id;
        close_signal_ = std::make_shared<CloseSignal>();
        connection_id_ = next_connection_id();
        {
            auto s = config_.state->write();
            s->admission_refusals.erase(device_id_);
            s->admission_refusals.erase("claimed|" + device_id_);
            auto& handle = s->connection_handles[device_id_];
            if (handle.close_signal) {
                log_out("[LocalSync] " + device_id_ + " connected again; closing its older connection");
                handle.close_signal->fire();
            }
            handle = ConnectionHandle{close_signal_, connection_id_};
            ConnectedClient client;
            client.device_id = device_id_;
            client.connected_at = core::rfc3339_now();
            client.device_name = handshake_.device_name;
            client.user_id = admission_.verified_user_id;
            client.user_display_name = clean_display_name(handshake_.user_display_name);
            client.last_sync_version = handshake_.last_sync_version;
            client.supports_encryption = handshake_.supports_encryption;
            s->connections[device_id_] = std::move(client);
            s->admitted_devices.insert(device_id_);
        }
        if (config_.presence) {
            // A host back from a pause is followed still; the key is read
            // before the state is locked.
            const LoadedKey key = load_org_channel_key(config_.presence->read()->org_hash.value_or(""));
            auto presence = config_.presence->write();
            note_device_connected(*presence, device_id_, handshake_.device_name);
            note_follower_admitted(*presence, key, std::chrono::steady_clock::now());
        }
        log_out("[LocalSync] Client registered: " + device_id_ + " (" + server_optional_text(handshake_.device_name) +
                ")");
        if (auto& opened = link_opened_hook()) opened();
        {
            auto s = config_.state->read();
            relay_rx_.emplace(s->relay->subscribe());
        }
        auto [tx, rx] = runtime::bounded_queue<std::string>(kDirectedQueueCapacity);
        queue_rx_.emplace(std::move(rx));
        {
            auto s = config_.state->write();
            auto h = s->connection_handles.find(device_id_);
            auto c = s->connections.find(device_id_);
            if (h != s->connection_handles.end() && h->second.connection_id == connection_id_ &&
                c != s->connections.end()) {
                c->second.frame_queue = std::make_shared<runtime::QueueSender<std::string>>(std::move(tx));
                // Until the lane's job below starts its hand-over, frames
                // routed to the device wait behind its queued ones.
                note_chat_queue_delivery_due(*s, device_id_);
            }
        }
        // From here `host_` belongs to the lane: the strand fills it once,
        // before the lane's first job for it, and never touches it again.
        // What the frame handler writes to the device goes through the strand.
        host_.device_id = device_id_;
        host_.own_device_id = config_.own_device_id;
        host_.org_hash = config_.org_hash;
        host_.state = config_.state.get();
        host_.presence = config_.presence;
        host_.events = config_.events;
        host_.send = [weak = weak_from_this(), strand = strand_](std::string text) {
            asio::post(strand, [weak, text = std::move(text)]() mutable {
                if (auto self = weak.lock()) self->enqueue(std::move(text), nullptr);
            });
        };
        host_.rekey_pubkey_b64 = handshake_.rekey_pubkey_b64;
        host_.invitation_code = admission_.invitation_code;
        host_.invite_proof_b64 = handshake_.invite_proof_b64;
        lane_.post([self = shared_from_this(), known = admission_.known_device,
                    verified = admission_.verified_user_id.has_value()] {
            const ServerConfig& config = self->config_;
            // Every device, this one included (it has subscribed), learns who is connected.
            broadcast_peer_roster(config.own_device_id, config.org_hash, *config.state, config.presence);
            start_chat_queue_delivery(config.state, self->host_.device_id, config.org_hash);
            // A history request it made before, held since, goes on now that it is back.
            if (verified)
                answer_held_history_request_later(
                    config.state, ChatHost{*config.state, config.own_device_id, config.org_hash, nullptr},
                    self->host_.device_id);
            // A device this computer already knows is asked for what it wrote
            // while away, at once and whatever the once-a-minute limit says. A
            // device that joins on an invitation has nothing to give before
            // its snapshot.
            if (known)
                if (auto plan = next_sync_request_for(*config.state, self->host_.device_id, /*force=*/true))
                    request_peer_changes(self->host_, *plan);
        });
        run();
    }

    // ---- the loop ---------------------------------------------------------

    // The loop's waits on the close signal and the channels hold the
    // connection weakly: it lives through its socket operations and its
    // lane's jobs only, which the server's stop waits for.
    void run() {
        close_signal_->on_fire([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            asio::post(self->strand_, [self] {
                self->end("[LocalSync] closing an older connection of " + self->device_id_ + ": it connected again",
                          true);
            });
        });
        reconnect_rx_->async_recv(strand_, weak_from_this(), [](Connection& self, std::optional<runtime::Unit>) {
            self.end("[LocalSync] org key replaced; dropping " + self.device_id_ + " so it reconnects and rekeys",
                     true);
        });
        arm_read();
        arm_queue();
        arm_relay();
        arm_attachment_pass();
    }

    void arm_read() {
        if (ended_) return;
        lane_busy_ = false;
        keep_alive_timer_.cancel();
        ws_.async_read(read_buffer_,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ended_) return;
        if (ec == websocket::error::closed || ec == asio::error::eof)
            return end("[LocalSync] Client disconnected: " + device_id_, true);
        if (ec) return end("[LocalSync] Read error from " + device_id_ + ": " + ec.message(), false);
        if (!ws_.got_text()) {
            read_buffer_.consume(read_buffer_.size());
            return arm_read();
        }
        std::string text = beast::buffers_to_string(read_buffer_.data());
        read_buffer_.consume(read_buffer_.size());
        // The frame is handled on the lane (it applies changes, reads the
        // store); the device's next frame is read once it has been.
        keep_alive_while_busy();
        lane_.post([self = shared_from_this(), text = std::move(text)] {
            std::optional<std::string> error;
            bool pass_due = false, held = false;
            if (self->host_.send) {
                error = lan_server_handle_frame(self->host_, text);
                pass_due = std::exchange(self->host_.attachment_pass_due, false);
                held = self->host_.held_chunk.has_value();
            }
            asio::post(self->strand_, [self, error = std::move(error), pass_due, held] {
                if (self->ended_) return;
                if (error) {
                    log_err("[LocalSync] Error handling message from " + self->device_id_ + ": " + *error);
                    if (error->starts_with(kStaleKeyText))
                        return self->end("[LocalSync] dropping " + self->device_id_ +
                                             " so it reconnects and picks up the current key",
                                         true);
                }
                if (pass_due) self->attachment_pass_soon();
                if (held) return self->wait_for_relay();
                self->arm_read();
            });
        });
    }

    // From a frame's hand-over to the lane until the next read: a websocket
    // ping every `keep_alive`, one in flight at most.
    void keep_alive_while_busy() {
        lane_busy_ = true;
        if (config_.keep_alive.count() <= 0) return;
        keep_alive_timer_.expires_after(config_.keep_alive);
        keep_alive_timer_.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self || self->ended_ || !self->lane_busy_) return;
            if (!self->keep_alive_in_flight_) {
                self->keep_alive_in_flight_ = true;
                self->ws_.async_ping({}, [self](beast::error_code) { self->keep_alive_in_flight_ = false; });
            }
            self->keep_alive_while_busy();
        });
    }

    // A relayed attachment chunk waits for room in its askers' queues; this
    // device's next frame is read only once it has gone on.
    void wait_for_relay() {
        relay_timer_.expires_after(std::chrono::milliseconds(20));
        relay_timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
            if (ec || self->ended_) return;
            self->lane_.post([self] {
                const bool gone = !self->host_.send || flush_relayed_chunk(self->host_);
                asio::post(self->strand_, [self, gone] {
                    if (self->ended_) return;
                    if (!gone) return self->wait_for_relay();
                    self->arm_read();
                });
            });
        });
    }

    // The missing-attachment pass: at once, then at every interval.
    void arm_attachment_pass() {
        if (ended_ || config_.attachment_interval.count() <= 0) return;
        attachment_pass_armed_ = true;
        lane_.post([self = shared_from_this()] {
            if (self->host_.send) request_missing_attachments(self->host_);
        });
        attachment_timer_.expires_after(config_.attachment_interval);
        attachment_timer_.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->arm_attachment_pass();
        });
    }

    // Brings the next pass forward to shortly from now (never later than it
    // already is), after a frame that may name a new attachment.
    void attachment_pass_soon() {
        if (ended_ || !attachment_pass_armed_) return;
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        if (attachment_timer_.expiry() <= due) return;
        attachment_timer_.expires_at(due);
        attachment_timer_.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->arm_attachment_pass();
        });
    }

    void arm_queue() {
        if (ended_ || !queue_rx_) return;
        queue_rx_->async_recv(strand_, weak_from_this(), [](Connection& self, std::optional<std::string> text) {
            if (self.ended_ || !text) return;  // a queue whose senders are gone stays quiet
            // An outbox's follow-ups run from the write's handler, which holds the connection.
            self.enqueue(
                std::move(*text), [raw = &self] { raw->arm_queue(); }, "[LocalSync] directed send to ");
        });
    }

    void arm_relay() {
        if (ended_ || !relay_rx_) return;
        relay_rx_->async_recv(strand_, weak_from_this(), [](Connection& owner, std::optional<RelayedFrame> relayed) {
            auto self = owner.shared_from_this();
            if (self->ended_) return;
            if (!relayed) return self->end("", true);
            if (auto lost = self->relay_rx_->lagged()) {
                return self->end("[LocalSync] Broadcast lagged for " + self->device_id_ + " by " +
                                     std::to_string(lost) +
                                     " frames; dropping the connection so it reconnects and catches up",
                                 false);
            }
            // Relayed frames wait in the connection's own outbox; a device that
            // leaves more than the channel's capacity unread has fallen behind.
            if (self->relay_pending_ >= kRelayChannelCapacity) {
                return self->end("[LocalSync] Broadcast lagged for " + self->device_id_ + " by " +
                                     std::to_string(self->relay_pending_ + 1 - kRelayChannelCapacity) +
                                     " frames; dropping the connection so it reconnects and catches up",
                                 false);
            }
            ++self->relay_pending_;
            self->enqueue(std::move(relayed->text),
                          written_then([raw = self.get()] { --raw->relay_pending_; }, std::move(relayed->receipt)),
                          "[LocalSync] Failed to send broadcast to ");
            self->arm_relay();
        });
    }

    // What runs once a relayed frame is written out: `after`, and word to
    // its receipt. A frame dropped unwritten (the connection ended) takes
    // its receipt's copy with it.
    static std::function<void()> written_then(std::function<void()> after, SharedReceipt receipt) {
        if (!receipt) return after;
        return [after = std::move(after), receipt = std::move(receipt)] {
            receipt->written();
            if (after) after();
        };
    }

    void enqueue(std::string text, std::function<void()> after, std::string failure = "[LocalSync] directed send to ") {
        outbox_.push_back(Outgoing{std::move(text), std::move(after)});
        failure_prefix_.push_back(std::move(failure));
        if (!writing_) write_next();
    }

    void write_next() {
        if (ended_ || outbox_.empty()) {
            writing_ = false;
            if (auto done = std::exchange(drained_, nullptr)) done();
            return;
        }
        writing_ = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(outbox_.front().text),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (self->ended_) return;
                            auto item = std::move(self->outbox_.front());
                            auto prefix = std::move(self->failure_prefix_.front());
                            self->outbox_.pop_front();
                            self->failure_prefix_.pop_front();
                            if (ec) return self->end(prefix + self->device_id_ + " failed: " + ec.message(), false);
                            if (item.after) item.after();
                            self->write_next();
                        });
    }

    void end(const std::string& line, bool to_out) {
        if (ended_) return;
        ended_ = true;
        if (!line.empty()) (to_out ? log_out : log_err)(line);
        // The registered device leaves the state on the lane, after the
        // frames already handed to it, together with what reads the
        // database or seals; `host_` ends there too.
        if (close_signal_)
            lane_.post([self = shared_from_this(), stopping = server_stopping_] {
                const ServerConfig& config = self->config_;
                HostConnection& host = self->host_;
                bool ended_current = false;
                {
                    auto s = config.state->write();
                    auto h = s->connection_handles.find(host.device_id);
                    if (h != s->connection_handles.end() && h->second.connection_id == self->connection_id_) {
                        s->connection_handles.erase(h);
                        s->connections.erase(host.device_id);
                        s->catch_up_requests.erase(host.device_id);
                        ended_current = true;
                    }
                }
                if (ended_current) {
                    hold_unanswered_history_requests(*config.state, host.device_id);
                    if (config.presence) {
                        auto pool = config.state->read()->pool;
                        std::int64_t position = pool ? change_log_position(*pool) : 0;
                        note_device_away(*config.presence->write(), host.device_id, position);
                    }
                    // The others count the computers connected here as this
                    // computer does: they hear at once that this one left.
                    if (!stopping)
                        broadcast_peer_roster(config.own_device_id, config.org_hash, *config.state, config.presence);
                }
                host.held_chunk.reset();
                end_attachment_relays_of(host);
                host.transfers.clear();
                host.send = nullptr;
            });
        relay_rx_.reset();
        queue_rx_.reset();
        reconnect_rx_.reset();
        if (close_signal_) close_signal_->on_fire([] {});
        outbox_.clear();
        failure_prefix_.clear();
        attachment_timer_.cancel();
        relay_timer_.cancel();
        proof_timer_.cancel();
        sodium_wipe();
        close_socket();
        if (auto done = std::exchange(drained_, nullptr)) done();
    }

    ActiveMark mark_;  // keeps the server's configuration, and its stop waiting, while the connection lives
    const ServerConfig& config_;
    asio::any_io_executor strand_;  // the socket's own strand
    // Its blocking work (admission, the frames' handling, the attachment
    // pass, the end's upkeep), one job at a time on the worker pool. Jobs
    // read only what the strand set before posting them, and `host_`.
    runtime::Lane lane_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer read_buffer_;
    std::string peer_;
    std::optional<http::request_parser<http::empty_body>> upgrade_request_;
    SessionRequest session_;
    std::string challenge_;
    AdmissionKeyPair keys_;
    wire::HandshakePayload handshake_;
    Admission admission_;
    std::string device_id_;
    std::shared_ptr<CloseSignal> close_signal_;
    std::uint64_t connection_id_ = 0;
    std::optional<runtime::BroadcastReceiver<runtime::Unit>> reconnect_rx_;
    std::optional<runtime::BroadcastReceiver<RelayedFrame>> relay_rx_;
    std::optional<runtime::QueueReceiver<std::string>> queue_rx_;
    std::deque<Outgoing> outbox_;
    std::deque<std::string> failure_prefix_;
    std::function<void()> drained_;  // the server's stop waits for the outbox to empty
    bool server_stopping_ = false;   // ended by the server's stop: no roster goes out
    bool writing_ = false;
    bool ended_ = false;
    bool non_text_first_ = false;
    bool failed_ = false;
    std::size_t relay_pending_ = 0;
    std::shared_ptr<HandshakeGate> gate_;
    std::string source_;  // the peer's address
    std::unique_ptr<HandshakeGate::Slot> unadmitted_;
    asio::steady_timer proof_timer_{strand_};
    HostConnection host_;  // the lane's, once the device is registered
    asio::steady_timer attachment_timer_{strand_};
    bool attachment_pass_armed_ = false;
    asio::steady_timer relay_timer_{strand_};
    // See keep_alive_while_busy.
    asio::steady_timer keep_alive_timer_{strand_};
    bool lane_busy_ = false;
    bool keep_alive_in_flight_ = false;
};

// How long accepting pauses after an accept error.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);

void accept_next(const std::shared_ptr<ActiveMark>& pending) {
    auto& impl = pending->server();
    impl.acceptor.async_accept(asio::make_strand(impl.config.runtime->io()), [pending](beast::error_code ec,
                                                                                       tcp::socket socket) {
        auto& impl = pending->server();
        if (impl.stopped) return;
        if (ec) {
            log_err("[LocalSync] Accept error: " + ec.message());
            impl.accept_timer.expires_after(kAcceptBackOff);
            impl.accept_timer.async_wait([pending](const beast::error_code& waited) {
                if (!waited && !pending->server().stopped) accept_next(mark(pending->server()));
            });
            return;
        }
        beast::error_code addr_ec;
        const auto source = socket.remote_endpoint(addr_ec);
        auto slot = impl.handshake_gate->admit(addr_ec ? std::string("unknown") : source.address().to_string());
        {
            auto connection = std::make_shared<Connection>(impl.shared_from_this(), std::move(socket), std::move(slot));
            {
                // Checked again under the lock: `stop` sets the flag before it
                // takes the closers, so a connection is either among them or
                // never starts.
                std::lock_guard g(impl.connections_mutex);
                if (impl.stopped) return;
                std::erase_if(impl.closers, [](const LanServer::Impl::Closer& c) { return c.alive.expired(); });
                const std::weak_ptr<Connection> weak = connection;
                impl.closers.push_back({connection,
                                        [weak] {
                                            if (auto c = weak.lock()) c->shutdown();
                                        },
                                        [weak](std::function<void()> done) {
                                            if (auto c = weak.lock()) return c->drain(std::move(done));
                                            done();
                                        }});
            }
            connection->start();
        }
        accept_next(mark(impl));
    });
}

void arm_roster_timer(const std::shared_ptr<ActiveMark>& pending);

// The roster goes out at once, then at every interval until the server
// stops. Its work (the users read from the database, the sealing) runs on
// the worker pool; only the timer is on the io_context.
void roster_tick(const std::shared_ptr<ActiveMark>& pending) {
    auto& impl = pending->server();
    if (impl.stopped) return;
    // A key verified here by any road (a frame, a re-check at start) names
    // its connection's user by the next roster at the latest.
    (void)refresh_connection_users(*impl.config.state);
    broadcast_peer_roster(impl.config.own_device_id, impl.config.org_hash, *impl.config.state, impl.config.presence);
    // So does a history request held for a device whose user is known by now.
    // A request passed on to nobody waits for another device of its user.
    std::vector<std::string> ready;
    {
        auto s = impl.config.state->write();
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(s->held_history_requests,
                      [&](const auto& held) { return now - held.second.since > kHistoryAnswerWindow; });
        for (const auto& [device, held] : s->held_history_requests) {
            auto c = s->connections.find(device);
            if (c == s->connections.end() || !c->second.user_id) continue;
            // `device` is named in the capture: clang-tidy's clang (14)
            // cannot capture a structured binding implicitly.
            const bool other =
                std::any_of(s->connections.begin(), s->connections.end(), [&, &device = device](const auto& peer) {
                    return peer.first != device && peer.second.user_id == c->second.user_id;
                });
            if (other) ready.push_back(device);
        }
    }
    for (const auto& device : ready)
        answer_held_history_request_later(
            impl.config.state, ChatHost{*impl.config.state, impl.config.own_device_id, impl.config.org_hash, nullptr},
            device);
    asio::post(impl.roster_timer.get_executor(), [next = mark(impl)] { arm_roster_timer(next); });
}

void arm_roster_timer(const std::shared_ptr<ActiveMark>& pending) {
    auto& impl = pending->server();
    if (impl.stopped) return;
    impl.roster_timer.expires_after(impl.config.roster_interval);
    impl.roster_timer.async_wait([pending](const beast::error_code& ec) {
        if (ec || pending->server().stopped) return;
        pending->server().config.runtime->spawn_work([pending] { roster_tick(pending); }, "lan-roster");
    });
}

}  // namespace

LanServer::LanServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Only a failure to allocate or to post to the server's own executor can
// throw here, and the program then ends rather than run on half stopped.
LanServer::~LanServer() {  // NOLINT(bugprone-exception-escape)
    stop();
}

std::shared_ptr<LanServer> LanServer::start(ServerConfig config) {
    if (!config.runtime) throw std::invalid_argument("the LAN server needs the process's runtime");
    auto impl = std::make_shared<Impl>(std::move(config));
    impl->handshake_gate = std::make_shared<HandshakeGate>(
        impl->config.max_unadmitted, impl->config.max_unadmitted_per_source, impl->config.reserved_for_admitted);
    beast::error_code ec;
    tcp::endpoint at(asio::ip::make_address(impl->config.bind_address, ec), impl->config.port);
    if (ec) throw std::runtime_error("invalid bind address: " + ec.message());
    impl->acceptor.open(at.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(at, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error("Failed to bind WebSocket server: " + ec.message());
    asio::post(impl->acceptor.get_executor(), [pending = mark(*impl)] { accept_next(pending); });
    if (impl->config.roster_interval.count() > 0)
        impl->config.runtime->spawn_work([pending = mark(*impl)] { roster_tick(pending); }, "lan-roster");
    return std::shared_ptr<LanServer>(new LanServer(std::move(impl)));
}

std::uint16_t LanServer::port() const {
    beast::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

const SharedServerState& LanServer::state() const {
    return impl_->config.state;
}

void LanServer::stop() {
    if (impl_->stopped.exchange(true)) return;
    // Running connections are ended below, each on its own strand.
    log_out("[LocalSync] WebSocket server shutting down");
    asio::post(impl_->acceptor.get_executor(), [pending = mark(*impl_)] {
        auto& impl = pending->server();
        beast::error_code ec;
        impl.acceptor.close(ec);
        impl.accept_timer.cancel();
    });
    asio::post(impl_->roster_timer.get_executor(),
               [pending = mark(*impl_)] { pending->server().roster_timer.cancel(); });
    std::vector<Impl::Closer> closers;
    {
        std::lock_guard g(impl_->connections_mutex);
        closers.swap(impl_->closers);
    }
    // What the queues hold for connected followers goes out first, as a
    // follower's link writes its queue before it closes: a change sent just
    // before the stop is not left for the next start. The wait is bounded.
    if (impl_->config.stop_drain.count() > 0) {
        struct Pending {
            // Guards `left`; `cv` waits on it.
            std::mutex m;
            std::condition_variable cv;
            std::size_t left = 0;
        };
        auto pending = std::make_shared<Pending>();
        pending->left = closers.size();
        for (auto& closer : closers)
            closer.drain([pending] {
                std::lock_guard g(pending->m);
                if (--pending->left == 0) pending->cv.notify_all();
            });
        std::unique_lock lock(pending->m);
        pending->cv.wait_for(lock, impl_->config.stop_drain, [&] { return pending->left == 0; });
    }
    // Every connection ends and lets go of its channels.
    for (auto& closer : closers) closer.close();
    closers.clear();
    // The io_context is the process's: the server waits for its own handlers
    // and jobs instead of stopping it. The state and its channels outlive
    // this server; nothing of a connection stays in them once it has ended,
    // since a connection waits on the channels through weak handles.
    {
        std::unique_lock lock(impl_->active_mutex);
        if (!impl_->active_cv.wait_for(lock, impl_->config.stop_wait, [&] { return impl_->active == 0; }))
            log_err("[LocalSync] the sync server stopped with " + std::to_string(impl_->active) +
                    " handlers still pending; they end on their own");
    }
    // The tasks this server's connections started (hand-overs, answers read
    // from the database) end with it.
    finish_server_tasks(*impl_->config.state);
}

std::size_t LanServer::request_reconnect() {
    auto s = impl_->config.state->read();
    return s->reconnect->send(runtime::Unit{});
}

std::vector<AdmissionRefusal> LanServer::admission_refusals() const {
    std::vector<AdmissionRefusal> out;
    auto s = impl_->config.state->read();
    for (const auto& [id, r] : s->admission_refusals) out.push_back(r);
    return out;
}

std::vector<RemovalRefusal> LanServer::removal_refusals() const {
    return impl_->config.state->read()->removal_refusals;
}

std::optional<std::string> LanServer::send_sync_message(const core::Json& message) {
    auto failure = send_frame(message);
    if (!failure) return std::nullopt;
    return std::move(failure->text);
}

std::optional<SendFailure> LanServer::send_frame(const core::Json& message) {
    wire::SyncMessage parsed;
    try {
        parsed = wire::parse_sync_message(message_text(message));
    } catch (const std::exception& e) {
        return SendFailure{SendFailureKind::Refused, std::string("Failed to serialize message: ") + e.what()};
    }
    return send_message(parsed);
}

std::optional<SendFailure> LanServer::send_message(const wire::SyncMessage& message, SharedReceipt receipt) {
    try {
        // This computer's own chat frames take the routes a follower's take;
        // routed, they are in the hands of the chat's own queues.
        const ChatHost host{*impl_->config.state, impl_->config.own_device_id, impl_->config.org_hash, nullptr};
        if (const auto* envelope = std::get_if<wire::ChatEnvelopePayload>(&message)) {
            route_chat_envelope(host, *envelope);
            if (receipt) receipt->written();
            return std::nullopt;
        }
        if (const auto* key = std::get_if<wire::ChatRoomKeyPayload>(&message)) {
            route_room_key_frame(host, *key);
            if (receipt) receipt->written();
            return std::nullopt;
        }
        return broadcast_frame(message, std::move(receipt));
    } catch (const std::exception& e) {
        return SendFailure{SendFailureKind::Refused, e.what()};
    }
}

std::optional<SendFailure> LanServer::broadcast_frame(const wire::SyncMessage& message, SharedReceipt receipt) {
    auto out = seal_for_wire(message, impl_->config.org_hash);
    if (out.refusal == Refusal::NoKey)
        return SendFailure{SendFailureKind::Refused,
                           "refusing to broadcast patient data before the org channel key is established"};
    if (out.refusal == Refusal::SealFailed)
        return SendFailure{SendFailureKind::Refused,
                           "refusing to broadcast unencrypted (encrypt failed): " + out.error};
    if (relay_frame(*impl_->config.state, out.text, std::move(receipt)) == 0)
        return SendFailure{SendFailureKind::NoDeviceReceived, kNoDeviceReceived};
    return std::nullopt;
}

std::shared_ptr<ServerHandle> start_hosting_server(const CoordinatorConfig& config,
                                                   const SharedCoordinatorState& coordinator_state,
                                                   std::uint16_t port) {
    std::string device_id;
    std::string org_hash;
    {
        auto st = coordinator_state->read();
        device_id = st->device_id;
        org_hash = st->org_hash.value_or("");
    }
    auto runtime = config.states ? config.states->try_get<runtime::Runtime>() : nullptr;
    if (!runtime) throw std::runtime_error("LAN sync is not available in this process");
    std::shared_ptr<db::Pool> pool;
    std::optional<crypto::PublicKey> own_public_key;
    if (config.states) {
        // The organization this coordinator serves must still be the one whose
        // database is open; a switch in progress passes by itself.
        auto active = config.states->try_get<db::ActiveDatabase>();
        auto current = active ? active->get() : std::nullopt;
        if (!current || current->organization_id != config.organization_id)
            throw ServerStartDeferred("[LocalSync] active database is no longer organization " +
                                      config.organization_id + "; not starting the server");
        try {
            pool = db::open_sync_pool(*config.states, kLeaderPoolConnections, std::chrono::seconds(30));
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("Failed to open leader DB pool: ") + e.what());
        }
        if (auto crypto_state = config.states->try_get<crypto::CryptoState>()) {
            std::shared_lock g(crypto_state->lock);
            if (crypto_state->device_secret) own_public_key = crypto::x25519_public_key(*crypto_state->device_secret);
        }
    }
    ServerConfig server;
    server.runtime = runtime.get();
    server.own_device_id = device_id;
    server.org_hash = org_hash;
    server.bind_address = "0.0.0.0";
    server.port = port;
    server.state = make_server_state(pool);
    {
        auto s = server.state->write();
        s->own_device_public_key = own_public_key;
        s->organization_id = config.organization_id;
    }
    server.presence = coordinator_state;
    server.events = config.events;
    if (config.states) {
        if (auto crypto_state = config.states->try_get<crypto::CryptoState>()) {
            server.device_secret = [crypto_state]() -> std::optional<crypto::Key32> {
                std::shared_lock g(crypto_state->lock);
                return crypto_state->device_secret;
            };
        }
    }
    std::shared_ptr<LanServer> started;
    try {
        started = LanServer::start(std::move(server));
    } catch (...) {
        if (pool) pool->close();
        throw;
    }
    log_out("[LocalSync] WebSocket server listening on port " + std::to_string(started->port()));
    log_out("[LocalSync] Started server on port " + std::to_string(started->port()));
    return started;
}

std::vector<std::string> send_directed_frame(runtime::RwLock<ServerState>& state,
                                             const std::vector<std::string>& targets, const std::string& frame) {
    // One look-up under the lock; a device listed more than once is sent to once.
    std::vector<std::pair<std::string, std::shared_ptr<runtime::QueueSender<std::string>>>> queues;
    {
        auto s = state.read();
        for (const auto& target : targets) {
            if (std::any_of(queues.begin(), queues.end(), [&](const auto& q) { return q.first == target; })) continue;
            auto c = s->connections.find(target);
            queues.emplace_back(target, c != s->connections.end() ? c->second.frame_queue : nullptr);
        }
    }
    std::vector<std::string> undelivered;
    for (auto& [target, queue] : queues) {
        if (!queue) {
            undelivered.push_back(target);
            continue;
        }
        const auto sent = queue->send_for(frame, std::chrono::milliseconds(0));
        if (sent == runtime::SendResult::Sent) continue;
        log_err("[LocalSync] directed frame not delivered to " + target + " (will re-queue): " +
                (sent == runtime::SendResult::Closed ? "channel closed" : "no available capacity"));
        undelivered.push_back(target);
    }
    return undelivered;
}

std::vector<std::string> send_directed_frame(runtime::RwLock<ServerState>& state, const std::string& org_hash,
                                             const std::vector<std::string>& targets,
                                             const wire::SyncMessage& message) {
    auto out = seal_for_wire(message, org_hash);
    if (out.refusal == Refusal::NoKey) {
        log_err("[LocalSync] dropping directed entity-data frame: no org channel key to encrypt with");
        return targets;
    }
    if (out.refusal == Refusal::SealFailed) {
        log_err("[LocalSync] dropping a directed frame that failed to encrypt: " + out.error);
        return targets;
    }
    return send_directed_frame(state, targets, out.text);
}

std::string prepare_outgoing_frame(const wire::SyncMessage& message, const std::string& org_hash) {
    auto out = seal_for_wire(message, org_hash);
    if (out.refusal == Refusal::NoKey)
        throw std::runtime_error("refusing to send patient data before the org channel key is established");
    if (out.refusal == Refusal::SealFailed)
        throw std::runtime_error("refusing to send unencrypted (encrypt failed): " + out.error);
    return std::move(out.text);
}

std::optional<std::string> relay_text(const wire::SyncMessage& message, const std::string& org_hash) {
    auto out = seal_for_wire(message, org_hash);
    if (out.refusal == Refusal::NoKey) {
        log_err("[LocalSync] dropping relayed entity-data frame: no org channel key to encrypt with");
        return std::nullopt;
    }
    if (out.refusal == Refusal::SealFailed) {
        log_err("[LocalSync] dropping a relayed frame that failed to encrypt: " + out.error);
        return std::nullopt;
    }
    return std::move(out.text);
}

void relay_frame(runtime::RwLock<ServerState>& state, const std::string& org_hash, const wire::SyncMessage& message) {
    if (auto text = relay_text(message, org_hash)) relay_frame(state, *text);
}

std::size_t relay_frame(runtime::RwLock<ServerState>& state, const std::string& frame, SharedReceipt receipt) {
    std::shared_ptr<runtime::BroadcastSender<ServerState::RelayedFrame>> relay;
    {
        auto s = state.read();
        relay = s->relay;
    }
    return relay ? relay->send(ServerState::RelayedFrame{frame, std::move(receipt)}) : 0;
}

void broadcast_peer_roster(const std::string& own_device_id, const std::string& org_hash,
                           runtime::RwLock<ServerState>& state, const SharedCoordinatorState& presence) {
    wire::PeerRosterEntry own;
    own.device_id = own_device_id;
    own.is_leader = true;
    if (presence) {
        auto st = presence->read();
        own.user_id = st->user_id;
        own.user_display_name = st->user_display_name;
        own.is_away = st->is_away;
    }
    wire::PeerRosterPayload roster;
    {
        auto s = state.read();
        for (const auto& [id, client] : s->connections) {
            roster.entries.push_back(
                wire::PeerRosterEntry{id, client.user_id, client.user_display_name, false, client.is_away});
        }
    }
    if (presence) {
        auto st = presence->write();
        // Every registered computer counts as connected here, whatever a
        // link of this computer to another host reported as it ended.
        for (const auto& entry : roster.entries) note_device_connected(*st, entry.device_id, std::nullopt);
        for (const auto& entry : roster.entries) {
            auto known = std::find_if(st->peers.begin(), st->peers.end(),
                                      [&](const DiscoveredPeer& p) { return p.device_id == entry.device_id; });
            if (known == st->peers.end()) continue;
            known->user_id = entry.user_id;
            known->user_display_name = entry.user_display_name;
            known->is_away = entry.is_away;
        }
    }
    roster.entries.push_back(std::move(own));
    relay_frame(state, org_hash, wire::SyncMessage(std::move(roster)));
}

bool refresh_connection_users(runtime::RwLock<ServerState>& state) {
    std::shared_ptr<db::Pool> pool;
    std::vector<std::string> devices;
    {
        auto s = state.read();
        pool = s->pool;
        for (const auto& [id, client] : s->connections) devices.push_back(id);
    }
    if (!pool) return false;
    std::vector<std::pair<std::string, std::string>> owners;
    for (const auto& id : devices)
        if (auto owner = verified_owner(*pool, id)) owners.emplace_back(id, *owner);
    bool changed = false;
    auto s = state.write();
    for (const auto& [id, owner] : owners) {
        auto c = s->connections.find(id);
        if (c == s->connections.end() || c->second.user_id == owner) continue;
        c->second.user_id = owner;
        changed = true;
    }
    return changed;
}

}  // namespace talvenora::lan
