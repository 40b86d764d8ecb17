#include "lan/net/client.hpp"

#include <sodium.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <stdexcept>
#include <type_traits>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "crypto/device_identity.hpp"
#include "crypto/state.hpp"
#include "db/database.hpp"
#include "db/hlc.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "db/sync_pool.hpp"
#include "lan/net/admission.hpp"
#include "lan/net/channel_key.hpp"
#include "lan/net/data_port.hpp"
#include "lan/net/discovery.hpp"
#include "lan/net/host_proofs.hpp"
#include "lan/net/log.hpp"
#include "lan/net/server.hpp"
#include "platform/keyring.hpp"
#include "runtime/lane.hpp"
#include "runtime/runtime.hpp"

namespace talvenora::lan {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using WsStream = websocket::stream<beast::tcp_stream>;

FollowerSlots& follower_slots() {
    static FollowerSlots slots;
    return slots;
}

namespace {
constexpr double kLongestWaitMs = 300000.0;
// The wait before attempt `attempt`, before its random spread.
double base_wait_ms(std::uint32_t attempt) {
    const std::uint32_t exponent = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 20);
    return std::min(1000.0 * static_cast<double>(1ull << exponent), kLongestWaitMs);
}
}  // namespace

bool revoked_retries_over(std::uint32_t attempt) {
    return attempt >= 2 && base_wait_ms(attempt - 1) >= kLongestWaitMs;
}

std::uint64_t reconnect_wait_ms(std::uint32_t attempt, std::uint64_t random) {
    const double base = base_wait_ms(attempt);
    const double u = static_cast<double>(random >> 11) * 0x1.0p-53;
    const double wait = std::max(base * (0.75 + 0.5 * u), 250.0);
    return static_cast<std::uint64_t>(wait);
}

void record_removal_refusal(CoordinatorState& state, RemovalRefusal refusal) {
    std::erase_if(state.removal_refusals, [&](const RemovalRefusal& r) {
        return r.by_device_id == refusal.by_device_id && r.device_id == refusal.device_id;
    });
    state.removal_refusals.push_back(std::move(refusal));
    while (state.removal_refusals.size() > kMaxFollowerRemovalRefusals)
        state.removal_refusals.erase(state.removal_refusals.begin());
}

