#include "lan/net/coordinator.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "access/hooks.hpp"
#include "access/session_state.hpp"
#include "cloud/api.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "crypto/cipher.hpp"
#include "crypto/device_keys.hpp"
#include "crypto/state.hpp"
#include "db/sync_pool.hpp"
#include "lan/net/chat_catch_up.hpp"
#include "lan/net/client.hpp"
#include "lan/net/devices.hpp"
#include "lan/net/discovery.hpp"
#include "lan/net/host_proofs.hpp"
#include "lan/net/invitations.hpp"
#include "lan/net/log.hpp"
#include "lan/net/restoration_notice.hpp"
#include "lan/net/server.hpp"
#include "platform/keyring.hpp"
#include "platform/machine_id.hpp"
#include "runtime/runtime.hpp"

namespace talvenora::lan {
namespace asio = boost::asio;

LoopServices& loop_services() {
    static LoopServices services;
    return services;
}

namespace {
// Decimal digits only, within a port's range.
std::optional<std::uint16_t> port_number(std::string_view s) {
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front())) || ec != std::errc() ||
        end != s.data() + s.size())
        return std::nullopt;
    return value;
}
}  // namespace

SyncPortRange sync_port_range() {
    SyncPortRange range;
    const char* v = std::getenv("TALVENORA_LAN_SYNC_PORTS");
    if (!v) return range;
    const std::string_view text(v);
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) return range;
    auto first = port_number(text.substr(0, dash));
    auto last = port_number(text.substr(dash + 1));
    if (!first || !last || *first == 0 || *first > *last) return range;
    return {*first, *last};
}

struct SyncPortHold::Socket {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
};

SyncPortHold::SyncPortHold(std::unique_ptr<Socket> socket, std::uint16_t port)
    : socket_(std::move(socket)), port_(port) {}

SyncPortHold::~SyncPortHold() = default;

std::shared_ptr<SyncPortHold> SyncPortHold::take(std::uint16_t port) {
    auto socket = std::make_unique<Socket>();
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint at(asio::ip::address_v4::any(), port);
    socket->acceptor.open(at.protocol(), ec);
    // Bound without address reuse, the bind fails while anything holds the
    // port (another core's hold or server, another program) and, once made,
    // makes every such bind fail the same way.
    if (!ec) socket->acceptor.bind(at, ec);
    // Marked reusable only once bound: this computer's own server, which
    // binds with address reuse, may then listen on the port beside the hold,
    // while a bind without reuse still finds it taken.
    if (!ec) socket->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return nullptr;
    return std::shared_ptr<SyncPortHold>(new SyncPortHold(std::move(socket), port));
}

std::shared_ptr<SyncPortHold> hold_sync_port() {
    const SyncPortRange range = sync_port_range();
    for (unsigned port = range.first; port <= range.last; ++port) {
        if (auto hold = SyncPortHold::take(static_cast<std::uint16_t>(port))) return hold;
    }
    return nullptr;
}

std::shared_ptr<SyncPortHold> hold_sync_port_after(std::uint16_t port) {
    const SyncPortRange range = sync_port_range();
    const unsigned count = range.last - range.first + 1u;
    const unsigned start = port >= range.first && port <= range.last ? port - range.first : count - 1;
    for (unsigned step = 1; step <= count; ++step) {
        const unsigned candidate = range.first + (start + step) % count;
        if (auto hold = SyncPortHold::take(static_cast<std::uint16_t>(candidate))) return hold;
    }
    return nullptr;
}

namespace {

// Every 2 s (or the test tick): when this computer's role, the presence of peers or the leader
// changed, refresh what the election reads from the database and start what
// the new situation needs.
class CoordinationLoop : public std::enable_shared_from_this<CoordinationLoop> {
public:
    // `spawn` runs a task away from the loop's thread (the catch-up tasks
    // wait for the coordinator's lock, the database and the link).
    using Spawn = std::function<void(std::function<void()>)>;
    CoordinationLoop(asio::io_context& io, SharedCoordinator coordinator, runtime::QueueReceiver<runtime::Unit> stop,
                     Spawn spawn)
        : strand_(asio::make_strand(io)),
          timer_(strand_),
          coordinator_(std::move(coordinator)),
          stop_(std::move(stop)),
          spawn_(std::move(spawn)) {}

