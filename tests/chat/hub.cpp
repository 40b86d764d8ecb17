/*
 * Carries chat frames between the computers of a test through one first-in, first-out queue of
 * JSON text. A send from a follower is queued for the host, while the host's own frames are
 * handled on the spot. pump() then takes the queue apart frame by frame, and the handlers may
 * append replies that the same call goes on to deliver. The first computer added is the host, so
 * one must exist before anything is sent. introduce_devices() covers just the computers present
 * when it runs, so it belongs after the last add().
 */
#include "chat/hub.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "chat/devices.hpp"
#include "chat/keys.hpp"
#include "chat/queues.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::testing {

namespace {

// A computer's road to the others: every frame goes to the hub as text.
class HubLink : public chat::ChatLink {
public:
    HubLink(Hub& hub, Computer& self) : hub_(hub), self_(self) {}
    std::string sync_device_id() override { return self_.device; }
    // Row changes are not carried between computers here, and nullopt is the same answer send_from
    // gives for a frame it accepted. A test moves room rows with learn_room instead.
    std::optional<std::string> broadcast_row_change(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    std::optional<std::string> broadcast_room_rows(const std::string&, const std::vector<std::string>&) override {
        return std::nullopt;
    }
    // Stamps this computer as the sender and takes it out of the targets, so it is not sent its
    // own message: a list of dev-a, dev-b, dev-c sent from dev-a leaves as dev-b, dev-c.
    std::optional<std::string> deliver_chat_envelope(const chat::ChatEnvelopePayload& in) override {
        chat::ChatEnvelopePayload e = in;
        e.sender_device_id = self_.device;
        e.targets.erase(std::remove(e.targets.begin(), e.targets.end(), self_.device), e.targets.end());
        return hub_.send_from(self_, chat::chat_envelope_frame(e));
    }
    std::optional<std::string> send_room_key_frame(const chat::ChatRoomKeyPayload& f) override {
        return hub_.send_from(self_, chat::room_key_frame_json(f));
    }
    std::optional<std::string> send_sync_message(const Json& frame) override { return hub_.send_from(self_, frame); }

private:
    Hub& hub_;
    Computer& self_;
};

// Redirects XDG_DATA_HOME while it lives. The variable belongs to the whole process, so the
// redirection is kept to the one scope that opens a database.
class ScopedDataHome {
public:
    explicit ScopedDataHome(const std::filesystem::path& dir) {
        // The old value is copied into a string because the pointer from getenv may no longer be
        // valid after setenv.
        if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
        setenv("XDG_DATA_HOME", dir.c_str(), 1);
    }
    ~ScopedDataHome() {
        if (old_) setenv("XDG_DATA_HOME", old_->c_str(), 1);
    }

private:
    std::optional<std::string> old_;
};

std::string str(const Json& o, const char* key) {
    return o.at(key).get<std::string>();
}

// The values are placed by position, and four of the five are strings, so a swapped pair would
// still compile. Keep the order of the struct's fields.
chat::ChatRoomKeyPayload key_frame_of(const Json& p) {
    return {str(p, "room_id"), p.at("epoch").get<std::int64_t>(), str(p, "sealed_key_b64"), str(p, "for_device_id"),
            str(p, "sender_device_id")};
}

}  // namespace

Computer& Hub::add(const std::string& name, const std::string& user) {
    auto c = std::make_unique<Computer>();
    c->name = name;
    c->user = user;
    c->device = "dev-" + name;
    {
        // Every computer opens the same "org-a", so the folder alone keeps their database files
        // apart. The pool must be opened before this scope ends.
        ScopedDataHome folder(home_.root() / ("computer-" + name));
        c->pool = db::open_database(std::string("org-a"), c->states, nullptr);
    }
    // The in-memory credential store lives as long as the test program: a
    // service of this hub's own keeps one test's room keys from another's.
    static std::atomic<int> hubs_made{0};
    // The number is taken once per hub, with its first computer. In the second hub of the process,
    // computer b gets a service name ending in ".hub2-b".
    if (computers_.empty()) hub_number_ = ++hubs_made;
    c->keys = std::make_shared<chat::CredentialRoomKeyStore>(std::string(chat::kRoomKeyService) + ".hub" +
                                                             std::to_string(hub_number_) + "-" + name);
    // The link keeps references to the hub and the computer. The computer sits on the heap behind
    // a unique_ptr, so its address holds when the pointer is moved and the vector grows.
    c->link = std::make_shared<HubLink>(*this, *c);
    c->states.manage<chat::ChatLink>(c->link);
    c->states.manage<chat::RoomKeyStore>(c->keys);
    c->secret = crypto::random_key_32();
    c->public_key = crypto::device_public_key_b64(c->secret);
    // The move leaves c empty, so the result is read back from the vector.
    computers_.push_back(std::move(c));
    return *computers_.back();
}

Computer& Hub::at(const std::string& name) {
    for (auto& c : computers_)
        if (c->name == name) return *c;
    throw std::runtime_error("no computer " + name);
}

// Gives null for an unknown device, where at() throws: device ids come out of frames, names out of
// the test itself.
Computer* Hub::by_device(const std::string& device) {
    for (auto& c : computers_)
        if (c->device == device) return c.get();
    return nullptr;
}

// Writes one row for each pair, the computer itself included, so three computers make nine rows.
// With verified false, only each computer's own row gets 1.
void Hub::introduce_devices(bool verified) {
    for (auto& here : computers_) {
        for (auto& other : computers_) {
            auto conn = here->pool->acquire();
            conn->prepare(
                    "INSERT OR REPLACE INTO org_device_keys (id, user_id, public_key_b64, identity_verified)\n"
                    "VALUES (?, ?, ?, ?)")
                .bind(1, other->device)
                .bind(2, other->user)
                .bind(3, other->public_key)
                .bind(4, (verified || here == other) ? 1 : 0)
                .run();
        }
    }
}

// nullopt means accepted, not delivered: a follower's frame waits for pump(). An offline computer
// gets kNotConnected and nothing is queued, so its message has to wait in its outbox.
std::optional<std::string> Hub::send_from(Computer& c, const Json& frame) {
    // The mutex is recursive because handling a frame can send again, coming back here or into
    // send_directed on the same thread.
    std::lock_guard g(mutex_);
    if (!c.online) return std::string(chat::kNotConnected);
    if (&c == &host()) {
        handle_on_host(c.device, frame);
    } else {
        // The sender is recorded from the computer itself, not from the frame, which gives
        // handle_on_host something to check the frame's own claims against.
        pending_.push_back({host().device, c.device, core::dump_compact(frame)});
    }
    return std::nullopt;
}

// The host never counts as connected, since it has no connection to itself.
bool Hub::is_connected(const std::string& device_id) {
    Computer* c = by_device(device_id);
    return c && c != &host() && c->online;
}

// Queues the frame for the connected devices and returns the rest. For dev-b and dev-c with dev-c
// offline, dev-b gets a frame and dev-c is returned.
std::vector<std::string> Hub::send_directed(const Json& frame, const std::vector<std::string>& devices) {
    std::lock_guard g(mutex_);
    std::vector<std::string> missed;
    for (const auto& d : devices) {
        if (!is_connected(d)) {
            missed.push_back(d);
            continue;
        }
        pending_.push_back({d, host().device, core::dump_compact(frame)});
    }
    return missed;
}

void Hub::pump() {
    std::lock_guard g(mutex_);
    // Replies join the back of the queue, so computers that kept answering each other would never
    // empty it. The limit of 10000 frames ends such a loop.
    for (int guard = 0; !pending_.empty() && guard < 10000; ++guard) {
        Pending p = pending_.front();
        pending_.pop_front();
        Computer* to = by_device(p.to_device);
        // Checked at delivery, as the receiver may have gone offline after the frame was queued.
        if (!to || !to->online) continue;  // lost on the way
        to->received.push_back(p.text);
        Json frame = core::parse_strict(p.text);
        if (to == &host()) {
            handle_on_host(p.from_device, frame);
        } else {
            handle_on_follower(*to, frame);
        }
    }
}

void Hub::handle_on_host(const std::string& from, const Json& frame) {
    Computer& h = host();
    chat::ChatNode node = h.node();
    const std::string type = str(frame, "type");
    const Json& p = frame.at("payload");
    if (type == "ChatEnvelope") {
        auto events = chat::route_chat_envelope(node, *this, from, chat::parse_chat_envelope(core::dump_compact(p)));
        for (auto& e : events) h.events.push_back(std::move(e));
    } else if (type == "ChatAck") {
        // An ack clears queued entries, so a device may only acknowledge for itself. A mismatch is
        // noted in dropped and changes nothing else.
        if (str(p, "by_device_id") != from) {
            dropped.push_back("ChatAck from " + from);
            return;
        }
        // Acks for room keys travel as ChatAck too, with the room and epoch packed into the
        // message id. They clear the queued key and stop here, with no outbox entry to clear and
        // no one to forward to.
        if (auto key = lan::wire::parse_room_key_ack_message_id(str(p, "message_id"))) {
            chat::clear_delivered_room_key(*h.pool, from, key->room_id, key->epoch);
            return;
        }
        chat::clear_delivered_envelope(*h.pool, str(p, "by_device_id"), str(p, "message_id"));
        // The ack ends at the message's sender. When b acknowledges a message of c, the host
        // clears its own queue for b, then forwards the ack, and c clears its outbox entry for b.
        if (str(p, "for_device_id") == h.device) {
            auto conn = h.pool->acquire();
            chat::clear_outbox_entry(*conn, str(p, "message_id"), str(p, "by_device_id"));
        } else {
            (void)send_directed(frame, {str(p, "for_device_id")});
        }
    } else if (type == "ChatRoomKey") {
        chat::ChatRoomKeyPayload f = key_frame_of(p);
        if (f.for_device_id == h.device) {
            auto result = chat::apply_chat_room_key_frame(node, f);
            for (auto& e : result.events) h.events.push_back(std::move(e));
        } else {
            chat::route_room_key_frame(node, *this, f);
        }
    } else if (type == "ChatRoomKeyRequest") {
        chat::ChatRoomKeyRequest r{str(p, "room_id"), str(p, "requesting_device_id")};
        if (r.requesting_device_id != from) {
            dropped.push_back("ChatRoomKeyRequest from " + from);
            return;
        }
        // The host answers first with what it can, routing each reply to the device it is for.
        for (const auto& reply : chat::apply_chat_room_key_frame(node, r).replies)
            chat::route_room_key_frame(node, *this, reply);
        // The other followers are asked as well, whether or not the host had a reply. A request
        // from b among a, b and c goes on to c.
        std::vector<std::string> others;
        for (auto& c : computers_)
            if (c.get() != &h && c->device != from) others.push_back(c->device);
        (void)send_directed(frame, others);
    }
}

void Hub::handle_on_follower(Computer& c, const Json& frame) {
    chat::ChatNode node = c.node();
    const std::string type = str(frame, "type");
    const Json& p = frame.at("payload");
    if (type == "ChatEnvelope") {
        chat::ChatEnvelopePayload e = chat::parse_chat_envelope(core::dump_compact(p));
        // An envelope that does not name this device is left alone, without an ack.
        if (std::find(e.targets.begin(), e.targets.end(), c.device) == e.targets.end()) return;
        chat::EnvelopeReceipt receipt = chat::receive_chat_envelope(node, e);
        for (auto& ev : receipt.events) c.events.push_back(std::move(ev));
        if (receipt.ack) (void)send_from(c, chat::chat_ack_frame(*receipt.ack));
        for (const auto& f : receipt.key_frames) (void)c.link->send_room_key_frame(f);
    } else if (type == "ChatAck") {
        // The outbox entry is cleared for one message and one acknowledging device, so other
        // devices' entries for that message stay.
        if (str(p, "for_device_id") != c.device) return;
        auto conn = c.pool->acquire();
        chat::clear_outbox_entry(*conn, str(p, "message_id"), str(p, "by_device_id"));
    } else if (type == "ChatRoomKey") {
        const chat::ChatRoomKeyPayload key = key_frame_of(p);
        auto result = chat::apply_chat_room_key_frame(node, key);
        for (auto& e : result.events) c.events.push_back(std::move(e));
        // A key held now, taken or held before, is acknowledged to the host,
        // as a follower does.
        if (key.for_device_id == c.device && chat::load_room_key(*node.env.keys, key.room_id, key.epoch))
            (void)send_from(c, chat::chat_ack_frame({lan::wire::room_key_ack_message_id(key.room_id, key.epoch),
                                                     c.device, key.sender_device_id}));
    } else if (type == "ChatRoomKeyRequest") {
        chat::ChatRoomKeyRequest r{str(p, "room_id"), str(p, "requesting_device_id")};
        // A follower's reply goes to the host, which routes it on to the device that asked.
        for (const auto& reply : chat::apply_chat_room_key_frame(node, r).replies)
            (void)c.link->send_room_key_frame(reply);
    }
}

void Hub::come_back(const std::string& name) {
    Computer& c = at(name);
    // Set first, because both send_from and the delivery of the queues refuse a computer that is
    // offline.
    c.online = true;
    if (&c != &host()) chat::deliver_chat_queues(host().node(), *this, c.device);
    pump();
    // The room ids are gathered before any request goes out, so the connection is back in the pool
    // when request_key pumps frames whose handlers acquire their own.
    std::vector<std::string> rooms;
    {
        auto conn = c.pool->acquire();
        auto st = conn->prepare(
            "SELECT r.id FROM chat_rooms r JOIN chat_room_members m ON m.room_id = r.id\n"
            "WHERE r.kind IN ('direct', 'group') AND r.is_deleted = 0 AND m.user_id = ?\n"
            "AND m.left_at IS NULL AND m.is_deleted = 0");
        st.bind(1, c.user);
        while (st.step()) rooms.push_back(st.text(0));
    }
    for (const auto& room : rooms) request_key(name, room);
    {
        auto conn = c.pool->acquire();
        // The outbox goes last, after the waiting envelopes and the key replies have been handled.
        // The pump below then carries the resent messages and their acks.
        chat::flush_chat_outbox(*conn, *c.link);
    }
    pump();
}

void Hub::learn_room(const std::string& from, const std::string& to, const std::string& room_id) {
    Computer& a = at(from);
    Computer& b = at(to);
    std::string kind;
    std::optional<std::string> title;
    {
        auto conn = a.pool->acquire();
        auto st = conn->prepare("SELECT kind, title FROM chat_rooms WHERE id = ?");
        st.bind(1, room_id);
        if (!st.step()) throw std::runtime_error("no room to learn");
        kind = st.text(0);
        title = st.optional_text(1);
    }
    // A room row that is already there stays as it is, while the member rows below are replaced,
    // so role and left_at follow the source computer.
    b.pool->acquire()
        ->prepare("INSERT OR IGNORE INTO chat_rooms (id, kind, title, created_by) VALUES (?, ?, ?, NULL)")
        .bind(1, room_id)
        .bind(2, kind)
        .bind(3, title)
        .run();
    // Only rows are copied, no key: the receiving computer still needs request_key to read the
    // room.
    auto conn = a.pool->acquire();
    auto st = conn->prepare("SELECT id, user_id, role, left_at FROM chat_room_members WHERE room_id = ?");
    st.bind(1, room_id);
    while (st.step()) {
        b.pool->acquire()
            ->prepare(
                "INSERT OR REPLACE INTO chat_room_members (id, room_id, user_id, role, left_at) VALUES (?, ?, ?, ?, ?)")
            .bind(1, st.text(0))
            .bind(2, room_id)
            .bind(3, st.text(1))
            .bind(4, st.text(2))
            .bind(5, st.optional_text(3))
            .run();
    }
}

// The pump runs the whole exchange, so any key that online computers can supply has been handled
// on return. From an offline computer the request is refused and that result ignored.
void Hub::request_key(const std::string& name, const std::string& room_id) {
    Computer& c = at(name);
    (void)send_from(c, chat::room_key_request_json({room_id, c.device}));
    pump();
}

}  // namespace talvenora::testing