namespace {

// The name a computer announces, as discovery heard it; none when unheard.
std::optional<std::string> name_of_peer(const CoordinatorState& state, const std::string& device_id) {
    for (const auto& p : state.peers)
        if (p.device_id == device_id) return p.device_name;
    return std::nullopt;
}

constexpr const char* kPeerSecretService = "com.quillfen.talvenora.lan-sync-peer-secret";

// The peer auth secret this device received for the organization: the raw
// bytes the base64 text stands for; none when none is stored or it is not 32 bytes.
std::optional<core::Bytes> load_peer_secret(const std::string& org_hash, const std::string& device_id) {
    try {
        core::Bytes text = platform::keyring_get_secret(kPeerSecretService, org_hash + ":" + device_id);
        auto raw = core::base64_decode(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
        sodium_memzero(text.data(), text.size());
        if (!raw || raw->size() != 32) return std::nullopt;
        return raw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool want_snapshot_for(const FollowerConfig& config) {
    if (!config.invite_code) return false;
    if (config.link->read()->onboarded) return false;
    if (!config.pool) return true;
    try {
        auto conn = config.pool->acquire();
        auto st = conn->prepare("SELECT value FROM settings WHERE key = ?");
        st.bind(1, std::string("lan_sync_bootstrapped"));
        if (!st.step()) return true;
        auto value = st.optional_text(0);
        return !(value && *value == "true");
    } catch (const std::exception&) {
        return true;
    }
}

std::optional<std::string> identity_assertion_for(const FollowerConfig& config) {
    if (!config.pool) return std::nullopt;
    try {
        auto conn = config.pool->acquire();
        auto st = conn->prepare("SELECT identity_assertion FROM org_device_keys WHERE id = ? AND is_deleted = 0");
        st.bind(1, config.device_id);
        if (!st.step()) return std::nullopt;
        return st.optional_text(0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string client_key_b64(const crypto::Key32& key) {
    return core::base64_encode(key.bytes.data(), key.bytes.size());
}

// What of the host's catch-up a link holds whole: the request that follows
// the last page it handed on, and the host that sent it. It outlives the
// link's sessions, so that a connection that ends while pages still wait to
// apply asks from after them, not for them again. Touched on the link's
// strand only.
struct HeldCatchUp {
    std::string leader;
    std::optional<wire::SyncRequestPayload> next;
    // The last chat history request a session sent, until a chunk that ends
    // a room's answer comes back: the host may have passed the answer into a
    // connection that was closing, counting it delivered, and this computer
    // asks for history only once in a while. A session that ends with the
    // request unanswered leaves it due, and the next admitted session sends
    // it first (a repeated answer adds nothing twice).
    std::optional<wire::ChatHistoryRequestPayload> unanswered_history;
    bool history_due = false;
};

// The request after `page`, read from the page alone; none for a retry
// pass's page or one that restarts the log, whose next request only the
// applied page can tell.
std::optional<wire::SyncRequestPayload> request_after(const wire::SyncResponsePayload& page) {
    if (page.retry_pass || page.restarted || page.current_version < page.since_version) return std::nullopt;
    wire::SyncRequestPayload next;
    next.since_version = page.current_version;
    if (page.current_version != 0) next.since_change_id = page.current_change_id;
    return next;
}

// How much of a message one read takes at most: each piece that arrives
// shows the host alive, however long the whole message takes.
constexpr std::size_t kReadPiece = std::size_t{64} * 1024;

// One connection's session with the leader: the handshake, then the frames.
class Session : public std::enable_shared_from_this<Session> {
public:
    using Done = std::function<void(std::optional<std::string>)>;
    // Asks the loop for the next outgoing frame; it calls `deliver` once one is there.
    using Pull = std::function<void()>;

    // `config` is the link's, which the session keeps alive; `lane` is the
    // link's lane, where the session's blocking work runs.
    Session(std::shared_ptr<const FollowerConfig> config, runtime::Lane lane, std::shared_ptr<void> mark,
            std::shared_ptr<WsStream> ws, crypto::Key32 session_secret, bool joining, Done done, Pull pull,
            std::chrono::milliseconds challenge_limit, std::shared_ptr<HeldCatchUp> held)
        : config_owner_(std::move(config)),
          config_(*config_owner_),
          lane_(std::move(lane)),
          mark_(std::move(mark)),
          challenge_limit_(challenge_limit),
          ws_(std::move(ws)),
          strand_(ws_->get_executor()),
          ping_timer_(strand_),
          attachment_timer_(ws_->get_executor()),
          snapshot_timer_(ws_->get_executor()),
          done_(std::move(done)),
          pull_(std::move(pull)),
          attachments_(config_owner_->attachment_bytes_in_flight),
          held_(std::move(held)) {
        rekey_secret_ = std::move(session_secret);
        want_snapshot_ = joining;
    }

    void run() {
        await_first(challenge_limit_, [self = shared_from_this()](beast::error_code ec) { self->on_challenge(ec); });
    }

    // The stop signal (or its loss): close and end normally.
    void shutdown() {
        if (ended_) return;
        log_out("[LocalSync] Received shutdown signal");
        stopping_ = true;
        // The close goes out; its answer is waited for a moment at most.
        attachment_timer_.cancel();
        snapshot_timer_.cancel();
        ping_timer_.cancel();
        ping_timer_.expires_after(std::chrono::seconds(1));
        ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->finish(std::nullopt);
        });
        ws_->async_close(websocket::close_reason{},
                         [self = shared_from_this()](beast::error_code) { self->finish(std::nullopt); });
    }

    // An outgoing frame from the queue; the session asks for the next one
    // once this one is written. One dropped here tells its receipt so.
    void deliver(OutgoingFrame outgoing) {
        if (ended_) return;
        wire::SyncMessage& frame = outgoing.frame;
        // A request the same as the one still waiting for its page (the one
        // asked at admission, asked again by the pages that were waiting to
        // apply) would have the host build the same page twice. Once a page
        // has come, the same request may go again (a person's full sync).
        if (auto* request = std::get_if<wire::SyncRequestPayload>(&frame)) {
            if (asked_ == *request) return pull_();
            asked_ = *request;
        }
        if (auto* history = std::get_if<wire::ChatHistoryRequestPayload>(&frame)) {
            held_->unanswered_history = *history;
            held_->history_due = false;
        }
        // A host that acknowledges changes is told which change-log entry a
        // change is, and the entry counts as delivered only once it says so.
        std::string ack_id;
        if (host_acknowledges_ && outgoing.receipt && name_change(frame, outgoing.receipt->change_id()))
            ack_id = outgoing.receipt->change_id();
        if (held_key_) {
            try {
                frame = seal_frame(*held_key_, config_.org_hash, frame);
            } catch (const std::exception& e) {
                log_err(std::string("[LocalSync] dropping a frame that failed to encrypt: ") + e.what());
                return pull_();
            }
        } else if (wire::is_entity_data_frame(frame)) {
            log_err("[LocalSync] dropping entity-data frame: no org channel key to encrypt with");
            return pull_();
        }
        std::string text;
        try {
            text = wire::write_sync_message(frame);
        } catch (const std::exception& e) {
            return finish(std::string("Failed to serialize message: ") + e.what());
        }
        write(std::move(text), "Failed to send message: ", true, true, {}, std::move(outgoing.receipt),
              std::move(ack_id));
    }

    // Names the change-log entry `change_id` in a change frame; false for
    // any other frame, or with no entry to name.
    static bool name_change(wire::SyncMessage& frame, const std::string& change_id) {
        if (change_id.empty()) return false;
        return std::visit(
            [&](auto& p) {
                using T = std::decay_t<decltype(p)>;
                if constexpr (std::is_same_v<T, wire::EntitySyncPayload> ||
                              std::is_same_v<T, wire::EntityDeletePayload> ||
                              std::is_same_v<T, wire::EntityRestorePayload>) {
                    p.change_id = change_id;
                    return true;
                } else {
                    return false;
                }
            },
            frame);
    }

    // The host is done with these changes: their entries are delivered.
    void changes_applied(const wire::ChangesAppliedPayload& applied) {
        for (const std::string& id : applied.change_ids) {
            auto it = awaiting_acks_.find(id);
            if (it == awaiting_acks_.end()) continue;
            SharedReceipt receipt = std::move(it->second);
            awaiting_acks_.erase(it);
            receipt->written();
        }
    }

    bool in_frame_loop() const { return in_loop_ && !ended_; }
    // Nothing of this session's is being written or waits to be.
    bool written_out() const { return !writing_ && outbox_.empty(); }
    bool ended() const { return ended_; }
    // The host sent its challenge on this connection: it runs and answers.
    bool host_answered() const { return host_answered_; }
    // The host was admitted on this connection (the frame loop ran).
    bool was_admitted() const { return was_admitted_; }
    // The stop signal ended this session (not the host, nor the network).
    bool stopped() const { return stopping_; }
    const std::string& leader() const { return leader_device_id_; }

    // Rows naming attachments were applied: the pass runs now, on the strand.
    void attachments_named() {
        asio::post(strand_,
                   [self = shared_from_this()] { self->ask_for_attachments_soon(std::chrono::milliseconds(0)); });
    }

private:
    // ---- handshake ----------------------------------------------------------

    template <class H>
    void await_first(std::chrono::milliseconds limit, H handler) {
        // Before the handshake is answered a control frame is a wrong
        // message, as anything else that is not text.
        ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::ping || non_text_) return;
            non_text_ = true;
            beast::get_lowest_layer(*ws_).socket().close();
        });
        beast::get_lowest_layer(*ws_).expires_after(limit);
        ws_->async_read(buffer_, [handler = std::move(handler)](beast::error_code ec, std::size_t) { handler(ec); });
    }

    static bool is_close(const beast::error_code& ec) {
        return ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
               ec == asio::error::connection_reset;
    }

    std::optional<wire::SyncMessage> take_text() {
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        try {
            return wire::parse_sync_message(text);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    void on_challenge(beast::error_code ec) {
        if (ended_) return;
        beast::get_lowest_layer(*ws_).expires_never();
        ws_->control_callback();
        if (non_text_) return finish("Expected a handshake challenge from the leader");
        if (ec == beast::error::timeout) return finish("Timed out waiting for the leader's handshake challenge");
        if (is_close(ec)) return finish("Leader closed the connection before the handshake");
        if (ec) return finish("WebSocket error before handshake: " + ec.message());
        if (!ws_->got_text()) return finish("Expected a handshake challenge from the leader");
        auto message = take_text();
        if (message) {
            host_answered_ = true;
            if (auto* error = std::get_if<wire::ErrorPayload>(&*message))
                return finish("Leader refused the connection: " + error->code + " " + error->message);
            if (auto* challenge = std::get_if<wire::HandshakeChallengePayload>(&*message)) {
                lane_.post([self = shared_from_this(), challenge = *challenge, secret = *rekey_secret_,
                            joining = want_snapshot_] {
                    auto answer = self->answer_challenge(challenge, secret, joining);
                    asio::post(self->strand_, [self, challenge, answer = std::move(answer)]() mutable {
                        if (self->ended_) return;
                        self->held_key_ = std::move(answer.held_key);
                        self->invite_key_ = std::move(answer.invite_key);
                        if (!answer.proven) return self->leave_unproven(challenge.host_device_id);
                        self->send_handshake(challenge, std::move(answer));
                    });
                });
                return;
            }
        }
        finish("Expected a handshake challenge from the leader");
    }

    // What the answer to a challenge needs of the keyring and the database,
    // found on the lane.
    struct ChallengeAnswer {
        std::optional<crypto::Key32> held_key;
        std::optional<crypto::Key32> invite_key;
        bool proven = false;
        std::string handshake;   // the handshake's text, when proven
        std::string transcript;  // what the host rebuilds from it
        std::optional<crypto::PublicKey> follower_public;
    };

    // On the lane: reads `config_` and its arguments only.
    ChallengeAnswer answer_challenge(const wire::HandshakeChallengePayload& challenge,
                                     const crypto::Key32& rekey_secret, bool joining) const {
        ChallengeAnswer answer;
        auto loaded = load_org_channel_key(config_.org_hash);
        if (loaded.found()) answer.held_key = loaded.key;
        if (config_.invite_code) {
            try {
                answer.invite_key = cached_invite_proof_key(*config_.invite_code, config_.org_hash);
            } catch (const std::exception& e) {
                log_err(std::string("[LocalSync] could not derive the invite proof: ") + e.what());
            }
        }
        answer.proven = challenge_proven(challenge, rekey_secret, joining, answer.held_key, answer.invite_key);
        if (answer.proven) make_handshake(challenge, rekey_secret, answer);
        return answer;
    }

    // Whether the host proved, over this connection's session key, what the
    // ack must prove later: a joiner's invitation, and the channel key this
    // computer holds or the host's directory key. Nothing signed goes to a
    // host that did not. On the lane.
    bool challenge_proven(const wire::HandshakeChallengePayload& challenge, const crypto::Key32& rekey_secret,
                          bool joining, const std::optional<crypto::Key32>& held_key,
                          const std::optional<crypto::Key32>& invite_key) const {
        const std::string session_public = crypto::device_public_key_b64(rekey_secret);
        const std::string transcript = challenge_transcript(session_public, challenge);
        const std::string proofs = challenge.host_proofs_b64.value_or("");
        const bool invite_ok = invite_key && challenge_proves_invitation(*invite_key, transcript, proofs);
        const bool key_ok = held_key && challenge_proves_key(*held_key, transcript, proofs);
        bool device_ok = false;
        if (!key_ok && challenge.host_device_id && challenge.host_device_proof_b64) {
            auto key = live_verified_device_key(config_.pool.get(), *challenge.host_device_id);
            device_ok =
                key && verify_leader_device_proof(*key, rekey_secret, transcript, *challenge.host_device_proof_b64);
        }
        if (joining && !invite_ok) return false;
        if (held_key) return key_ok || device_ok;
        return device_ok || invite_ok;
    }

    void leave_unproven(const std::optional<std::string>& claimed) {
        std::string host = claimed.value_or("");
        if (host.empty() && config_.coordinator_state)
            host = config_.coordinator_state->read()->leader_device_id.value_or("");
        log_err("[LocalSync] the device hosting sync" + (host.empty() ? std::string() : " (" + host + ")") +
                " did not prove it belongs to this practice before the handshake; sending it nothing");
        if (config_.coordinator_state) {
            auto st = config_.coordinator_state->write();
            st->last_error = kUnprovenHostText;
            if (!host.empty() && could_judge_host()) mark_unproven(*st, host);
        }
        finish(std::string(kUnprovenHostText));
    }

    // Whether this computer held what a host must prove (the practice's key
    // or an invitation's): one that held neither, such as a computer whose
    // key is not loaded yet, failed for its own reason, not the host's.
    bool could_judge_host() const { return held_key_ || invite_key_; }
    // The election passes over the place this connection reached, not the id
    // the host claimed, which a stranger may claim as well.
    void mark_unproven(CoordinatorState& st, const std::string& host) const {
        note_unproven_host(st, host, config_.leader_address, config_.leader_port);
    }

    // On the lane: the handshake for `challenge`, with its proofs (the peer
    // secret and the device secret are read here).
    void make_handshake(const wire::HandshakeChallengePayload& challenge, const crypto::Key32& rekey_secret,
                        ChallengeAnswer& answer) const {
        const std::string rekey_public = crypto::device_public_key_b64(rekey_secret);
        wire::HandshakePayload h;
        h.device_id = config_.device_id;
        h.org_hash = config_.org_hash;
        h.protocol_version = "1.0";
        h.device_name = config_.device_name;
        h.user_id = config_.user_id;
        h.user_display_name = config_.user_display_name;
        h.last_sync_version = 0;
        h.supports_encryption = answer.held_key.has_value();
        h.rekey_pubkey_b64 = rekey_public;
        h.identity_assertion = identity_assertion_for(config_);
        const std::int64_t now = crypto::unix_now_seconds();
        const std::string transcript =
            handshake_transcript(config_.device_id, config_.org_hash, now, challenge.challenge_b64, h.protocol_version,
                                 h.supports_encryption, rekey_public);
        if (auto secret = load_peer_secret(config_.org_hash, config_.device_id)) {
            h.auth_signature_b64 = handshake_signature(crypto::as_view(*secret), transcript);
            h.auth_timestamp = now;
            sodium_memzero(secret->data(), secret->size());
        }
        if (challenge.admission_pubkey_b64) {
            std::optional<crypto::Key32> device_secret = config_.link->read()->device_secret;
            if (!device_secret && config_.device_secret) device_secret = config_.device_secret();
            if (device_secret) {
                if (auto proof = device_key_proof(*device_secret, *challenge.admission_pubkey_b64, transcript)) {
                    h.device_key_proof_b64 = std::move(*proof);
                    h.auth_timestamp = now;
                }
                answer.follower_public = crypto::x25519_public_key(*device_secret);
            }
        }
        // What the host will rebuild from the handshake as sent (timestamp 0
        // when neither proof above went with it).
        answer.transcript = handshake_transcript(h, challenge.challenge_b64);
        // A computer of the practice shows it holds the practice's key, so
        // that whichever computer hosts can admit it on its device key.
        if (answer.held_key) h.org_key_proof_b64 = follower_key_proof(*answer.held_key, answer.transcript);
        // A joiner proves it knows the invite code without sending it: the
        // host it reaches may be any computer on the network.
        if (answer.invite_key) h.invite_proof_b64 = invite_proof(*answer.invite_key, answer.transcript);
        answer.handshake = wire::sync_message_to_json(h);
    }

    void send_handshake(const wire::HandshakeChallengePayload& challenge, ChallengeAnswer answer) {
        undecryptable_ = 0;
        challenge_b64_ = challenge.challenge_b64;
        transcript_ = std::move(answer.transcript);
        follower_public_ = answer.follower_public;
        send_plain(std::move(answer.handshake), [self = shared_from_this()](beast::error_code ec) {
            if (self->ended_) return;
            if (ec) return self->finish("Failed to send handshake: " + ec.message());
            self->await_first(self->config_.ack_limit, [self](beast::error_code ec2) { self->on_answer(ec2); });
        });
    }

    void on_answer(beast::error_code ec) {
        if (ended_) return;
        beast::get_lowest_layer(*ws_).expires_never();
        ws_->control_callback();
        if (non_text_) return finish("Expected text message for handshake ack");
        if (ec == beast::error::timeout) return finish("Timeout waiting for handshake ack");
        if (is_close(ec)) return finish("Connection closed before handshake ack");
        if (ec) return finish("Error receiving handshake ack: " + ec.message());
        if (!ws_->got_text()) return finish("Expected text message for handshake ack");
        auto message = take_text();
        if (message) {
            if (auto* error = std::get_if<wire::ErrorPayload>(&*message)) {
                if (error->code == "UNAUTHORIZED") {
                    std::string reason;
                    if (error->details && error->details->is_object()) {
                        auto it = error->details->find("admission");
                        if (it != error->details->end() && it->is_string()) reason = it->get<std::string>();
                    }
                    config_.coordinator_state->write()->last_error = admission_refusal_text(reason);
                }
                return finish("Handshake error: " + error->code + " - " + error->message);
            }
            if (auto* ack = std::get_if<wire::HandshakeAckPayload>(&*message)) {
                lane_.post([self = shared_from_this(), ack = *ack,
                            proof = ProofInputs{transcript_, want_snapshot_, held_key_, invite_key_, rekey_secret_}] {
                    auto outcome = self->check_ack(ack, proof);
                    asio::post(self->strand_, [self, ack, outcome = std::move(outcome)]() mutable {
                        if (self->ended_) return;
                        self->admitted(ack, std::move(outcome));
                    });
                });
                return;
            }
        }
        finish("Unexpected response to handshake");
    }

    // What the ack's checks read of the session, copied for the lane.
    struct ProofInputs {
        std::string transcript;
        bool joining = false;
        std::optional<crypto::Key32> held_key;
        std::optional<crypto::Key32> invite_key;
        std::optional<crypto::Key32> rekey_secret;
    };
    // What the lane found for an ack: whether the host proved itself, and
    // for one that did, the key taken from it, the first catch-up request
    // and the attachment store.
    struct AckOutcome {
        bool proven = false;
        bool may_take_key = false;
        std::optional<crypto::Key32> held_key;
        bool first_key_taken = false;
        std::optional<wire::SyncRequestPayload> catch_up;
        std::optional<AttachmentContext> attachments;
    };

    // On the lane: the ack's proofs, the key it carries written to the
    // keyring, and what the frame loop starts with read from the database.
    AckOutcome check_ack(const wire::HandshakeAckPayload& ack, const ProofInputs& in) const {
        AckOutcome out;
        out.proven = host_is_proven(ack, in, out.may_take_key);
        if (!out.proven) return out;
        out.held_key = in.held_key;
        adopt_key(ack, in, out);
        if (!in.joining) {
            out.catch_up = wire::SyncRequestPayload{};
            if (config_.catch_up) out.catch_up = config_.catch_up(ack.device_id, ack.current_sync_version);
        }
        out.attachments = open_attachment_context();
        return out;
    }

    // Before anything from the host is believed, the host must show that it
    // belongs to this practice: a joiner by the invite code, a member by the
    // channel key it holds or by the host's directory key; only the directory
    // key lets a device without a key take one. Sets `may_take_key`.
    bool host_is_proven(const wire::HandshakeAckPayload& ack, const ProofInputs& in, bool& may_take_key) const {
        const std::string bound = ack_transcript(in.transcript, ack);
        const bool invite_ok = in.joining && in.invite_key && ack.invite_ack_proof_b64 &&
                               verify_invite_ack(*in.invite_key, bound, *ack.invite_ack_proof_b64);
        if (in.joining && !invite_ok) return false;
        if (in.held_key) {
            may_take_key = (ack.leader_key_proofs_b64 &&
                            verify_leader_key_proofs(*in.held_key, bound, *ack.leader_key_proofs_b64)) ||
                           device_proof_verifies(ack, bound, in.rekey_secret);
            return may_take_key;
        }
        may_take_key = device_proof_verifies(ack, bound, in.rekey_secret);
        return may_take_key || invite_ok;
    }

    bool device_proof_verifies(const wire::HandshakeAckPayload& ack, const std::string& bound,
                               const std::optional<crypto::Key32>& rekey_secret) const {
        if (!ack.leader_device_proof_b64 || !rekey_secret) return false;
        auto key = live_verified_device_key(config_.pool.get(), ack.device_id);
        return key && verify_leader_device_proof(*key, *rekey_secret, bound, *ack.leader_device_proof_b64);
    }

    void admitted(const wire::HandshakeAckPayload& ack, AckOutcome outcome) {
        may_take_key_ = outcome.may_take_key;
        if (!outcome.proven) {
            log_err("[LocalSync] the device hosting sync (" + ack.device_id +
                    ") did not prove it belongs to this practice; leaving it");
            {
                auto st = config_.coordinator_state->write();
                st->last_error = kUnprovenHostText;
                if (could_judge_host()) mark_unproven(*st, ack.device_id);
            }
            return finish(std::string(kUnprovenHostText));
        }
        {
            auto st = config_.coordinator_state->write();
            if (st->last_error && st->last_error->starts_with("ADMISSION_REFUSED:")) st->last_error.reset();
            forget_unproven_host(*st, ack.device_id);
        }
        {
            auto link = config_.link->write();
            link->phase = LinkPhase::Connected;
            link->leader_device_id = ack.device_id;
            link->loop_without_key = !outcome.held_key;
        }
        // The key the ack carried is in the keyring by now (the lane wrote it
        // with no lock held). Frames queued meanwhile wait for the frame
        // loop, which seals them with it.
        held_key_ = std::move(outcome.held_key);
        attachment_context_ = std::move(outcome.attachments);
        host_acknowledges_ = ack.acknowledges_changes;
        if (auto& opened = link_opened_hook()) opened();
        if (outcome.first_key_taken) note_first_key();
        if (config_.coordinator_state) connect_device(*config_.coordinator_state->write(), ack.device_id);
        // Said once the host counts as connected here: whoever reads the
        // line and then asks for the status finds this computer connected,
        // not still looking for a host that admits it.
        log_out("[LocalSync] Handshake complete with leader: " + ack.device_id + " (peers: " +
                std::to_string(ack.peer_count) + ", leader_version: " + std::to_string(ack.current_sync_version) + ")");
        leader_device_id_ = ack.device_id;
        leader_version_ = ack.current_sync_version;
        if (want_snapshot_) {
            // The host seals the snapshot only to the handshake's rekey key,
            // so that key's secret is the one that opens it.
            snapshot_secret_ = rekey_secret_;
            request_snapshot();
        } else {
            wire::SyncRequestPayload request = std::move(*outcome.catch_up);
            if (held_->leader != ack.device_id) {
                held_->leader = ack.device_id;
                held_->next.reset();
            }
            // Pages this link holds whole may not have applied yet, so the
            // cursor read above can lag them: the request goes on from after
            // them, unless the host's log is now shorter than they were.
            if (held_->next && held_->next->since_version > request.since_version &&
                held_->next->since_version <= ack.current_sync_version) {
                log_out("[LocalSync] pages up to " + std::to_string(held_->next->since_version) +
                        " are here already; asking from there");
                request = *held_->next;
            }
            asked_ = request;
            config_.link->write()->catch_up_version = request.since_version;
            log_out("[LocalSync] requesting catch-up from " + ack.device_id + " since " +
                    std::to_string(request.since_version) + " (leader at " + std::to_string(ack.current_sync_version) +
                    ")");
            write(wire::sync_message_to_json(request), "", false, false, [](beast::error_code ec) {
                if (ec) log_err("[LocalSync] Failed to send sync request: " + ec.message());
            });
        }
        frame_loop();
    }

    // On the lane: it reads the database.
    wire::SyncRequestPayload catch_up_request(const std::string& leader, std::int64_t leader_version) const {
        wire::SyncRequestPayload request;
        if (config_.catch_up) request = config_.catch_up(leader, leader_version);
        return request;
    }

    // This computer holds the practice's channel key for the first time: the
    // election gives the host it joined a quiet start's time to prove that
    // it hosts before this computer could choose itself (see key_taken_at).
    void note_first_key() const {
        if (config_.coordinator_state)
            config_.coordinator_state->write()->key_taken_at = std::chrono::steady_clock::now();
    }

    // The snapshot request names the invitation by the proof, never by the code.
    std::string transcript_invite_text() const {
        return invite_key_ ? invite_proof(*invite_key_, transcript_) : std::string();
    }

    // On the lane, with no lock held: it writes the keyring. The key taken
    // goes to `out.held_key`.
    void adopt_key(const wire::HandshakeAckPayload& ack, const ProofInputs& in, AckOutcome& out) const {
        const std::uint64_t held_epoch = read_org_key_epoch(config_.org_hash);
        if (!ack.sealed_org_key_b64) return;
        if (!out.may_take_key) {
            log_err(
                "[LocalSync] the device hosting sync sent an org channel key without proving its device key; "
                "keeping the existing one");
            return;
        }
        if (ack.org_key_epoch < held_epoch) {
            log_err("[LocalSync] refusing an org channel key from generation " + std::to_string(ack.org_key_epoch) +
                    " while holding generation " + std::to_string(held_epoch));
            return;
        }
        crypto::Key32 key;
        try {
            auto sealed = core::base64_decode(*ack.sealed_org_key_b64);
            if (!sealed) throw std::runtime_error("not base64");
            auto envelope = crypto::deserialize_sealed_envelope(crypto::as_view(*sealed));
            if (!in.rekey_secret) throw std::runtime_error("no rekey key");
            auto plain = crypto::open_sealed_envelope(*in.rekey_secret, envelope);
            if (plain.size() != 32) {
                sodium_memzero(plain.data(), plain.size());
                throw std::runtime_error("wrong length");
            }
            std::copy(plain.begin(), plain.end(), key.bytes.begin());
            sodium_memzero(plain.data(), plain.size());
            store_org_channel_key(config_.org_hash, client_key_b64(key));
        } catch (const std::exception&) {
            log_err("[LocalSync] leader sent an org channel key we could not open; keeping the existing one");
            return;
        }
        if (!in.held_key || sodium_memcmp(in.held_key->bytes.data(), key.bytes.data(), 32) != 0)
            log_out("[LocalSync] adopted org channel key generation " + std::to_string(ack.org_key_epoch) +
                    " from the leader");
        write_org_key_epoch(config_.org_hash, ack.org_key_epoch);
        out.first_key_taken = !in.held_key;
        out.held_key = key;
    }

    // ---- the frame loop -----------------------------------------------------

    void frame_loop() {
        if (ended_) return;
        in_loop_ = true;
        was_admitted_ = true;
        last_heard_ = std::chrono::steady_clock::now();
        // A control frame (the websocket's own ping or pong) is the host heard.
        ws_->control_callback(
            [this](websocket::frame_type, beast::string_view) { last_heard_ = std::chrono::steady_clock::now(); });
        arm_read();
        on_ping_tick();
        on_attachment_tick();
        pull_();
    }

    // Reads a message piece by piece: the host is heard with every piece,
    // so a page that takes longer than the silence limit to arrive keeps
    // its link as long as its bytes come.
    void arm_read() {
        // Sealed frames that came before this session held the key its
        // snapshot brought are taken first, one per read, in the order they
        // came: the chain of reads stays one.
        if (held_key_ && !sealed_before_key_.empty()) {
            wire::SyncMessage held = std::move(sealed_before_key_.front());
            sealed_before_key_.pop_front();
            sealed_before_key_bytes_ -= sealed_size(held);
            asio::post(strand_, [self = shared_from_this(), held = std::move(held)]() mutable {
                if (self->ended_) return;
                self->handle_frame(std::move(held));
                if (!self->ended_ && !std::exchange(self->read_waits_, false)) self->arm_read();
            });
            return;
        }
        ws_->async_read_some(buffer_, kReadPiece, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (self->ended_) return;
            if (!ec) {
                self->last_heard_ = std::chrono::steady_clock::now();
                if (!self->ws_->is_message_done()) return self->arm_read();
            }
            self->on_frame(ec);
        });
    }

    void on_ping_tick() {
        if (ended_ || stopping_) return;
        // While a frame is being handled on the lane this computer reads
        // nothing, so what the host sent meanwhile waits unread: that is no
        // silence of the host's, and the count starts again once reading does.
        if (!frame_in_hand_ && std::chrono::steady_clock::now() - last_heard_ > config_.silence_limit) {
            log_err("[LocalSync] the device hosting sync sent nothing for " +
                    std::to_string(config_.silence_limit.count()) + " ms; dialling it again");
            return finish(std::string("The device hosting sync stopped answering"));
        }
        wire::PingPayload ping;
        ping.timestamp = core::rfc3339_now();
        ping.idle = config_.coordinator_state->read()->is_away;
        write(wire::sync_message_to_json(ping), "Failed to send ping: ", true, false);
        ping_timer_.expires_after(config_.ping_interval);
        ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->on_ping_tick();
        });
    }

    void on_frame(beast::error_code ec) {
        if (ended_) return;
        if (!ec) last_heard_ = std::chrono::steady_clock::now();
        if (is_close(ec)) {
            log_out("[LocalSync] Server closed connection");
            return finish(std::nullopt);
        }
        if (ec) return finish("Read error: " + ec.message());
        if (ws_->got_text()) {
            std::string text = beast::buffers_to_string(buffer_.data());
            buffer_.consume(buffer_.size());
            try {
                auto message = wire::parse_sync_message(text);
                handle_frame(std::move(message));
            } catch (const wire::WireError& e) {
                log_err(std::string("[LocalSync] Failed to parse message: ") + e.what());
            }
        } else {
            buffer_.consume(buffer_.size());
        }
        // A frame handed to the lane arms the next read once it is handled,
        // so that frames are taken in the order they came and the inbound
        // queue's wait for room holds the reading back.
        if (!ended_ && !std::exchange(read_waits_, false)) arm_read();
    }

    // Runs `job` on the lane, then `then` (if any) and the next read on the strand.
    void on_lane_then_read(std::function<void()> job, std::function<void()> then = {}) {
        read_waits_ = true;
        frame_in_hand_ = true;
        lane_.post([self = shared_from_this(), job = std::move(job), then = std::move(then)]() mutable {
            job();
            asio::post(self->strand_, [self, then = std::move(then)] {
                self->frame_in_hand_ = false;
                if (self->ended_) return;
                if (then) then();
                if (self->ended_) return;
                self->last_heard_ = std::chrono::steady_clock::now();
                self->arm_read();
            });
        });
    }

    void handle_frame(wire::SyncMessage message) {
        if (auto* sealed = std::get_if<wire::EncryptedPayload>(&message)) {
            if (!held_key_) {
                // A computer that just joined is admitted before it takes the
                // key its snapshot brings: what the host seals meanwhile (a
                // chat message relayed now comes no second time) waits for it.
                const std::size_t size = sealed_size(message);
                if (config_.link->read()->loop_without_key && sealed_before_key_.size() < kSealedBeforeKeyFrames &&
                    sealed_before_key_bytes_ + size <= kSealedBeforeKeyBytes) {
                    sealed_before_key_bytes_ += size;
                    sealed_before_key_.push_back(std::move(message));
                    return;
                }
                log_err("[LocalSync] Received encrypted frame but no org channel key; skipping");
                return;
            }
            wire::SyncMessage inner;
            try {
                inner = open_frame(*held_key_, config_.org_hash, *sealed);
            } catch (const std::exception& e) {
                ++undecryptable_;
                log_err(std::string("[LocalSync] Failed to decrypt frame: ") + e.what());
                if (undecryptable_ > 1) {
                    log_err("[LocalSync] " + std::to_string(undecryptable_) +
                            " undecryptable frames in a row; reconnecting to pick up the current org key");
                    finish(std::nullopt);
                }
                return;
            }
            undecryptable_ = 0;
            return handle_message(std::move(inner));
        }
        if (held_key_ && wire::is_entity_data_frame(message)) {
            log_err("[LocalSync] refusing plaintext entity-data frame (org channel key is established)");
            return;
        }
        // Only the host that holds the key may say a change arrived: one
        // taken unsealed would let a forged word keep a change from going again.
        if (held_key_ && std::holds_alternative<wire::ChangesAppliedPayload>(message)) {
            log_err("[LocalSync] refusing a plaintext acknowledgement of changes (org channel key is established)");
            return;
        }
        handle_message(std::move(message));
    }

    void handle_message(wire::SyncMessage message) {
        if (auto* applied = std::get_if<wire::ChangesAppliedPayload>(&message)) return changes_applied(*applied);
        if (auto* refused = std::get_if<wire::RemovalRefusedPayload>(&message)) {
            std::string reason = refused->reason;
            if (reason != "not_administrator" && reason != "author_not_verified" && reason != "restored_since")
                reason = "author_not_verified";
            auto st = config_.coordinator_state->write();
            record_removal_refusal(*st,
                                   RemovalRefusal{config_.device_id, refused->device_id, reason, core::rfc3339_now()});
            return;
        }
        // The host's own time: this computer's stamps stay within a day of it.
        if (auto* pong = std::get_if<wire::PongPayload>(&message)) db::hlc_note_host_time(pong->timestamp);
        if (auto* roster = std::get_if<wire::PeerRosterPayload>(&message)) return merge_roster(*roster);
        if (auto* chunk = std::get_if<wire::SnapshotChunkPayload>(&message)) {
            snapshot_chunks_.keep(want_snapshot_, std::move(*chunk));
            return;
        }
        if (auto* complete = std::get_if<wire::SnapshotCompletePayload>(&message)) return finish_snapshot(*complete);
        if (auto* error = std::get_if<wire::ErrorPayload>(&message);
            error && error->code == "SNAPSHOT_RATE_LIMITED" && want_snapshot_ && snapshot_secret_)
            return request_snapshot_later();
        if (auto* asked = std::get_if<wire::AttachmentRequestPayload>(&message))
            return serve_attachment(asked->attachment_id);
        if (auto* piece = std::get_if<wire::AttachmentChunkPayload>(&message)) return receive_attachment_chunk(*piece);
        if (auto* missing = std::get_if<wire::AttachmentNotFoundPayload>(&message)) {
            attachments_.forget(missing->attachment_id);
            return;
        }
        if (auto* chunk = std::get_if<wire::ChatHistoryChunkPayload>(&message);
            chunk && chunk->is_last && chunk->for_device_id == config_.device_id) {
            held_->unanswered_history.reset();
            config_.link->write()->history_answered = true;
        }
        if (config_.inbound) {
            const auto files_soon = attachment_pass_after(message);
            if (auto* page = std::get_if<wire::SyncResponsePayload>(&message)) {
                // A page answering a request for some tables only says
                // nothing of the others: the next request is the cursor's.
                const bool some_tables = asked_ && asked_->entity_types;
                asked_.reset();
                held_->leader = page->sender_device_id.empty() ? leader_device_id_ : page->sender_device_id;
                held_->next = some_tables ? std::nullopt : request_after(*page);
            }
            // The inbound handler applies chat frames at once and may wait
            // for room in its queue: on the lane.
            on_lane_then_read([config = config_owner_,
                               message = std::move(message)]() mutable { config->inbound(std::move(message)); },
                              [this, files_soon] {
                                  if (files_soon) ask_for_attachments_soon(*files_soon);
                              });
            return;
        }
        if (wire::is_entity_data_frame(message))
            log_err("[LocalSync] nothing applies incoming sync data yet; dropping a " +
                    std::string(wire::variant_name(message)) + " frame");
    }

    void request_snapshot() {
        wire::SnapshotRequestPayload request;
        request.invite_code = transcript_invite_text();
        request.device_id = config_.device_id;
        request.device_name = config_.device_name;
        request.recipient_pubkey_b64 = crypto::device_public_key_b64(*snapshot_secret_);
        write(wire::sync_message_to_json(request), "", false, false, [](beast::error_code ec) {
            if (ec)
                log_err("[LocalSync] Failed to send snapshot request: " + ec.message());
            else
                log_out("[LocalSync] Snapshot requested for onboarding (encrypted)");
        });
    }

    // The host turned the request away as too soon after an earlier one (a
    // join cut short and dialled again): without the snapshot this computer
    // has no practice, so it asks again once the host's interval has passed.
    void request_snapshot_later() {
        log_out("[LocalSync] The host asked for a pause between snapshot requests; asking again in " +
                std::to_string(config_.snapshot_retry_after.count()) + " ms");
        snapshot_timer_.expires_after(config_.snapshot_retry_after);
        snapshot_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->ended_ || self->stopping_ || !self->want_snapshot_ || !self->snapshot_secret_) return;
            self->request_snapshot();
        });
    }

    void merge_roster(const wire::PeerRosterPayload& roster) {
        auto st = config_.coordinator_state->write();
        // The roster names every computer the host exchanges changes with
        // now; one no longer in it has left the host, not this computer.
        std::set<std::string> listed;
        for (const auto& entry : roster.entries) listed.insert(entry.device_id);
        for (auto it = added_devices_.begin(); it != added_devices_.end();) {
            if (!listed.contains(*it) && *it != leader_device_id_) {
                st->connected_devices.erase(*it);
                it = added_devices_.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& entry : roster.entries)
            if (entry.device_id != config_.device_id) connect_device(*st, entry.device_id);
        // Who hosts is this computer's election's to say, not the roster's:
        // a roster still arriving from a host the election has left names
        // that host, and taking its word would send the next connection back
        // there. A known peer keeps its flag; one first named here is the
        // host only when the election chose it.
        for (const auto& entry : roster.entries) {
            if (entry.device_id == config_.device_id) continue;
            auto known = std::find_if(st->peers.begin(), st->peers.end(),
                                      [&](const DiscoveredPeer& p) { return p.device_id == entry.device_id; });
            if (known != st->peers.end()) {
                known->user_id = entry.user_id;
                known->user_display_name = entry.user_display_name;
                known->is_away = entry.is_away;
                if (known->ip_address.empty()) known->last_seen = db::hlc_now();
                continue;
            }
            DiscoveredPeer peer;
            peer.device_id = entry.device_id;
            peer.org_hash = config_.org_hash;
            peer.last_seen = db::hlc_now();
            peer.user_id = entry.user_id;
            peer.user_display_name = entry.user_display_name;
            peer.is_leader = st->leader_device_id == entry.device_id;
            peer.is_away = entry.is_away;
            st->peers.push_back(std::move(peer));
        }
    }

    // ---- the snapshot -------------------------------------------------------

    // Only the snapshot this session asked for, sealed to this session's
    // snapshot key, is imported; only keys sealed the same way are taken, and
    // never in place of a channel key already held (the ack delivers keys).
    void finish_snapshot(const wire::SnapshotCompletePayload& done) {
        if (!want_snapshot_ || !snapshot_secret_) {
            log_err("[LocalSync] ignoring a snapshot this device did not ask for");
            snapshot_chunks_.take();
            return;
        }
        if (!done.snapshot_encrypted) {
            log_err("[LocalSync] refusing a snapshot that was not sealed to this device; nothing imported");
            snapshot_chunks_.take();
            return;
        }
        // Opening, importing and taking the keys read and write the database
        // and the keyring: on the lane, with the chunks handed over.
        auto outcome = std::make_shared<SnapshotOutcome>();
        on_lane_then_read(
            [self = shared_from_this(), chunks = snapshot_chunks_.take(), done, secret = *snapshot_secret_,
             held = held_key_, leader = leader_device_id_, version = leader_version_, outcome]() mutable {
                *outcome = self->import_snapshot(std::move(chunks), done, secret, std::move(held), leader, version);
            },
            [this, outcome] {
                if (outcome->held_key) {
                    held_key_ = std::move(outcome->held_key);
                    config_.link->write()->loop_without_key = false;
                }
                if (!outcome->catch_up) return;
                config_.link->write()->catch_up_version = outcome->catch_up->since_version;
                send_plain(wire::sync_message_to_json(*outcome->catch_up), [](beast::error_code ec) {
                    if (ec)
                        log_err("[LocalSync] Failed to send the catch-up request after the import: " + ec.message());
                });
            });
    }

    struct SnapshotOutcome {
        std::optional<crypto::Key32> held_key;             // a key first taken with the snapshot
        std::optional<wire::SyncRequestPayload> catch_up;  // imported: the request that follows
    };

    // On the lane: assembles, opens and imports the snapshot, and takes the
    // keys sealed with it.
    SnapshotOutcome import_snapshot(std::vector<wire::SnapshotChunkPayload> chunks,
                                    const wire::SnapshotCompletePayload& done, const crypto::Key32& secret,
                                    std::optional<crypto::Key32> held, const std::string& leader,
                                    std::int64_t leader_version) const {
        SnapshotOutcome out;
        std::optional<std::string> assembled;
        try {
            assembled = wire::assemble_snapshot_chunks(std::move(chunks), done.final_checksum);
        } catch (const std::exception& e) {
            log_err(std::string("[LocalSync] Snapshot assembly failed: ") + e.what());
            config_.coordinator_state->write()->last_error =
                std::string("This device could not assemble the practice data sent to it, so it is still empty: ") +
                e.what();
        }
        bool imported = false;
        if (assembled) {
            std::string document;
            try {
                document = open_sealed_snapshot(secret, *assembled);
            } catch (const std::exception&) {
                log_err("[LocalSync] Failed to open sealed snapshot; aborting import");
                return out;
            }
            assembled.reset();
            imported = import_document(done, document);
        }
        out.held_key = take_snapshot_keys(done, secret, held);
        if (imported) out.catch_up = catch_up_request(leader, leader_version);
        return out;
    }

    bool import_document(const wire::SnapshotCompletePayload& done, const std::string& document) const {
        core::Json summary;
        try {
            if (!config_.pool) throw std::runtime_error("no organization database is open");
            summary = data_port().import_snapshot(*config_.pool, config_.org_hash, document);
        } catch (const std::exception& e) {
            log_err(std::string("[LocalSync] Snapshot import failed: ") + e.what());
            config_.coordinator_state->write()->last_error =
                std::string("This device could not import the practice data it received, so it is still empty: ") +
                e.what();
            return false;
        }
        std::size_t types = 0;
        if (summary.is_object()) {
            auto counts = summary.find("entity_counts");
            if (counts != summary.end() && counts->is_object()) types = counts->size();
        }
        log_out("[LocalSync] Snapshot imported: " + std::to_string(done.total_size) + " bytes across " +
                std::to_string(types) + " entity types");
        config_.link->write()->onboarded = true;
        try {
            auto conn = config_.pool->acquire();
            auto st = conn->prepare(
                "INSERT INTO settings (key, value, updated_at) VALUES (?, 'true', ?) ON CONFLICT(key) DO UPDATE SET "
                "value = 'true', updated_at = excluded.updated_at");
            st.bind(1, std::string("lan_sync_bootstrapped"));
            st.bind(2, core::rfc3339_now());
            st.step();
        } catch (const std::exception& e) {
            core::log_warn("[LocalSync] could not note that this computer has the practice's copy: {}", e.what());
        }
        config_.coordinator_state->write()->last_error.reset();
        return true;
    }

    // On the lane: the channel key first taken from the snapshot, if any.
    std::optional<crypto::Key32> take_snapshot_keys(const wire::SnapshotCompletePayload& done,
                                                    const crypto::Key32& secret,
                                                    const std::optional<crypto::Key32>& held) const {
        std::optional<crypto::Key32> taken;
        if (!done.sealed_keys_b64) {
            if (done.org_channel_key_b64 || done.peer_auth_secret_b64)
                log_err("[LocalSync] ignoring keys that came with the snapshot unsealed");
            return taken;
        }
        auto keys = open_snapshot_keys(secret, *done.sealed_keys_b64);
        if (!keys) {
            log_err("[LocalSync] could not open the keys that came with the snapshot; none taken");
            return taken;
        }
        if (keys->org_channel_key_b64) {
            if (held) {
                log_err("[LocalSync] keeping the held org channel key; a snapshot never replaces it");
            } else {
                try {
                    store_org_channel_key(config_.org_hash, *keys->org_channel_key_b64);
                    auto loaded = load_org_channel_key(config_.org_hash);
                    if (loaded.found()) taken = loaded.key;
                    log_out("[LocalSync] Org channel key stored");
                    if (taken) note_first_key();
                } catch (const std::exception& e) {
                    log_err(std::string("[LocalSync] Failed to store org channel key: ") + e.what());
                }
            }
            sodium_memzero(keys->org_channel_key_b64->data(), keys->org_channel_key_b64->size());
        }
        if (keys->peer_auth_secret_b64) {
            std::string& text = *keys->peer_auth_secret_b64;
            const std::string account = config_.org_hash + ":" + config_.device_id;
            core::Bytes value(text.begin(), text.end());
            bool retained = false;
            try {
                platform::keyring_set_secret(kPeerSecretService, account, value);
                core::Bytes back = platform::keyring_get_secret(kPeerSecretService, account);
                retained = back == value;
                sodium_memzero(back.data(), back.size());
            } catch (const std::exception&) {
                // `retained` stays false, which the lines below handle.
            }
            sodium_memzero(value.data(), value.size());
            sodium_memzero(text.data(), text.size());
            if (!retained)
                log_err(
                    "[LocalSync] the OS keyring did not retain the peer auth secret; sync will work now but this "
                    "device may need a fresh invite after a restart");
            log_out("[LocalSync] Peer auth secret stored for org_hash=" + config_.org_hash);
        }
        return taken;
    }

    // ---- attachments --------------------------------------------------------

    // Attachments move only where the organization's attachment store
    // opens. On the lane.
    std::optional<AttachmentContext> open_attachment_context() const {
        if (!config_.pool) return std::nullopt;
        try {
            return data_port().open_attachment_store(config_.pool);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    void on_attachment_tick() {
        if (ended_ || stopping_) return;
        request_missing_attachments();
        attachment_timer_.expires_after(config_.attachment_interval);
        attachment_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->on_attachment_tick();
        });
    }

    // A chat message may name a file this computer lacks: the pass runs
    // shortly after it arrived instead of at the next interval. An envelope
    // is applied before the inbound handler returns; a practice-room row
    // waits in the apply queue, so its pass runs a little later.
    static std::optional<std::chrono::milliseconds> attachment_pass_after(const wire::SyncMessage& message) {
        if (std::holds_alternative<wire::ChatEnvelopePayload>(message) ||
            std::holds_alternative<wire::ChatHistoryChunkPayload>(message))
            return std::chrono::milliseconds(50);
        if (auto* row = std::get_if<wire::EntitySyncPayload>(&message); row && row->entity_type == "chat_message")
            return std::chrono::milliseconds(500);
        return std::nullopt;
    }

    // Brings the next attachment pass forward to `delay` from now (never
    // later than it already is); the pass re-arms the interval itself.
    void ask_for_attachments_soon(std::chrono::milliseconds delay) {
        if (ended_ || stopping_ || !in_loop_) return;
        const auto due = std::chrono::steady_clock::now() + delay;
        if (attachment_timer_.expiry() <= due) return;
        attachment_timer_.expires_at(due);
        attachment_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->on_attachment_tick();
        });
    }

    // The store is read on the lane; the requests go from the strand.
    void request_missing_attachments() {
        if (!attachment_context_ || !held_key_) return;
        lane_.post([self = shared_from_this(), context = *attachment_context_] {
            std::vector<std::string> ids;
            try {
                ids = data_port().list_missing_attachments(context);
            } catch (const std::exception& e) {
                log_err(std::string("[LocalSync] could not compute missing attachments: ") + e.what());
                return;
            }
            asio::post(self->strand_, [self, ids = std::move(ids)] {
                if (!self->ended_) self->ask_for_attachments(ids);
            });
        });
    }

    void ask_for_attachments(const std::vector<std::string>& ids) {
        if (!held_key_) return;
        auto failed = std::make_shared<bool>(false);
        for (const std::string& id : ids) {
            if (!attachments_.ask(id)) continue;  // chunks of it are arriving
            const wire::SyncMessage request{std::in_place_type<wire::AttachmentRequestPayload>,
                                            wire::AttachmentRequestPayload{id}};
            std::string text;
            try {
                text = wire::write_sync_message(seal_frame(*held_key_, config_.org_hash, request));
            } catch (const std::exception&) {
                text = wire::write_sync_message(request);
            }
            send_plain(std::move(text), [failed](beast::error_code ec) {
                if (!ec || *failed) return;
                *failed = true;
                log_err("[LocalSync] failed to request attachment: " + ec.message());
            });
        }
    }

    // The attachment is read on the lane; the chunks go one at a time, each
    // sealed as it leaves; a failed send stops the rest.
    void serve_attachment(const std::string& id) {
        if (!attachment_context_ || !held_key_) return;
        auto chunks = std::make_shared<std::optional<std::vector<wire::AttachmentChunkPayload>>>();
        auto read = std::make_shared<bool>(false);
        on_lane_then_read(
            [context = *attachment_context_, id, chunks, read] {
                try {
                    *chunks = data_port().read_attachment_for_transfer(context, id);
                    *read = true;
                } catch (const std::exception& e) {
                    log_err("[LocalSync] failed to serve attachment " + id + ": " + e.what());
                }
            },
            [this, id, chunks, read] {
                if (*read) serve_read_attachment(id, std::move(*chunks));
            });
    }

    void serve_read_attachment(const std::string& id, std::optional<std::vector<wire::AttachmentChunkPayload>> chunks) {
        if (!held_key_) return;
        if (!chunks) {
            send_plain(wire::sync_message_to_json(wire::AttachmentNotFoundPayload{{id}}), [](beast::error_code) {});
            return;
        }
        log_out("[LocalSync] sending attachment " + id + " (" + std::to_string(chunks->size()) + " chunks)");
        serve_next_chunk(std::make_shared<std::vector<wire::AttachmentChunkPayload>>(std::move(*chunks)), 0);
    }

    void serve_next_chunk(std::shared_ptr<std::vector<wire::AttachmentChunkPayload>> chunks, std::size_t index) {
        if (ended_ || index >= chunks->size() || !held_key_) return;
        std::string text;
        try {
            text = wire::write_sync_message(seal_frame(*held_key_, config_.org_hash, std::move((*chunks)[index])));
        } catch (const std::exception& e) {
            log_err(std::string("[LocalSync] refusing to serve attachment unsealed: ") + e.what());
            return;
        }
        (*chunks)[index] = {};
        send_plain(std::move(text), [self = shared_from_this(), chunks, index](beast::error_code ec) {
            if (!ec) self->serve_next_chunk(chunks, index + 1);
        });
    }

    void receive_attachment_chunk(const wire::AttachmentChunkPayload& chunk) {
        if (!attachment_context_) return;
        auto outcome = attachments_.accept(chunk);
        using R = AttachmentTransfers::Result;
        switch (outcome.result) {
            case R::NotAsked:
                log_err("[LocalSync] dropping a chunk of attachment " + chunk.attachment_id +
                        " that this device did not ask for");
                return;
            case R::OverBudget:
                log_err("[LocalSync] dropping the transfer of attachment " + chunk.attachment_id + ": more than " +
                        std::to_string(config_.attachment_bytes_in_flight) +
                        " bytes of attachments in flight; asking again later");
                return;
            case R::Refused:
                log_err("[LocalSync] bad attachment chunk for " + chunk.attachment_id + ": " + outcome.error);
                return;
            case R::Kept:
                return;
            case R::Complete:
                break;
        }
        // Verified and stored on the lane.
        on_lane_then_read(
            [context = *attachment_context_, complete = std::move(*outcome.complete), id = chunk.attachment_id] {
                try {
                    data_port().store_received_attachment(context, complete);
                    log_out("[LocalSync] attachment " + id + " replicated locally");
                } catch (const std::exception& e) {
                    log_err("[LocalSync] failed to store replicated attachment " + id + ": " + e.what());
                }
            });
    }

    // ---- writing ------------------------------------------------------------

    struct Pending {
        std::string text;
        std::string failure;  // the session's failure text prefix when `fatal`
        bool fatal = false;
        bool pull_after = false;
        std::function<void(beast::error_code)> after;
        SharedReceipt receipt;  // told written once the text is out
        // Set: the receipt is told only once the host acknowledges this entry.
        std::string ack_id;
    };

    void send_plain(std::string text, std::function<void(beast::error_code)> after) {
        write(std::move(text), "", false, false, std::move(after));
    }

    void write(std::string text, std::string failure, bool fatal, bool pull_after,
               std::function<void(beast::error_code)> after = {}, SharedReceipt receipt = nullptr,
               std::string ack_id = {}) {
        outbox_.push_back(Pending{std::move(text), std::move(failure), fatal, pull_after, std::move(after),
                                  std::move(receipt), std::move(ack_id)});
        if (!writing_) write_next();
    }

    void write_next() {
        if (ended_ || outbox_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        ws_->text(true);
        ws_->async_write(asio::buffer(outbox_.front().text),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             Pending done = std::move(self->outbox_.front());
                             self->outbox_.pop_front();
                             if (!ec && done.receipt) {
                                 if (done.ack_id.empty())
                                     done.receipt->written();
                                 else if (!self->ended_)
                                     self->awaiting_acks_[done.ack_id] = std::move(done.receipt);
                             }
                             if (done.after) done.after(ec);
                             if (self->ended_) return;
                             if (ec && done.fatal) return self->finish(done.failure + ec.message());
                             if (done.pull_after) self->pull_();
                             self->write_next();
                         });
    }

    // Counts `device_id` as connected through this session; the session
    // takes back only the entries it added (the computer may host others).
    void connect_device(CoordinatorState& st, const std::string& device_id) {
        if (!st.connected_devices.contains(device_id)) added_devices_.insert(device_id);
        note_device_connected(st, device_id, name_of_peer(st, device_id));
    }

    // The session's end: the host it reached is away from now on; the others
    // of its roster are only out of reach, and say nothing of their own. On
    // the lane (it reads the log's position).
    static void release_devices(const FollowerConfig& config, const std::set<std::string>& added,
                                const std::string& leader) {
        if (added.empty() || !config.coordinator_state) return;
        std::int64_t position = 0;
        if (added.contains(leader) && config.pool) position = change_log_position(*config.pool);
        auto st = config.coordinator_state->write();
        for (const auto& id : added) {
            if (id == leader)
                note_device_away(*st, id, position);
            else
                st->connected_devices.erase(id);
        }
    }

    void finish(std::optional<std::string> failure) {
        if (ended_) return;
        ended_ = true;
        in_loop_ = false;
        ping_timer_.cancel();
        attachment_timer_.cancel();
        snapshot_timer_.cancel();
        snapshot_chunks_.take();
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(*ws_).socket();
        if (!stopping_ && socket.is_open()) {
            socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        } else if (stopping_) {
            socket.close(ignored);
        }
        rekey_secret_.reset();
        snapshot_secret_.reset();
        held_key_.reset();
        invite_key_.reset();
        sealed_before_key_.clear();
        sealed_before_key_bytes_ = 0;
        // Written but never acknowledged: the host may not have applied them
        // before the link went, so their entries go again on the next link.
        awaiting_acks_.clear();
        // What is queued from now on waits for the next session, which
        // starts with the key the keyring holds.
        config_.link->write()->loop_without_key = false;
        // The loop hears of the end after the lane's jobs for this session,
        // the release of its devices last, so that a next session's devices
        // are never released by this one.
        lane_.post([config = config_owner_, added = std::exchange(added_devices_, {}), leader = leader_device_id_,
                    done = std::exchange(done_, nullptr), failure = std::move(failure), mark = mark_]() mutable {
            release_devices(*config, added, leader);
            if (done) done(std::move(failure));
        });
    }

    std::shared_ptr<const FollowerConfig> config_owner_;
    const FollowerConfig& config_;
    // The session's handlers run on the link's strand and never block: what
    // reads the database or the keyring, or hands a frame to the inbound
    // queue (which may wait for room), runs on the lane, with copies of what
    // it needs, and its outcome comes back to the strand.
    runtime::Lane lane_;
    std::shared_ptr<void> mark_;  // the link's stop waits while the session lives
    std::chrono::milliseconds challenge_limit_;
    std::shared_ptr<WsStream> ws_;
    asio::any_io_executor strand_;  // the link's strand, which the socket is on
    asio::steady_timer ping_timer_;
    asio::steady_timer attachment_timer_;
    asio::steady_timer snapshot_timer_;
    Done done_;
    Pull pull_;
    SnapshotChunks snapshot_chunks_;
    AttachmentTransfers attachments_;
    std::optional<AttachmentContext> attachment_context_;
    std::int64_t leader_version_ = 0;
    beast::flat_buffer buffer_;
    std::deque<Pending> outbox_;
    bool writing_ = false;
    bool want_snapshot_ = false;
    bool non_text_ = false;
    bool in_loop_ = false;
    bool ended_ = false;
    bool stopping_ = false;
    bool may_take_key_ = false;
    bool host_answered_ = false;
    bool was_admitted_ = false;
    // The host's acknowledgement said it answers each named change.
    bool host_acknowledges_ = false;
    // Change-log entries written to that host and not yet acknowledged.
    std::map<std::string, SharedReceipt> awaiting_acks_;
    std::shared_ptr<HeldCatchUp> held_;
    // The last catch-up request this session sent, until a page comes.
    std::optional<wire::SyncRequestPayload> asked_;
    // A frame went to the lane: the next read is armed once it has been handled.
    bool read_waits_ = false;
    // From a frame's hand-over to the lane until reading goes on after it.
    bool frame_in_hand_ = false;
    // When the host last sent a frame (the frame loop's silence check).
    std::chrono::steady_clock::time_point last_heard_{};
    std::uint32_t undecryptable_ = 0;
    std::string challenge_b64_;
    std::string transcript_;
    std::string leader_device_id_;
    // The computers this session counted as connected (see connect_device).
    std::set<std::string> added_devices_;
    std::optional<crypto::Key32> rekey_secret_;
    std::optional<crypto::Key32> snapshot_secret_;
    std::optional<crypto::Key32> held_key_;
    // Sealed frames received while a joining session waits for the key its
    // snapshot brings (bounded; beyond it they are skipped as before).
    static constexpr std::size_t kSealedBeforeKeyFrames = 256;
    static constexpr std::size_t kSealedBeforeKeyBytes = std::size_t{16} << 20;
    static std::size_t sealed_size(const wire::SyncMessage& message) {
        const auto* sealed = std::get_if<wire::EncryptedPayload>(&message);
        return sealed ? sealed->n.size() + sealed->c.size() : 0;
    }
    std::deque<wire::SyncMessage> sealed_before_key_;
    std::size_t sealed_before_key_bytes_ = 0;
    std::optional<crypto::Key32> invite_key_;
    std::optional<crypto::PublicKey> follower_public_;
};

}  // namespace