    void start() {
        auto self = shared_from_this();
        asio::post(strand_, [self] {
            self->stop_.async_recv(self->strand_, [self](std::optional<runtime::Unit>) { self->finish(); });
            // A new leader is acted on at once, not at the next pass.
            std::weak_ptr<CoordinationLoop> weak = self;
            self->coordinator_->read()->state->write()->on_leader_change.push_back([weak] {
                if (auto me = weak.lock())
                    asio::post(me->strand_, [me] {
                        if (!me->done_) me->timer_.cancel();
                    });
            });
            self->tick();
        });
    }

private:
    void tick() {
        if (done_) return;
        try {
            pass();
        } catch (const std::exception& e) {
            log_err(std::string("[LocalSync] coordination pass failed: ") + e.what());
        }
        timer_.expires_after(sync_tick_override().value_or(std::chrono::seconds(2)));
        auto self = shared_from_this();
        timer_.async_wait([self](const boost::system::error_code& ec) {
            // Cancelled by a new leader (or by the end, which `done_` tells).
            if (!ec || ec == asio::error::operation_aborted) self->tick();
        });
    }

    void pass() {
        take_restoration_heard();
        StoppedLinks previous;
        if (!survey(previous)) return;
        // The links end with no lock held: their threads may read the
        // Coordinator while they stop.
        previous.finish();
        act();
    }

    // A host's word that it restored this computer, taken once: a notice no
    // newer than one taken before (kept in the practice's database, so a
    // restart forgets nothing) is a repeat, and changes nothing. A notice
    // taken has the follower link stop waiting out its back-off; the link
    // dials once, whatever else asks it meanwhile. The database is read and
    // written with no lock held.
    void take_restoration_heard() {
        std::int64_t heard = 0;
        std::shared_ptr<LeaderClient> client;
        core::SharedStates* states = nullptr;
        {
            auto coordinator = coordinator_->read();
            heard = coordinator->state->read()->restoration_heard;
            if (heard <= restoration_considered_) return;
            client = std::dynamic_pointer_cast<LeaderClient>(coordinator->client);
            if (coordinator->config) states = coordinator->config->states;
        }
        restoration_considered_ = heard;
        std::shared_ptr<db::Pool> pool;
        if (states) {
            try {
                pool = db::open_sync_pool(*states);
            } catch (const std::exception& e) {
                // Unable to tell a new notice from a repeat, this one is not
                // taken: the back-off goes on.
                log_err(std::string("[LocalSync] a restoration notice was not taken: ") + e.what());
                return;
            }
        }
        const bool taken = take_newer_restoration(pool.get(), heard);
        if (pool) pool->close();
        if (!taken) return;
        log_out("[LocalSync] the device hosting sync restored this computer; connecting again now");
        if (client) client->retry_now();
    }

    // Whether `heard` is newer than every notice taken before; if so it is
    // kept as the newest (in `pool`'s database when there is one).
    bool take_newer_restoration(db::Pool* pool, std::int64_t heard) {
        if (!restoration_taken_) {
            restoration_taken_ = pool ? read_taken_restoration_notice(*pool) : std::optional<std::int64_t>(0);
            if (!restoration_taken_) return false;  // said on standard error
        }
        if (heard <= *restoration_taken_) return false;
        restoration_taken_ = heard;
        // One that cannot be kept (said on standard error) is still taken:
        // this run refuses its repeats all the same.
        if (pool) (void)store_taken_restoration_notice(*pool, heard);
        return true;
    }

