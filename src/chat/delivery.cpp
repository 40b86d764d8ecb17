/*
 * Decides, for each envelope or room key that reaches the host, which devices get it now and which
 * find it in a database queue later. An envelope has its targets filtered, is applied locally if
 * the host is one of them, and is then sent or queued for the others; key frames that come out of
 * the local apply go through route_room_key_frame. deliver_chat_queues later reads both queues
 * back for one device. Connections are held in short scopes that end before a frame is sent.
 * Failures are caught here and mostly logged, so they do not reach the caller.
 */
#include "chat/delivery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "chat/devices.hpp"
#include "chat/keys.hpp"
#include "chat/outbox.hpp"
#include "chat/queues.hpp"
#include "core/log.hpp"
#include "db/sqlite.hpp"

namespace talvenora::chat {

namespace {

using core::Json;

Json frame_of(const char* type, Json payload) {
    Json f = Json::object();
    f["type"] = type;
    f["payload"] = std::move(payload);
    return f;
}

// send_directed returns the devices it missed, so an empty result for a list of one means the
// frame was sent. It does not mean the device has applied it, which is why a true result deletes
// no queued row.
bool reached(HostConnections& links, const Json& frame, const std::string& device) {
    return links.send_directed(frame, {device}).empty();
}

// Catches its own failure so that the loop in route_chat_envelope goes on to the next device.
void queue_envelope(db::Pool& pool, const ChatEnvelopePayload& e, const std::string& device) {
    try {
        queue_delivery_envelope(pool, device, e.message_id, serialize_chat_envelope(e));
    } catch (const std::exception& ex) {
        core::log_warn("[LocalSync] could not queue chat envelope {} for {}: {}", e.message_id, device, ex.what());
    }
}

}  // namespace

// Serialises and parses again so that the frame's payload comes from the same serialiser as the
// text queue_envelope stores.
Json chat_envelope_frame(const ChatEnvelopePayload& e) {
    return frame_of("ChatEnvelope", core::parse_strict(serialize_chat_envelope(e)));
}

Json chat_ack_frame(const ChatAck& a) {
    return frame_of(
        "ChatAck",
        Json{{"message_id", a.message_id}, {"by_device_id", a.by_device_id}, {"for_device_id", a.for_device_id}});
}

std::vector<ChatEvent> route_chat_envelope(const ChatNode& host, HostConnections& links,
                                           const std::string& from_device_id, const ChatEnvelopePayload& in) {
    std::vector<ChatEvent> events;
    // A device may send only as itself: a frame from the connection of A that names B as its
    // sender ends here, before anything is applied, sent or queued.
    if (in.sender_device_id != from_device_id) {
        core::log_warn("[LocalSync] dropping a ChatEnvelope from {}: sender_device_id {} does not match",
                       from_device_id, in.sender_device_id);
        return events;
    }
    // A copy, because the target list is trimmed below and the later steps must all see the
    // trimmed list.
    ChatEnvelopePayload e = in;
    try {
        std::set<std::string> known;
        {
            auto conn = host.env.pool->acquire();
            known = active_device_ids(*conn);
        }
        // active_device_ids gives an empty set for a failed query as well as for an empty table.
        // Filtering is skipped then, since it would remove every target.
        if (!known.empty()) {
            // The size beforehand gives the number for the log: targets A, B and X with A and B
            // known go from 3 to 2, so 1 is reported as dropped.
            std::size_t before = e.targets.size();
            e.targets.erase(std::remove_if(e.targets.begin(), e.targets.end(),
                                           [&](const std::string& t) { return known.count(t) == 0; }),
                            e.targets.end());
            if (e.targets.size() != before)
                core::log_warn("[LocalSync] chat envelope {} addressed {} unknown device id(s), dropped", e.message_id,
                               before - e.targets.size());
        }
    } catch (const std::exception&) {
        return events;
    }
    // Looks at the trimmed list, so when the known set is not empty the host's own id must be in
    // it for the host to apply the envelope.
    if (std::find(e.targets.begin(), e.targets.end(), host.device_id) != e.targets.end()) {
        EnvelopeReceipt receipt = receive_chat_envelope(host, e, "[LocalSync] leader");
        // An envelope already held counts as well, so a repeat is acknowledged again whenever its
        // receipt carries an acknowledgement.
        if (receipt.result.applied || receipt.result.already_held) {
            events = receipt.events;
            if (receipt.ack) {
                // The host has no connection to itself. An acknowledgement for its own device
                // therefore clears the outbox entry directly, where another device would be sent a
                // frame; a failure is logged and routing goes on.
                if (receipt.ack->for_device_id == host.device_id) {
                    try {
                        auto conn = host.env.pool->acquire();
                        clear_outbox_entry(*conn, receipt.ack->message_id, host.device_id);
                    } catch (const std::exception& ex) {
                        core::log_warn("[LocalSync] could not clear outbox for {}: {}", receipt.ack->message_id,
                                       ex.what());
                    }
                } else {
                    (void)links.send_directed(chat_ack_frame(*receipt.ack), {receipt.ack->for_device_id});
                }
            }
            for (const auto& f : receipt.key_frames) route_room_key_frame(host, links, f);
        }
    }
    std::vector<std::string> connected, rest;
    for (const auto& t : e.targets) {
        if (t == host.device_id) continue;
        (links.is_connected(t) ? connected : rest).push_back(t);
    }
    // A device can drop between is_connected and the send, so the missed ones join the queued
    // ones. With A and B connected, C not, and B missed, rest goes from C to C, B and both get a
    // row.
    if (!connected.empty()) {
        for (auto& missed : links.send_directed(chat_envelope_frame(e), connected)) rest.push_back(missed);
    }
    for (const auto& device : rest) queue_envelope(*host.env.pool, e, device);
    return events;
}

void route_room_key_frame(const ChatNode& host, HostConnections& links, const ChatRoomKeyPayload& f) {
    try {
        std::set<std::string> known;
        {
            auto conn = host.env.pool->acquire();
            known = active_device_ids(*conn);
        }
        if (!known.empty() && known.count(f.for_device_id) == 0) {
            core::log_warn("[LocalSync] chat room-key frame for an unknown device id, dropped");
            return;
        }
        // Queued even when the device is connected: the key stays until the
        // device says it holds it, so a connection that ends before it applied
        // the key loses nothing.
        try {
            // Has its own catch so that a failed write still lets the direct send below go ahead.
            queue_delivery_room_key(*host.env.pool, f);
        } catch (const std::exception& e) {
            core::log_warn("[LocalSync] could not queue a chat room-key frame: {}", e.what());
        }
        // The result can be ignored: a device that was missed finds the queued row at its next
        // delivery.
        if (links.is_connected(f.for_device_id)) (void)reached(links, room_key_frame_json(f), f.for_device_id);
    } catch (const std::exception& e) {
        core::log_warn("[LocalSync] could not route a chat room-key frame: {}", e.what());
    }
}

void deliver_chat_queues(const ChatNode& host, HostConnections& links, const std::string& device) {
    // No database connection is held while a frame waits for the device to
    // take it: a slow device must not keep the host's database from others.
    auto drop = [&](const char* table, const std::string& id) {
        // A placeholder cannot stand for a table name, so the name is formatted into the SQL and
        // must stay a literal from this code; the id is bound. If the delete fails, the row is
        // judged again at the next delivery.
        try {
            auto conn = host.env.pool->acquire();
            conn->prepare(fmt::format("DELETE FROM {} WHERE id = ?", table)).bind(1, id).run();
        } catch (const std::exception& ex) {
            core::log_warn("[LocalSync] could not drop a delivered row from {}: {}", table, ex.what());
        }
    };
    try {
        struct QueuedKey {
            std::string id;
            ChatRoomKeyPayload frame;
        };
        std::vector<QueuedKey> keys;
        try {
            auto conn = host.env.pool->acquire();
            // Rows are built by position, so the column order must follow the fields of
            // ChatRoomKeyPayload. The device is not selected, because the WHERE clause fixes it;
            // it is put in between the third and fourth payload columns.
            auto st = conn->prepare(
                "SELECT id, room_id, key_epoch, sealed_key_b64, COALESCE(sender_device_id, '')\n"
                "           FROM chat_room_key_queue\n"
                "          WHERE for_device_id = ? ORDER BY seq ASC");
            st.bind(1, device);
            while (st.step()) keys.push_back({st.text(0), {st.text(1), st.int64(2), st.text(3), device, st.text(4)}});
        } catch (const std::exception&) {
            // A read that fails midway sends no keys in this round, but the envelopes below still
            // get their turn.
            keys.clear();
        }
        for (const auto& q : keys) {
            // Entitled still: a leaver's key is dropped unsent. A room this
            // host is no member of (another pair's direct room) has no rows
            // here to judge by; the receiving device judges its key.
            bool entitled;
            {
                // Taken anew for each key and released at the end of the block, before the send.
                auto conn = host.env.pool->acquire();
                std::optional<std::string> owner = device_owner(*conn, device);
                const bool held = room_kind(*conn, q.frame.room_id).has_value();
                // The device must be verified and have an owner in either case; membership is
                // asked only for a room the host holds. If the owner has left such a room, the key
                // is refused; for a room not held here, the first two conditions decide.
                entitled = device_identity_verified(*conn, device) && owner &&
                           (!held || is_active_member(*conn, q.frame.room_id, *owner));
            }
            // Goes on to the next key, since a refused one says nothing about the connection,
            // whereas a failed send ends the loop.
            if (!entitled) {
                drop("chat_room_key_queue", q.id);
                continue;
            }
            // A handed key stays queued until the device acknowledges it
            // (clear_delivered_room_key).
            if (!reached(links, room_key_frame_json(q.frame), device)) break;
        }
        std::vector<ChatEnvelopePayload> envelopes;
        try {
            auto conn = host.env.pool->acquire();
            auto st = conn->prepare(
                "SELECT sealed_envelope FROM chat_delivery_queue\n"
                "          WHERE target_device_id = ? ORDER BY seq ASC");
            st.bind(1, device);
            while (st.step()) {
                std::vector<std::uint8_t> blob = st.blob(0);
                // Confines a parsing failure to its row. Caught by the outer handler, it would
                // clear the envelopes already read.
                try {
                    envelopes.push_back(
                        parse_chat_envelope(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size())));
                } catch (const std::exception&) {
                    // An unreadable row stays where it is.
                }
            }
        } catch (const std::exception&) {
            envelopes.clear();
        }
        // An envelope stays queued once handed over: the device's
        // acknowledgement deletes it (clear_delivered_envelope). A connection
        // can end before the device applied what it was handed.
        for (const auto& e : envelopes)
            if (!reached(links, chat_envelope_frame(e), device)) break;
    } catch (const std::exception& e) {
        // Reached, for example, when no connection can be had for an entitlement check. Rows not
        // yet dropped are still queued for the next delivery.
        core::log_warn("[LocalSync] could not deliver the chat queues of {}: {}", device, e.what());
    }
}

}  // namespace talvenora::chat