// ---- the connection loop ------------------------------------------------------

// What of a link is still pending on the shared io_context and the worker
// pool: its live session and each of its handlers and jobs that may go on to
// use the link's pool. The link's stop waits for none to be left.
struct LinkQuiet {
    std::mutex mutex;  // guards active and ended
    std::condition_variable changed;
    std::size_t active = 0;
    bool ended = false;  // the loop has ended and starts nothing more
};

std::shared_ptr<void> quiet_mark(const std::shared_ptr<LinkQuiet>& quiet) {
    {
        std::lock_guard g(quiet->mutex);
        ++quiet->active;
    }
    return std::shared_ptr<void>(nullptr, [quiet](void*) {
        std::lock_guard g(quiet->mutex);
        if (--quiet->active == 0) quiet->changed.notify_all();
    });
}

struct LeaderClient::Impl : std::enable_shared_from_this<LeaderClient::Impl> {
    explicit Impl(FollowerConfig c)
        : config(std::move(c)),
          strand(asio::make_strand(config.runtime->io())),
          lane(*config.runtime, "lan-link"),
          retry_timer(strand) {
        auto [stop_sender, stop_receiver] = runtime::bounded_queue<runtime::Unit>(1);
        stop_tx.emplace(std::move(stop_sender));
        stop_rx.emplace(std::move(stop_receiver));
        auto [out_sender, out_receiver] = runtime::bounded_queue<OutgoingFrame>(kOutgoingQueueCapacity);
        out_tx.emplace(std::move(out_sender));
        out_rx.emplace(std::move(out_receiver));
        url = "ws://" + config.leader_address + ":" + std::to_string(config.leader_port);
        if (!config.random) {
            auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
            config.random = [engine] { return (*engine)(); };
        }
    }