    // Whether this computer's role changed since the last pass; if so the
    // running server and client are handed over in `previous` and the new
    // role is left for `act`. Otherwise the pass's upkeep is done here.
    bool survey(StoppedLinks& previous) {
        // Most passes find nothing to do: they look under the read lock, so
        // that status readers never queue behind a writer at every tick, and
        // take the write lock only for a change of role or for upkeep.
        if (quiet_pass()) return false;
        auto coordinator = coordinator_->write();
        // A stop between two passes: nothing more starts.
        if (!coordinator->running || done_) return false;
        bool is_leader = false, has_peers = false;
        std::optional<std::string> leader;
        {
            auto st = coordinator->state->read();
            is_leader = st->is_leader;
            has_peers = !st->peers.empty();
            leader = st->leader_device_id;
        }
        bool changed = is_leader != was_leader_ || (has_peers && !(had_peers_ && leader == last_leader_));
        if (!changed && !is_leader && has_peers && leader_moved(*coordinator)) {
            // The leader came back on another address (a restarted host may
            // get another port): the client dials only the address it was
            // started with, so it is started again at the announced one.
            changed = true;
        }
        if (!changed) {
            // The authority counts the devices admitted since: a host that kept
            // the count of its first pass would lose the election to a
            // computer that starts again with the practice's full count.
            // A host still alone reads them too: the invitations it announces
            // are what lets a joiner tell it from anyone else.
            if (coordinator->config && coordinator->config->states &&
                ++passes_since_refresh_ >= kAuthorityRefreshPasses) {
                refresh_from_database(*coordinator);
                passes_since_refresh_ = 0;
            }
            // A server that could not start is tried again at every pass while
            // this computer leads, not only when the situation changes.
            if (is_leader && has_peers && server_failed_ && !coordinator->server &&
                start_server(*coordinator) == ServerStart::Started)
                spawn_catch_up(*coordinator, true);
            return false;
        }
        log_out(std::string("[LocalSync] State change: is_leader=") + (is_leader ? "true" : "false") +
                ", has_peers=" + (has_peers ? "true" : "false"));
        if (coordinator->config && coordinator->config->states) {
            refresh_from_database(*coordinator);
            passes_since_refresh_ = 0;
        }
        previous = StoppedLinks::take(*coordinator);
        // From now on this computer no longer says that it hosts.
        coordinator->state->write()->hosting = false;
        surveyed_ = Surveyed{is_leader, has_peers, leader};
        return true;
    }

    // True when this pass, seen under the read lock, needs neither a change
    // of role nor upkeep (it then only counts toward the next refresh).
    bool quiet_pass() {
        auto coordinator = coordinator_->read();
        if (!coordinator->running || done_) return true;
        bool is_leader = false, has_peers = false;
        std::optional<std::string> leader;
        {
            auto st = coordinator->state->read();
            is_leader = st->is_leader;
            has_peers = !st->peers.empty();
            leader = st->leader_device_id;
        }
        const bool changed = is_leader != was_leader_ || (has_peers && !(had_peers_ && leader == last_leader_)) ||
                             (!is_leader && has_peers && leader_moved(*coordinator));
        if (changed) return false;
        const bool counts = coordinator->config && coordinator->config->states;
        if (counts && passes_since_refresh_ + 1 >= kAuthorityRefreshPasses) return false;
        if (is_leader && has_peers && server_failed_ && !coordinator->server) return false;
        if (counts) ++passes_since_refresh_;
        return true;
    }

    // Starts what the role found by `survey` needs, unless sync stopped meanwhile.
    void act() {
        auto coordinator = coordinator_->write();
        if (!coordinator->running || done_ || !surveyed_) return;
        const auto [is_leader, has_peers, leader] = *std::exchange(surveyed_, std::nullopt);
        followed_.reset();
        server_failed_ = false;
        failures_on_port_ = 0;
        if (has_peers && is_leader) {
            // Deferred: the situation is not recorded, so the next pass tries again.
            const ServerStart started = start_server(*coordinator);
            if (started == ServerStart::Deferred) return;
            if (started == ServerStart::Started) spawn_catch_up(*coordinator, true);
        } else if (has_peers) {
            std::optional<DiscoveredPeer> host;
            {
                auto st = coordinator->state->read();
                for (const auto& p : st->peers) {
                    if (p.is_leader) {
                        host = p;
                        break;
                    }
                }
            }
            if (host && loop_services().start_client && coordinator->config) {
                try {
                    coordinator->client = loop_services().start_client(*coordinator, *coordinator->config, *host);
                    followed_ = Address{host->ip_address, host->ws_port};
                    {
                        auto st = coordinator->state->write();
                        st->mode = SyncMode::Local;
                        st->last_error.reset();
                    }
                    spawn_catch_up(*coordinator, false);
                } catch (const std::exception& e) {
                    // The client's own failures are retried at the next pass.
                    log_err(std::string("[LocalSync] could not connect to the leader: ") + e.what());
                    return;
                }
            }
        } else {
            bool remote = coordinator->config && coordinator->config->cloud_base_url;
            coordinator->state->write()->mode = remote ? SyncMode::Remote : SyncMode::Offline;
        }
        was_leader_ = is_leader;
        had_peers_ = has_peers;
        last_leader_ = leader;
    }

