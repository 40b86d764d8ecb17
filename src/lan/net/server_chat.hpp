// The hosting computer's handling of chat frames: the identity check of each
// frame against the connection it came on, routing of envelopes and room
// keys to connected devices with persistent queues for the others, chat
// acknowledgements, and history requests and chunks passed between the
// devices of one user.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lan/net/server_state.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::core {
class EventBus;
}

namespace talvenora::lan {

// How long after this host passed a history request on the responder's
// chunks for the requester are forwarded.
inline constexpr std::chrono::minutes kHistoryAnswerWindow{10};

// The hosting computer as chat routing needs it.
struct ChatHost {
    runtime::RwLock<ServerState>& state;
    std::string own_device_id;
    std::string org_hash;
    core::EventBus* events = nullptr;
};

// ChatTyping, ChatRoomKey, ChatRoomKeyRequest, ChatEnvelope, ChatAck,
// ChatHistoryRequest and ChatHistoryChunk.
bool is_chat_frame(const wire::SyncMessage& message);

// One chat frame that arrived on the connection of `device_id`. A frame
// that names another device as its producer is dropped with a line. Never
// throws; failures are logged.
void handle_chat_frame(const ChatHost& host, const std::string& device_id, const wire::SyncMessage& message);

// Applies the envelope here when this host is a target, sends it to the
// connected targets and queues it for the others.
void route_chat_envelope(const ChatHost& host, const wire::ChatEnvelopePayload& envelope);
// Sends the key to its device when connected, queues it otherwise (once per
// device, room and epoch).
void route_room_key_frame(const ChatHost& host, const wire::ChatRoomKeyPayload& key);
// An ack for this host clears its outbox entry; any other goes to its device.
void handle_chat_ack(const ChatHost& host, const wire::ChatAckPayload& ack);
// Passes the request to the requesting user's other connected devices and
// answers it when this host's own device belongs to that user.
void handle_chat_history_request(const ChatHost& host, const wire::ChatHistoryRequestPayload& request);
// Handles again the history request held for a connection whose device had
// no verified key row here when it asked; nothing when none is held.
void answer_held_history_request(const ChatHost& host, const std::string& device_id);
// A responder's connection ended before its last chunk passed: the
// requests it was answering are held again for their requesters, and passed
// on anew (to it once it is back, or to another device of the user).
void hold_unanswered_history_requests(runtime::RwLock<ServerState>& state, const std::string& responder);
// The same for a device that has just registered with a verified user,
// from a thread of its own; nothing when no request of it is held.
void answer_held_history_request_later(const SharedServerState& state, const ChatHost& host,
                                       const std::string& device_id);
// Passes a chunk to its `for_device_id` only when it answers a request this
// host passed to its responder within kHistoryAnswerWindow and both devices
// are connections of the same verified user. When the requester is not
// connected (or not yet known) the request is held for it again, to be
// passed on once it is back; other chunks are dropped with a line.
void forward_chat_history_chunk(const ChatHost& host, const wire::ChatHistoryChunkPayload& chunk);

// Sends a sealed text to the device's current connection, waiting while its
// queue is full, for as long as that same connection lasts (and at most
// `patience` when one is given): the receiver's pace sets the sender's.
// False when the frame did not go.
bool send_waiting(runtime::RwLock<ServerState>& state, const std::string& device_id, const std::string& text,
                  std::optional<std::chrono::milliseconds> patience);

// A frame was queued for a device that is connected (its connection had no
// room, or its queue is being handed over): the device's hand-over task
// passes over its queues again, started when none runs.
void hand_over_if_connected(const ChatHost& host, const std::string& device_id);

// A device has registered: hands it its queued room keys and envelopes, then
// this host's own envelopes it has not acknowledged, on a task of its own
// (one per device; a frame waits for room in the connection's queue rather
// than stop the rest). Failures are logged.
void start_chat_queue_delivery(const SharedServerState& state, const std::string& device_id,
                               const std::string& org_hash);

// Called in the same write of the state that gives a registering device its
// frame queue: its hand-over is due from that moment, so a frame routed to
// it before the hand-over's task starts is queued behind what waited for it
// while it was away rather than overtake it. start_chat_queue_delivery then
// starts the task.
void note_chat_queue_delivery_due(ServerState& state, const std::string& device_id);

}  // namespace talvenora::lan