    FollowerConfig config;
    // The link's handlers run on a strand of the runtime's io_context, so
    // that they never run at once; its blocking work runs on the lane.
    asio::strand<asio::io_context::executor_type> strand;
    runtime::Lane lane;
    std::shared_ptr<LinkQuiet> quiet = std::make_shared<LinkQuiet>();
    asio::steady_timer retry_timer;
    // The wait for queued frames to be written when the program stops.
    std::optional<asio::steady_timer> drain_timer;
    std::chrono::steady_clock::time_point drain_until;
    std::optional<runtime::QueueSender<runtime::Unit>> stop_tx;
    std::optional<runtime::QueueReceiver<runtime::Unit>> stop_rx;
    std::optional<runtime::QueueSender<OutgoingFrame>> out_tx;
    std::optional<runtime::QueueReceiver<OutgoingFrame>> out_rx;
    std::string url;

    // Touched on the strand only.
    std::uint32_t attempt = 0;
    bool stop_requested = false;
    bool stop_gone = false;
    bool waiting = false;
    // Revoked and refused after the longest wait: no try until retry_now.
    bool parked = false;
    bool connecting = false;
    bool ended = false;
    std::uint64_t wait_generation = 0;
    std::shared_ptr<WsStream> ws;
    // The connection being opened: its session key and whether it joins.
    std::optional<crypto::Key32> session_secret;
    bool joining = false;
    std::shared_ptr<Session> session;
    std::optional<OutgoingFrame> held_frame;
    bool pulling = false;
    std::shared_ptr<HeldCatchUp> held_catch_up = std::make_shared<HeldCatchUp>();
    // The host whose admitted link just ended for no stop of ours: the next
    // dial, made at once with the probe's limits, tells whether it is gone.
    std::optional<std::string> probe_host;
    bool ever_admitted = false;
    std::uint32_t quick_dials_used = 0;
    std::uint32_t refused_dials_used = 0;