    // Whether the leader's latest announcement names another address than the
    // one the running client dials, while that client is not connected (a
    // live connection is kept whatever is announced).
    bool leader_moved(const Coordinator& coordinator) const {
        if (!coordinator.client || !followed_) return false;
        if (auto link = std::dynamic_pointer_cast<LeaderClient>(coordinator.client);
            link && link->link()->read()->phase == LinkPhase::Connected)
            return false;
        auto st = coordinator.state->read();
        for (const auto& p : st->peers) {
            if (!p.is_leader) continue;
            if (Address{p.ip_address, p.ws_port} == *followed_) return false;
            log_out("[LocalSync] the leader " + p.device_id + " now announces " + p.ip_address + ":" +
                    std::to_string(p.ws_port) + "; connecting there");
            return true;
        }
        return false;
    }

    // Chat's catch-up once this computer starts hosting or following: the
    // leader's task runs its outbox pass last, a follower's pass runs beside
    // its task. Each task opens its own pool and closes it when done.
    void spawn_catch_up(Coordinator& coordinator, bool leading) {
        if (!spawn_ || !coordinator.config || !coordinator.config->states) return;
        CatchUpContext context;
        context.device_id = coordinator.config->device_id;
        context.user_id = coordinator.config->user_id;
        context.org_hash = core::short_hash(coordinator.config->organization_id);
        context.log = key_request_log_;
        context.coordinator = coordinator_;
        core::SharedStates* states = coordinator.config->states;
        auto with_pool = [states, context](void (*task)(const CatchUpContext&)) {
            return [states, context, task]() mutable {
                try {
                    context.pool = db::open_sync_pool(*states);
                } catch (const std::exception& e) {
                    log_err(std::string("[LocalSync] chat catch-up skipped: ") + e.what());
                    return;
                }
                task(context);
                context.pool->close();
            };
        };
        if (leading) {
            spawn_(with_pool(&leader_catch_up_task));
        } else {
            spawn_(with_pool(&follower_catch_up_task));
            spawn_(with_pool(&chat_outbox_pass));
        }
    }

    enum class ServerStart { Started, Failed, Deferred, Unavailable };

    // Starts the server on the state's port. A failed start keeps `last_error`
    // set and is retried at every pass; after three failures in a row the
    // port moves to the next free one of the range, which discovery then
    // announces.
    ServerStart start_server(Coordinator& coordinator) {
        if (!loop_services().start_server || !coordinator.config) return ServerStart::Unavailable;
        std::uint16_t port = kFirstSyncPort;
        {
            auto st = coordinator.state->read();
            port = st->ws_port.value_or(kFirstSyncPort);
        }
        try {
            coordinator.server = loop_services().start_server(*coordinator.config, coordinator.state, port);
        } catch (const ServerStartDeferred& e) {
            log_err(std::string(e.what()));
            return ServerStart::Deferred;
        } catch (const std::exception& e) {
            log_err(std::string("[LocalSync] Failed to start server: ") + e.what());
            coordinator.state->write()->last_error =
                std::string("This device could not start its sync server, so other devices cannot reach it: ") +
                e.what();
            server_failed_ = true;
            if (++failures_on_port_ >= kServerFailuresBeforePortMove) {
                failures_on_port_ = 0;
                if (auto next = hold_sync_port_after(port)) {
                    log_err("[LocalSync] port " + std::to_string(port) +
                            " is still taken; the sync server moves to port " + std::to_string(next->port()));
                    coordinator.state->write()->ws_port = next->port();
                    coordinator.port_hold = std::move(next);
                }
            }
            return ServerStart::Failed;
        }
        server_failed_ = false;
        failures_on_port_ = 0;
        auto st = coordinator.state->write();
        st->mode = SyncMode::Local;
        st->last_error.reset();
        st->hosting = true;
        return ServerStart::Started;
    }

