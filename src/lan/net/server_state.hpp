// What the connections of the hosting computer's sync server share: the
// registered devices, the latest refusals and the channels that reach every
// connection. Behind one read-write lock, held only to copy or set fields.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "crypto/cipher.hpp"
#include "lan/net/key_wait.hpp"
#include "lan/net/state.hpp"
#include "lan/net/write_receipt.hpp"
#include "lan/wire/messages.hpp"
#include "runtime/channels.hpp"
#include "runtime/rw_lock.hpp"
#include "runtime/tasks.hpp"

namespace talvenora::db {
class Pool;
}

namespace talvenora::lan {

// Fired by a newer connection of the same device; the older one then ends.
class CloseSignal {
public:
    void fire() {
        std::function<void()> wake;
        {
            std::lock_guard g(m_);
            fired_ = true;
            wake = std::move(wake_);
        }
        if (wake) wake();
    }
    bool fired() const {
        std::lock_guard g(m_);
        return fired_;
    }
    // `wake` runs once, at once when already fired.
    void on_fire(std::function<void()> wake) {
        {
            std::lock_guard g(m_);
            if (!fired_) {
                wake_ = std::move(wake);
                return;
            }
        }
        wake();
    }

private:
    // Guards `fired_` and `wake_`; `wake_` is called with it released.
    mutable std::mutex m_;
    bool fired_ = false;
    std::function<void()> wake_;
};

struct ConnectedClient {
    std::string device_id;
    std::string connected_at;
    std::optional<std::string> device_name;
    // The user of the device's key as verified here (at admission, or once
    // its key is verified later), never the one it claims.
    std::optional<std::string> user_id;
    std::optional<std::string> user_display_name;
    std::int64_t last_sync_version = 0;
    std::shared_ptr<runtime::QueueSender<std::string>> frame_queue;
    bool supports_encryption = false;
    bool is_away = false;
    // Queued chat envelopes and room keys handed to this connection: they
    // stay queued until the device acknowledges them, and are not handed
    // twice to one connection.
    std::set<std::string> handed_frames;
};

struct CatchUpRequest {
    core::TimePoint sent_at;
    bool wanted = false;
};

struct ConnectionHandle {
    std::shared_ptr<CloseSignal> close_signal;
    std::uint64_t connection_id = 0;
};

// Capacities of the server's channels.
inline constexpr std::size_t kRelayChannelCapacity = 1024;
inline constexpr std::size_t kDirectedQueueCapacity = 64;
inline constexpr std::size_t kMaxAdmissionRefusals = 20;
// Catch-up pages kept for a repeated request (see ServerState::built_pages).
inline constexpr std::size_t kBuiltPagesKept = 8;
inline constexpr std::chrono::seconds kBuiltPageKept{120};

struct ServerState {
    std::shared_ptr<db::Pool> pool;
    // Replaces the built-in identity verifying key when set.
    std::optional<std::array<std::uint8_t, 32>> verifying_key;
    // This computer's own device public key: a connection presenting this
    // computer's id must prove it holds the matching secret.
    std::optional<crypto::PublicKey> own_device_public_key;
    std::map<std::string, ConnectedClient> connections;
    std::map<std::string, ConnectionHandle> connection_handles;
    std::map<std::string, AdmissionRefusal> admission_refusals;
    // The organization the served database belongs to.
    std::string organization_id;
    // Pulls of follower changes in progress: when the last request was built,
    // and whether one was wanted and held back since.
    std::map<std::string, CatchUpRequest> catch_up_requests;
    std::map<std::string, core::TimePoint> snapshot_requests;
    // The last catch-up page built for each follower, with the request it
    // answers: the same request again (the follower dialled again before
    // the page reached it) is answered with it instead of a second build.
    // A last page (nothing more after it) is reused only while this
    // computer's change log has not grown since it was built, so a request
    // repeated later never misses what was written meanwhile.
    // One page per device (each bounded by kCatchUpPageBudget), at most
    // kBuiltPagesKept devices, each kept for kBuiltPageKept.
    struct BuiltCatchUpPage {
        wire::SyncRequestPayload request;
        std::shared_ptr<const wire::SyncResponsePayload> page;
        std::chrono::steady_clock::time_point built_at;
        std::int64_t log_position = 0;  // the change log's newest position before the build
    };
    std::map<std::string, BuiltCatchUpPage> built_pages;
    // One apply of received changes at a time on this computer.
    std::shared_ptr<std::mutex> server_apply_lock = std::make_shared<std::mutex>();
    // Removals of device keys this computer refused, latest per (sender, target).
    std::vector<RemovalRefusal> removal_refusals;
    // Bytes of snapshot pages a connection may have in flight.
    std::size_t snapshot_page_budget = std::size_t{16} * 1024 * 1024;
    // A frame for every connection: its text, and the receipt told written
    // once any connection has written it out (none when nobody asks).
    struct RelayedFrame {
        std::string text;
        SharedReceipt receipt;
    };
    std::shared_ptr<runtime::BroadcastSender<RelayedFrame>> relay;
    std::shared_ptr<runtime::BroadcastSender<runtime::Unit>> reconnect;
    // Every device a connection of this server registered. Without device
    // keys, chat frames are queued only for these and for used invitations.
    std::set<std::string> admitted_devices;
    // History requests this host passed on, by (requester, responder): a
    // chunk goes on only back along a request made within the last minutes.
    struct ForwardedHistoryRequest {
        std::chrono::steady_clock::time_point at;
        wire::ChatHistoryRequestPayload request;
        // Its responder's last chunk has passed.
        bool answered = false;
    };
    std::map<std::pair<std::string, std::string>, ForwardedHistoryRequest> forwarded_history_requests;
    // The last history request of each connection whose device had no
    // verified key row here yet, answered once its row has come.
    struct HeldHistoryRequest {
        wire::ChatHistoryRequestPayload request;
        std::chrono::steady_clock::time_point since;
    };
    std::map<std::string, HeldHistoryRequest> held_history_requests;
    // Attachments a follower asked for that this computer's store lacks, by
    // id: the request went on to the other connected devices, and the first
    // that answers with chunks is the source whose chunks go on to every
    // asker as they come. Nothing of the bytes is kept here; an entry lapses
    // once it has been idle for kRelayedAttachmentIdle.
    struct RelayedAttachment {
        std::chrono::steady_clock::time_point at;  // its last request or chunk
        std::set<std::string> askers;
        std::set<std::string> asked;  // devices asked that have not answered yet
        std::optional<std::string> source;
        // Asked again while its source was sending: the askers stay until
        // the entry lapses rather than leaving at the end of one series.
        bool reasked = false;
    };
    std::map<std::string, RelayedAttachment> relayed_attachments;
    // Envelopes for this host that wait for their room's key.
    std::shared_ptr<KeyWaitingEnvelopes> key_waiting = std::make_shared<KeyWaitingEnvelopes>();
    // Devices whose queued chat frames a task is handing over, one task per
    // device so that they leave in queue order. While one runs, frames for
    // its device are queued behind the others rather than sent past them.
    struct ChatQueueDrain {
        bool again = false;         // more was queued since the task last read the queues
        bool offer_outbox = false;  // the device (re)connected: this host's unacknowledged envelopes go too
        bool running = false;       // its task has started (an entry without one is a hand-over due)
    };
    std::map<std::string, ChatQueueDrain> chat_queue_drains;
    // Attachments this host is pulling for its own store, by id: the devices
    // asked (not yet answered "not found") and the followers that asked this
    // host for the same file meanwhile, who get it from the store once whole,
    // so that its holder sends it once.
    struct OwnAttachmentPull {
        std::set<std::string> asked;
        std::set<std::string> waiters;
    };
    std::map<std::string, OwnAttachmentPull> own_attachment_pulls;
    // This state itself, for tasks that must outlive the call that starts them.
    std::weak_ptr<runtime::RwLock<ServerState>> self;
    // The threads of those tasks (database reads, hand-overs that wait on a
    // connection's queue); a stopping server closes this group, waiting for
    // them, and leaves a fresh one for the next server on this state.
    std::shared_ptr<runtime::TaskGroup> tasks = std::make_shared<runtime::TaskGroup>();
};
using SharedServerState = std::shared_ptr<runtime::RwLock<ServerState>>;

// Runs `task` on a thread of the state's task group; false when it could not
// start (the group is being closed). Called with no lock of `state` held.
bool start_server_task(runtime::RwLock<ServerState>& state, std::string name, std::function<void()> task);
// Waits for the tasks started so far and gives the state a fresh group.
// Called with no lock of `state` held.
void finish_server_tasks(runtime::RwLock<ServerState>& state);

// A fresh state with its relay channel (1,024 texts) and reconnect channel.
SharedServerState make_server_state(std::shared_ptr<db::Pool> pool);

// Next connection id, process-wide, never repeated.
std::uint64_t next_connection_id();

}  // namespace talvenora::lan