    void begin() {
        arm_stop();
        cycle();
    }

    void arm_stop() {
        // The waiting handler holds this loop weakly: the loop owns the
        // receiver, and a strong hold would keep both alive for ever.
        stop_rx->async_recv(strand, weak_from_this(), [](Impl& self, std::optional<runtime::Unit> m) {
            if (self.ended) return;
            if (m)
                self.stop_requested = true;
            else
                self.stop_gone = true;
            if (self.session && self.session->in_frame_loop()) return self.drain_then_shut_down();
            if (self.session) self.session->shutdown();
            if (self.waiting || self.parked) return self.end("[LocalSync] Client shutting down during retry wait");
            if (self.connecting && m && self.ws) {
                beast::error_code ignored;
                beast::get_lowest_layer(*self.ws).socket().close(ignored);
            }
        });
    }

    // The program stops while the link is up: the frames already queued (a
    // change sent in the last moment) are written before the close, for a
    // second at most.
    void drain_then_shut_down() {
        drain_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        drain_timer.emplace(strand);
        drain_step();
    }

    void drain_step() {
        if (!session) return;
        // Waiting on an empty queue with nothing left to write: drained.
        const bool drained = !session->in_frame_loop() || (pulling && !held_frame && session->written_out());
        if (drained || std::chrono::steady_clock::now() >= drain_until) return session->shutdown();
        drain_timer->expires_after(std::chrono::milliseconds(10));
        drain_timer->async_wait([weak = weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            if (!ec && self) self->drain_step();
        });
    }