    // The authority this computer announces and the devices the election
    // skips, from the open organization's database; skipped silently when no
    // pool can be had.
    static void refresh_from_database(Coordinator& coordinator) {
        std::shared_ptr<db::Pool> pool;
        try {
            pool = db::open_sync_pool(*coordinator.config->states);
        } catch (const std::exception&) {
            return;
        }
        // Removals of devices whose invitations were revoked on another
        // computer, signed here so peers can check who removed them.
        std::optional<std::string> org_hash = coordinator.state->read()->org_hash;
        if (org_hash) {
            if (auto signer = platform::device_authority_signer(coordinator.config->device_id, *org_hash)) {
                replicate_revocations(*pool, *signer);
            }
        }
        // A count that fails (a busy database) keeps the last one: announcing
        // 0 would hand the election to any other computer.
        std::optional<std::uint32_t> authority;
        std::optional<std::set<std::string>> revoked;
        try {
            std::int64_t n = pool->query_int(
                "SELECT COUNT(*) FROM ( SELECT used_by_device AS device_id FROM sync_invitations WHERE is_used = 1 AND "
                "used_by_device IS NOT NULL AND revoked_at IS NULL UNION SELECT id FROM org_device_keys WHERE "
                "is_deleted = 0 AND identity_verified = 1 )");
            authority = n < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(n, UINT32_MAX));
        } catch (const std::exception&) {
            // Left empty: the last known value stays (see above).
        }
        try {
            auto conn = pool->acquire();
            auto st = conn->prepare(
                "SELECT used_by_device FROM sync_invitations WHERE used_by_device IS NOT NULL AND revoked_at IS NOT "
                "NULL UNION SELECT id FROM org_device_keys WHERE is_deleted = 1");
            std::set<std::string> ids;
            while (st.step()) ids.insert(st.text(0));
            revoked = std::move(ids);
        } catch (const std::exception&) {
            // Left empty: the last known value stays (see above).
        }
        // What the announcements prove and whom a computer without the
        // practice's key may follow: the unexpired invitations (the newest
        // few; a used one still, as its joiner may not hold the key yet; one
        // expired lately too, so that its joiner reaches this computer and is
        // told the code expired rather than waiting for a host), and
        // the directory's live, verified devices.
        std::optional<std::vector<crypto::Key32>> invite_keys;
        std::optional<std::set<std::string>> directory;
        if (org_hash) {
            try {
                auto conn = pool->acquire();
                auto st = conn->prepare(
                    "SELECT code, expires_at FROM sync_invitations WHERE revoked_at IS NULL "
                    "ORDER BY created_at DESC, id DESC LIMIT ?");
                st.bind(1, static_cast<std::int64_t>(kAnnouncedInvitations));
                std::vector<crypto::Key32> keys;
                while (st.step()) {
                    SyncInvitation inv;
                    inv.code = st.text(0);
                    inv.expires_at = st.text(1);
                    if (check_invitation_usable(inv) && !expired_lately(inv, kExpiredInvitationAnnounced)) continue;
                    keys.push_back(cached_invite_proof_key(inv.code, *org_hash));
                }
                invite_keys = std::move(keys);
            } catch (const std::exception&) {
                // Left empty: the last known value stays (see above).
            }
            try {
                auto conn = pool->acquire();
                auto st =
                    conn->prepare("SELECT id FROM org_device_keys WHERE is_deleted = 0 AND identity_verified = 1");
                std::set<std::string> ids;
                while (st.step()) ids.insert(st.text(0));
                directory = std::move(ids);
            } catch (const std::exception&) {
                // Left empty: the last known value stays (see above).
            }
        }
        pool->close();
        auto st = coordinator.state->write();
        if (authority) st->authority = *authority;
        if (revoked) st->revoked_device_ids = std::move(*revoked);
        if (invite_keys) st->open_invite_keys = std::move(*invite_keys);
        if (directory) st->directory_device_ids = std::move(*directory);
    }