    void set_phase(LinkPhase phase, bool clear_leader) {
        auto link = config.link->write();
        link->phase = phase;
        if (clear_leader) link->leader_device_id.reset();
    }

    void cycle() {
        if (ended) return;
        if (stop_requested) return end("[LocalSync] Client shutting down");
        set_phase(attempt == 0 ? LinkPhase::Connecting : LinkPhase::Reconnecting, false);
        // A new link's first dial to a host whose announcement says it hosts
        // there tells, like the dial after a lost link, whether it still does:
        // a link started just before the host went must not wait out the
        // peer time-out to learn it.
        if (!probe_host && !ever_admitted && attempt == 0 && !config.invite_code && hosting_announced_here())
            probe_host = config.leader_id;
        log_out("[LocalSync] Connecting to leader at " + url);
        beast::error_code ec;
        auto address = asio::ip::make_address(config.leader_address, ec);
        if (ec) {
            log_err("[LocalSync] Failed to connect: " + ec.message());
            return back_off();
        }
        // A code given after this loop began goes with this connection on.
        if (config.coordinator_state) {
            if (auto code = config.coordinator_state->read()->pending_invite_code) config.invite_code = std::move(code);
        }
        connecting = true;
        // Whether this connection joins reads the database: on the lane.
        lane.post([self = shared_from_this(), address, mark = quiet_mark(quiet)] {
            const bool joins = want_snapshot_for(self->config);
            asio::post(self->strand, [self, address, joins, mark] { self->dial(address, joins); });
        });
    }

    void dial(const asio::ip::address& address, bool joins) {
        if (ended) return;
        if (stop_requested || stop_gone) {
            connecting = false;
            return end("[LocalSync] Client shutting down");
        }
        ws = std::make_shared<WsStream>(strand);
        ws->read_message_max(kLargestFrame);
        ws->auto_fragment(false);
        // The plain RFC 6455 request: no product name, no sub-protocol.
        ws->set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
        // The connection's session key: the host proves itself over it in
        // its challenge, and it is the rekey key of the handshake.
        session_secret = crypto::random_key_32();
        joining = joins;
        const std::string target = session_target(crypto::x25519_public_key(*session_secret), joining);
        beast::get_lowest_layer(*ws).expires_after(probe_host ? config.probe_limit : config.connect_limit);
        asio::ip::tcp::endpoint at(address, config.leader_port);
        beast::get_lowest_layer(*ws).async_connect(
            at, [self = shared_from_this(), target, mark = quiet_mark(quiet)](beast::error_code ec2) {
                if (ec2) return self->connect_failed(ec2);
                const std::string host = self->config.leader_address + ":" + std::to_string(self->config.leader_port);
                self->ws->async_handshake(host, target, [self, mark](beast::error_code ec3) {
                    if (ec3) return self->connect_failed(ec3);
                    self->connected();
                });
            });
    }

    void connect_failed(beast::error_code ec) {
        connecting = false;
        ws.reset();
        session_secret.reset();
        if (ended) return;
        if (stop_requested) return end("[LocalSync] Client shutting down");
        if (ec == beast::error::timeout)
            log_err("[LocalSync] Connection timeout");
        else
            log_err("[LocalSync] Failed to connect: " + ec.message());
        if (probe_host) return host_lost(), back_off();
        if (ec == asio::error::connection_refused && hosting_announced_here()) {
            // Nothing listens where the host still says it hosts (its last
            // announcement proves that for a while after it stopped): it is
            // gone, and the election replaces it now rather than after the
            // peer time-out. A host that moved to another port announces it.
            probe_host = config.leader_id;
            return host_lost(), back_off();
        }
        // A host just elected starts its server within moments.
        if (!ever_admitted && ec == asio::error::connection_refused && quick_dials_used < config.quick_dials) {
            ++quick_dials_used;
            return wait_then_cycle(config.quick_dial_wait);
        }
        if (!ever_admitted && ec == asio::error::connection_refused && refused_dials_used < config.refused_dials) {
            ++refused_dials_used;
            if (attempt < UINT32_MAX) ++attempt;
            const auto wait =
                std::min<std::uint64_t>(reconnect_wait_ms(attempt, config.random()), config.refused_dial_wait.count());
            log_out("[LocalSync] Nothing listens at the leader yet; dialling again in " + std::to_string(wait) + "ms");
            return wait_then_cycle(std::chrono::milliseconds(wait));
        }
        back_off();
    }

    // Whether the leader's latest announcement proves that it hosts at the
    // address this link dials.
    bool hosting_announced_here() const {
        if (config.leader_id.empty() || !config.coordinator_state) return false;
        auto st = config.coordinator_state->read();
        for (const auto& p : st->peers)
            if (p.device_id == config.leader_id)
                return p.ip_address == config.leader_address && p.ws_port == config.leader_port &&
                       peer_proves_hosting(*st, p);
        return false;
    }

    // The host this link followed is gone: the election replaces it.
    void host_lost() {
        auto host = std::exchange(probe_host, std::nullopt);
        if (!host || host->empty() || !config.coordinator_state) return;
        note_host_lost(*config.coordinator_state->write(), *host, std::chrono::steady_clock::now());
    }

    void connected() {
        connecting = false;
        beast::get_lowest_layer(*ws).expires_never();
        log_out("[LocalSync] Connected to leader");
        std::weak_ptr<Impl> weak = weak_from_this();
        auto secret = std::move(*session_secret);
        session_secret.reset();
        session = std::make_shared<Session>(
            std::shared_ptr<const FollowerConfig>(shared_from_this(), &config), lane, quiet_mark(quiet), ws,
            std::move(secret), joining,
            [weak](std::optional<std::string> failure) {
                auto self = weak.lock();
                if (!self) return;
                // Called from the lane once the session's jobs are done; the
                // loop goes on on its strand.
                asio::post(self->strand, [self, failure = std::move(failure), mark = quiet_mark(self->quiet)] {
                    self->session_ended(failure);
                });
            },
            [weak] {
                if (auto self = weak.lock()) self->pull();
            },
            probe_host ? config.probe_limit : config.challenge_limit, held_catch_up);
        if (stop_requested || stop_gone) {
            session->shutdown();
            return;
        }
        session->run();
    }

    void session_ended(const std::optional<std::string>& failure) {
        if (failure) log_err("[LocalSync] Connection error: " + *failure);
        set_phase(LinkPhase::Idle, true);
        const bool admitted = session && session->was_admitted();
        const bool answered = session && session->host_answered();
        const bool stopped = session && session->stopped();
        std::string host = session ? session->leader() : std::string();
        if (held_catch_up->unanswered_history) held_catch_up->history_due = true;
        session.reset();
        ws.reset();
        pulling = false;
        if (probe_host) {
            // The probe's dial: a host that answered (even to refuse) runs.
            if (answered)
                probe_host.reset();
            else
                host_lost();
        } else if (admitted && !stopped && !stop_requested && !stop_gone && !host.empty()) {
            // An admitted link ended by the host or the network: dial again
            // at once, which also tells whether the host is still there.
            log_out("[LocalSync] the link to " + host + " ended; dialling it again at once");
            probe_host = std::move(host);
            attempt = 0;
            return cycle();
        }
        back_off();
    }

    // Waits `wait`, then dials again (unless stopped meanwhile).
    void wait_then_cycle(std::chrono::milliseconds wait) {
        if (stop_requested || stop_gone) return end("[LocalSync] Client shutting down during retry wait");
        waiting = true;
        const std::uint64_t generation = ++wait_generation;
        auto resume = [weak = weak_from_this(), strand = strand, generation] {
            asio::post(strand, [weak, generation] {
                auto self = weak.lock();
                if (!self || self->ended || !self->waiting || self->wait_generation != generation) return;
                self->waiting = false;
                self->cycle();
            });
        };
        if (config.wait) return config.wait(wait, std::move(resume));
        retry_timer.expires_after(wait);
        retry_timer.async_wait([resume](beast::error_code ec) {
            if (!ec) resume();
        });
    }

    // The session is ready for its next outgoing frame.
    void pull() {
        if (!session || !session->in_frame_loop()) return;
        // Only an admitted session starts the back-off again: a host that
        // keeps refusing this device (revoked, not let in) is asked ever less
        // often, up to the longest wait.
        attempt = 0;
        ever_admitted = true;
        probe_host.reset();
        if (held_catch_up->history_due && held_catch_up->unanswered_history) {
            held_catch_up->history_due = false;
            log_out("[LocalSync] the chat history asked for on the last connection never came; asking again");
            return session->deliver(OutgoingFrame{wire::SyncMessage(*held_catch_up->unanswered_history), {}});
        }
        if (held_frame) {
            auto frame = std::move(*held_frame);
            held_frame.reset();
            return session->deliver(std::move(frame));
        }
        if (pulling) return;
        pulling = true;
        out_rx->async_recv(strand, weak_from_this(), [](Impl& self, std::optional<OutgoingFrame> frame) {
            self.pulling = false;
            if (!frame) return;  // every sender is gone: nothing more will come
            if (self.session && self.session->in_frame_loop()) return self.session->deliver(std::move(*frame));
            self.held_frame = std::move(*frame);  // kept for the next session
        });
    }

    void back_off() {
        if (ended) return;
        if (attempt < UINT32_MAX) ++attempt;
        if (revoked_retries_over(attempt) && config.coordinator_state &&
            refused_as_revoked(config.coordinator_state->read()->last_error)) {
            if (stop_requested || stop_gone) return end("[LocalSync] Client shutting down");
            // Asking on every five minutes for ever would change nothing: an
            // owner restores the device, then a person here starts sync again.
            parked = true;
            set_phase(LinkPhase::Idle, true);
            log_out(
                "[LocalSync] the device hosting sync still refuses this revoked computer; it tries again when "
                "sync is started again");
            return;
        }
        const std::uint64_t wait = reconnect_wait_ms(attempt, config.random());
        log_out("[LocalSync] Reconnecting in " + std::to_string(wait) + "ms (attempt " + std::to_string(attempt) + ")");
        wait_then_cycle(std::chrono::milliseconds(wait));
    }

    // A person's start of sync: a parked loop tries again from the first wait.
    void retry_now() {
        if (ended) return;
        if (waiting) {
            // The wait under way is dropped: its resume finds another generation.
            waiting = false;
            ++wait_generation;
            retry_timer.cancel();
        } else if (!parked) {
            return;
        }
        parked = false;
        attempt = 0;
        log_out("[LocalSync] trying the device hosting sync again, as asked");
        cycle();
    }

    void end(const std::string& line) {
        if (ended) return;
        ended = true;
        waiting = false;
        parked = false;
        log_out(line);
        retry_timer.cancel();
        set_phase(LinkPhase::Idle, false);
        std::lock_guard g(quiet->mutex);
        quiet->ended = true;
        quiet->changed.notify_all();
    }
};

LeaderClient::LeaderClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<LeaderClient> LeaderClient::start(FollowerConfig config) {
    if (!config.runtime) throw std::invalid_argument("a follower link needs the process's runtime");
    auto impl = std::make_shared<Impl>(std::move(config));
    asio::post(impl->strand, [impl, mark = quiet_mark(impl->quiet)] { impl->begin(); });
    return std::shared_ptr<LeaderClient>(new LeaderClient(std::move(impl)));
}