    void finish() {
        if (done_) return;
        done_ = true;
        timer_.cancel();
        log_out("[LocalSync] Coordination loop shutting down");
    }

    asio::strand<asio::io_context::executor_type> strand_;
    asio::steady_timer timer_;
    SharedCoordinator coordinator_;
    runtime::QueueReceiver<runtime::Unit> stop_;
    Spawn spawn_;
    // Shared by every catch-up task this loop starts.
    std::shared_ptr<KeyRequestLog> key_request_log_ = std::make_shared<KeyRequestLog>();
    bool was_leader_ = false;
    bool had_peers_ = false;
    // The role a pass's survey found, for its second half.
    struct Surveyed {
        bool is_leader;
        bool has_peers;
        std::optional<std::string> leader;
    };
    std::optional<Surveyed> surveyed_;
    std::optional<std::string> last_leader_;
    // The address the running client was started with.
    using Address = std::pair<std::string, std::uint16_t>;
    std::optional<Address> followed_;
    int passes_since_refresh_ = 0;
    // The newest restoration notice heard that a pass looked at, and the
    // newest one taken (read from the database at the first notice heard).
    std::int64_t restoration_considered_ = 0;
    std::optional<std::int64_t> restoration_taken_;
    bool done_ = false;
    // A server start failed while leading and is retried at every pass; the
    // failures in a row on the current port.
    bool server_failed_ = false;
    int failures_on_port_ = 0;
};

void publish_this_device(core::SharedStates& states, const std::string& device_id,
                         const std::optional<std::string>& user_id) {
    std::optional<std::string> public_key;
    if (auto crypto_state = states.try_get<crypto::CryptoState>()) {
        std::shared_lock g(crypto_state->lock);
        if (crypto_state->device_secret) public_key = crypto::device_public_key_b64(*crypto_state->device_secret);
    }
    std::shared_ptr<db::Pool> pool;
    try {
        pool = db::open_sync_pool(states);
    } catch (const std::exception& e) {
        log_err(std::string("[LocalSync] could not open the pool to publish the device key: ") + e.what());
        return;
    }
    if (!user_id && public_key)
        crypto::publish_shared_device_key(*pool, device_id, *public_key);
    else
        crypto::publish_device_key(*pool, device_id, user_id, public_key);
    if (auto& rotate = access::access_hooks().rotate_keys_after_roster_change) {
        try {
            rotate(states, pool);
        } catch (const std::exception& e) {
            log_err(std::string("[LocalSync] could not rotate room keys after the roster change: ") + e.what());
        }
    }
    pool->close();
}

}  // namespace

StoppedLinks stop_coordinator(CoordinatorSlot& slot) {
    if (slot.loop_stop) {
        slot.loop_stop->send(runtime::Unit{});
        slot.loop_stop.reset();
    }
    auto coordinator = slot.coordinator->write();
    if (coordinator->shutdown) {
        coordinator->shutdown->send(runtime::Unit{});
        coordinator->shutdown.reset();
    }
    StoppedLinks links = StoppedLinks::take(*coordinator);
    coordinator->running = false;
    // The port is this computer's only while sync runs.
    coordinator->port_hold.reset();
    {
        auto st = coordinator->state->write();
        st->status = SyncStatus::of(SyncStatus::Kind::Stopped);
        st->mode = SyncMode::Offline;
        st->is_leader = false;
        st->hosting = false;
        st->peers.clear();
        st->lost_hosts.clear();
        st->on_leader_change.clear();
        st->announced_authority.reset();
        st->announcement_due.reset();
        st->resumed_at.reset();
        st->returned_hosting_at.reset();
        st->connected_devices.clear();
        st->away_devices.clear();
    }
    log_out("[LocalSync] Coordinator stopped");
    return links;
}

void stop_coordinator(LocalSyncCoordinator& owner) {
    StoppedLinks links;
    {
        auto slot = owner.slot.write();
        links = stop_coordinator(*slot);
    }
    links.finish();
}