void LeaderClient::ask_for_attachments_now() {
    if (!impl_) return;
    asio::post(impl_->strand, [weak = std::weak_ptr<Impl>(impl_)] {
        if (auto self = weak.lock(); self && self->session) self->session->attachments_named();
    });
}

void LeaderClient::retry_now() {
    if (!impl_) return;
    asio::post(impl_->strand, [weak = std::weak_ptr<Impl>(impl_)] {
        if (auto self = weak.lock()) self->retry_now();
    });
}

// Only a failure to allocate or to post to the link's own executor can throw
// here, and the program then ends rather than run on half stopped.
LeaderClient::~LeaderClient() {  // NOLINT(bugprone-exception-escape)
    stop();
}

void LeaderClient::stop() {
    if (!impl_) return;
    if (impl_->stop_tx) (void)impl_->stop_tx->send_for(runtime::Unit{}, std::chrono::milliseconds(0));
    // The loop ends on its strand (a session writes what is queued first, a
    // second at most); the stop waits for that and for every handler and job
    // of the link still pending. Called from the link's own handler or job,
    // it cannot wait for itself: the loop ends after it returns.
    bool quiet = false;
    if (!impl_->strand.running_in_this_thread() && !impl_->lane.running_here()) {
        std::unique_lock lock(impl_->quiet->mutex);
        quiet = impl_->quiet->changed.wait_for(lock, impl_->config.stop_wait,
                                               [&] { return impl_->quiet->ended && impl_->quiet->active == 0; });
        if (!quiet)
            log_err(
                "[LocalSync] the link to the device hosting sync stopped with work still pending; it ends on "
                "its own");
    }
    if (impl_->config.close_pool_on_stop && impl_->config.pool) {
        // What the inbound handler still holds applies before the pool it
        // writes through closes: letting the handler go ends its consumer
        // after the frame in hand (the frames waiting behind it come again
        // with the next catch-up). Only a quiet link has no session left
        // that could still hand it a frame.
        if (quiet) impl_->config.inbound = nullptr;
        impl_->config.pool->close();
    }
}

std::optional<SendFailure> LeaderClient::queue(wire::SyncMessage frame, std::chrono::milliseconds limit,
                                               SharedReceipt receipt) {
    switch (impl_->out_tx->send_for(OutgoingFrame{std::move(frame), std::move(receipt)}, limit)) {
        case runtime::SendResult::Sent:
            return std::nullopt;
        case runtime::SendResult::Closed:
            return SendFailure{SendFailureKind::LinkClosed, "Failed to queue message: channel closed"};
        case runtime::SendResult::TimedOut:
            break;
    }
    return SendFailure{SendFailureKind::QueueFull, core::refusal("SYNC_QUEUE_FULL")};
}

std::optional<SendFailure> LeaderClient::offer(wire::SyncMessage frame, SharedReceipt receipt) {
    // A link that is not connected drains nothing: waiting for room would
    // only hold the caller's thread, so a full queue answers at once.
    const bool connected = impl_->config.link->read()->phase == LinkPhase::Connected;
    return queue(std::move(frame), connected ? send_limit() : std::chrono::milliseconds(0), std::move(receipt));
}

std::chrono::milliseconds LeaderClient::send_limit() const {
    return impl_->config.send_limit;
}
const SharedLinkState& LeaderClient::link() const {
    return impl_->config.link;
}

namespace {
constexpr const char* kNoChannelKeyYet =
    "Not sending yet: this computer has not received the practice's sync key; the change is kept for later.";

std::optional<std::string> text_of(std::optional<SendFailure> failure) {
    if (!failure) return std::nullopt;
    return std::move(failure->text);
}
}  // namespace

std::optional<SendFailure> LeaderClient::send_frame(const core::Json& message) {
    wire::SyncMessage frame;
    try {
        frame = wire::parse_sync_message(core::dump_compact(message));
    } catch (const std::exception& e) {
        return SendFailure{SendFailureKind::Refused, std::string("Failed to serialize message: ") + e.what()};
    }
    return offer(std::move(frame));
}

std::optional<std::string> LeaderClient::send_sync_message(const core::Json& message) {
    return text_of(send_frame(message));
}

std::optional<std::string> queue_outgoing_frame(runtime::QueueSender<wire::SyncMessage>& sender,
                                                wire::SyncMessage frame) {
    if (!sender.send(std::move(frame))) return std::string("Failed to queue message: channel closed");
    return std::nullopt;
}

bool open_database_matches_org(const core::SharedStates& states, const std::string& organization_id) {
    auto current = db::current_database(states);
    return current && current->organization_id && *current->organization_id == organization_id;
}

namespace {
// What a send needs of the coordinator, copied under its read lock: the send
// itself runs with no lock held, so a full queue or a slow connection never
// holds up the coordination loop, which takes the write lock, nor the
// readers queued behind it.
struct Route {
    std::optional<CoordinatorConfig> config;
    std::shared_ptr<ServerHandle> server;
    std::shared_ptr<ClientHandle> client;
};

Route route_of(runtime::RwLock<Coordinator>& lock) {
    auto coordinator = lock.read();
    return Route{coordinator->config, coordinator->server, coordinator->client};
}

// The guard every send shares: a configured coordinator sends only while its
// organization's database is open.
std::optional<SendFailure> wrong_organization(const Route& route) {
    if (!route.config || !route.config->states) return std::nullopt;
    if (open_database_matches_org(*route.config->states, route.config->organization_id)) return std::nullopt;
    return SendFailure{SendFailureKind::Refused, core::refusal("REFUSING_SEND_OPEN_DATABASE_BELONGS")};
}

core::Json frame_json(const wire::SyncMessage& message) {
    return core::parse_strict(wire::write_sync_message(message));
}

bool loop_without_key(const std::shared_ptr<ClientHandle>& client) {
    auto follower = std::dynamic_pointer_cast<LeaderClient>(client);
    return follower && follower->link()->read()->loop_without_key;
}

// A handle that cannot say when a frame leaves counts it written once taken.
std::optional<SendFailure> taken_as_written(std::optional<SendFailure> failure, const SharedReceipt& receipt) {
    if (!failure && receipt) receipt->written();
    return failure;
}

// Broadcast while hosting, offered to the host's queue while following.
std::optional<SendFailure> through(const Route& route, wire::SyncMessage frame, SharedReceipt receipt = nullptr) {
    if (auto server = std::dynamic_pointer_cast<LanServer>(route.server))
        return server->send_message(frame, std::move(receipt));
    if (route.server) return taken_as_written(route.server->send_frame(frame_json(frame)), receipt);
    if (auto client = std::dynamic_pointer_cast<LeaderClient>(route.client))
        return client->offer(std::move(frame), std::move(receipt));
    if (route.client) return taken_as_written(route.client->send_frame(frame_json(frame)), receipt);
    return SendFailure{SendFailureKind::NotConnected, core::refusal("NOT_CONNECTED_SYNC_NETWORK")};
}
}  // namespace

std::optional<SendFailure> send_frame(runtime::RwLock<Coordinator>& lock, const wire::SyncMessage& message,
                                      SharedReceipt receipt) {
    const Route route = route_of(lock);
    if (auto refusal = wrong_organization(route)) return refusal;
    // A follower without the practice's channel key (one still joining) would
    // drop a row's change unsealed once queued, and the sender would count it
    // delivered; refused here, the change stays in the change log until the
    // key has come. A joiner's session holds the key that came with its
    // snapshot a moment after the keyring does: until then it is refused too.
    // The keyring is read first: a key found there was stored after the
    // session noted that it runs without one.
    if (route.client && route.config && wire::is_entity_data_frame(message) &&
        (!load_org_channel_key(core::short_hash(route.config->organization_id)).found() ||
         loop_without_key(route.client)))
        return SendFailure{SendFailureKind::Refused, kNoChannelKeyYet};
    return through(route, message, std::move(receipt));
}

std::optional<std::string> send_sync_message(runtime::RwLock<Coordinator>& lock, const wire::SyncMessage& message) {
    return text_of(send_frame(lock, message));
}

std::optional<std::string> send_chat_envelope(runtime::RwLock<Coordinator>& lock, wire::ChatEnvelopePayload envelope) {
    const Route route = route_of(lock);
    if (auto refusal = wrong_organization(route)) return std::move(refusal->text);
    if (route.config) {
        const std::string& own = route.config->device_id;
        std::erase(envelope.targets, own);
        envelope.sender_device_id = own;
    }
    return text_of(through(route, std::move(envelope)));
}

std::optional<std::string> send_room_key_frame(runtime::RwLock<Coordinator>& lock, wire::ChatRoomKeyPayload frame) {
    const Route route = route_of(lock);
    if (auto refusal = wrong_organization(route)) return std::move(refusal->text);
    if (route.config) frame.sender_device_id = route.config->device_id;
    return text_of(through(route, std::move(frame)));
}

std::optional<SendFailure> reply_room_key(runtime::RwLock<Coordinator>& lock, const wire::SyncMessage& frame,
                                          bool report_unreached) {
    const Route route = route_of(lock);
    std::optional<SendFailure> failure;
    if (route.server || route.client)
        failure = through(route, frame);
    else
        failure = SendFailure{SendFailureKind::NoDeviceReceived, kNoDeviceReceived};
    // A host with no follower connected, or a computer with no link, has
    // nobody to ask or answer, which is no failure: the catch-up on starting
    // to host would otherwise log one line per room.
    if (failure && failure->kind == SendFailureKind::NoDeviceReceived && !report_unreached) return std::nullopt;
    return failure;
}

std::shared_ptr<ClientHandle> start_leader_client(const Coordinator& coordinator, const CoordinatorConfig& config,
                                                  const DiscoveredPeer& leader) {
    FollowerConfig c;
    c.leader_address = leader.ip_address;
    c.leader_port = leader.ws_port;
    c.leader_id = leader.device_id;
    c.device_id = config.device_id;
    c.org_hash = core::short_hash(config.organization_id);
    c.device_name = config.device_name;
    c.user_id = config.user_id;
    c.user_display_name = config.user_display_name;
    c.invite_code = coordinator.pending_invite_code;
    c.coordinator_state = coordinator.state;
    if (config.states) {
        // Never follow with another organization's records open; the loop tries again.
        if (!open_database_matches_org(*config.states, config.organization_id))
            throw std::runtime_error("active database is no longer organization " + config.organization_id +
                                     "; not connecting to the leader");
        c.pool = db::open_sync_pool(*config.states, 10, std::chrono::seconds(30));
        c.close_pool_on_stop = true;
        if (auto crypto_state = config.states->try_get<crypto::CryptoState>()) {
            c.device_secret = [crypto_state]() -> std::optional<crypto::Key32> {
                std::shared_lock g(crypto_state->lock);
                return crypto_state->device_secret;
            };
        }
    }
    auto& slots = follower_slots();
    if (slots.make_inbound) c.inbound = slots.make_inbound(c.pool, c.org_hash);
    if (slots.make_catch_up) c.catch_up = slots.make_catch_up(c.pool);
    // A host just elected may take a moment to listen, or until it too has
    // given up the old host (the peer time-out and a pass: about 20 s).
    c.quick_dials = 10;
    c.refused_dials = 20;
    auto runtime = config.states ? config.states->try_get<runtime::Runtime>() : nullptr;
    if (!runtime) throw std::runtime_error("LAN sync is not available in this process");
    c.runtime = runtime.get();
    log_out("[LocalSync] Connected to leader at " + leader.ip_address + ":" + std::to_string(leader.ws_port));
    return LeaderClient::start(std::move(c));
}

}  // namespace talvenora::lan