void start_coordinator(core::SharedStates& states, core::EventBus* events, const StartRequest& request) {
    std::optional<std::string> signed_in;
    if (auto session = states.try_get<access::SessionState>()) signed_in = access::session_user_id(*session);
    auto owner = states.try_get<LocalSyncCoordinator>();
    auto runtime = states.try_get<runtime::Runtime>();
    if (!owner || !runtime) throw core::refusal("LAN_SYNC_UNAVAILABLE");

    {
        // Another organization's sync stops first, its links once the slot is let go.
        StoppedLinks previous;
        {
            auto slot = owner->slot.write();
            auto coordinator = slot->coordinator->read();
            if (coordinator->running) {
                std::string was = coordinator->config ? coordinator->config->organization_id : std::string("none");
                if (coordinator->config && was == request.organization_id) {
                    // A person starting sync again: a revoked computer that
                    // stopped asking the host asks once more.
                    if (auto client = std::dynamic_pointer_cast<LeaderClient>(coordinator->client)) client->retry_now();
                    throw core::refusal("COORDINATOR_ALREADY_RUNNING");
                }
                log_out("[LocalSync] restarting the coordinator: was organization " + was + ", now " +
                        request.organization_id);
                coordinator.release();
                previous = stop_coordinator(*slot);
            }
        }
        previous.finish();
    }
    auto slot = owner->slot.write();
    CoordinatorConfig config{&states,
                             events,
                             request.device_id,
                             request.organization_id,
                             request.device_name,
                             request.user_id,
                             request.user_display_name,
                             cloud::api_base_url()};
    {
        auto coordinator = slot->coordinator->write();
        if (coordinator->running) throw core::refusal("COORDINATOR_ALREADY_RUNNING");
        const std::string org_hash = core::short_hash(request.organization_id);
        coordinator->config = config;
        SharedCoordinatorState state = coordinator->state;
        {
            auto st = state->write();
            st->user_id = request.user_id;
            st->user_display_name = request.user_display_name;
        }
        auto port = hold_sync_port();
        if (!port) throw core::refusal("NO_AVAILABLE_PORT_WEBSOCKET_SERVER");
        runtime::BroadcastSender<runtime::Unit> shutdown(1);
        {
            // Written before the tasks start, so the first announcement already
            // carries the port and the organization.
            auto st = state->write();
            st->status = SyncStatus::of(SyncStatus::Kind::Discovering);
            st->device_id = request.device_id;
            st->org_hash = org_hash;
            st->restoration_heard = 0;
            st->ws_port = port->port();
            st->started_at = std::chrono::steady_clock::now();
        }
        spawn_discovery_tasks(runtime->io(), discovery_settings_from_environment(), request.device_id, org_hash,
                              request.device_name, state, shutdown);
        coordinator->shutdown.emplace(std::move(shutdown));
        coordinator->port_hold = std::move(port);
        coordinator->running = true;
    }
    auto [stop_sender, stop_receiver] = runtime::bounded_queue<runtime::Unit>(1);
    slot->loop_stop.reset();
    slot->loop_stop.emplace(std::move(stop_sender));
    std::make_shared<CoordinationLoop>(
        runtime->io(), slot->coordinator, std::move(stop_receiver),
        [runtime](std::function<void()> task) { runtime->spawn_work(std::move(task), "lan-chat-catch-up"); })
        ->start();
    log_out("[LocalSync] Coordinator started");
    slot.release();

    publish_this_device(states, request.device_id, signed_in);
}

bool coordinator_link_up(runtime::RwLock<Coordinator>& lock) {
    auto coordinator = lock.read();
    if (!coordinator->running) return false;
    if (coordinator->server) {
        auto server = std::dynamic_pointer_cast<LanServer>(coordinator->server);
        return !server || !server->state()->read()->connections.empty();
    }
    if (auto client = std::dynamic_pointer_cast<LeaderClient>(coordinator->client))
        return client->link()->read()->phase == LinkPhase::Connected;
    return coordinator->client != nullptr;
}

bool coordinator_is_leader(const CoordinatorSlot& slot) {
    auto coordinator = slot.coordinator->read();
    return coordinator->state->read()->is_leader;
}

std::string sync_device_id(LocalSyncCoordinator& owner) {
    auto slot = owner.slot.read();
    auto coordinator = slot->coordinator->read();
    if (coordinator->config) return coordinator->config->device_id;
    return platform::get_device_id();
}

}  // namespace talvenora::lan
