// Several computers of one practice in one test process. Each has its own
// SQLCipher file (its own data folder), device id, X25519 pair and room-key
// store; one of them hosts. Frames cross between them as JSON text through
// the hub, which plays the network: a follower talks only to the host, the
// host routes (a stand-in for the LAN server's frame handling) and keeps the
// queues of computers that are away. Computers go offline and come back.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chat/delivery.hpp"
#include "chat/keys.hpp"
#include "chat/link.hpp"
#include "chat/outbox.hpp"
#include "chat/receive.hpp"
#include "chat/send.hpp"
#include "chat/store.hpp"
#include "core/state.hpp"
#include "crypto/cipher.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "support/temp_home.hpp"

namespace talvenora::testing {

using core::Json;

class Hub;

struct Computer {
    std::string name;
    std::string user;
    std::string device;
    core::SharedStates states;
    std::shared_ptr<db::Pool> pool;
    std::shared_ptr<chat::CredentialRoomKeyStore> keys;
    std::shared_ptr<chat::ChatLink> link;
    chat::Key32 secret;
    std::string public_key;
    bool online = true;
    std::vector<chat::ChatEvent> events;
    std::vector<std::string> received;  // every frame text that reached it

    chat::ChatEnv env() { return chat::ChatEnv{pool, keys, link}; }
    chat::ChatNode node() {
        chat::ChatNode n{env(), device, secret, user, true};
        return n;
    }
    std::int64_t count(const std::string& sql) { return pool->query_int(sql); }
    std::optional<std::string> text(const std::string& sql) {
        auto conn = pool->acquire();
        auto st = conn->prepare(sql);
        if (!st.step()) return std::nullopt;
        return st.optional_text(0);
    }
    void exec(const std::string& sql) { pool->execute(sql); }
};

class Hub : public chat::HostConnections {
public:
    explicit Hub(TempHome& home) : home_(home) {}
    ~Hub() override {
        for (auto& c : computers_)
            if (c->pool) c->pool->close();
    }

    // A computer of `user`, its file in a folder of its own. The first one
    // added hosts.
    Computer& add(const std::string& name, const std::string& user);
    Computer& at(const std::string& name);
    Computer& host() { return *computers_.front(); }
    std::vector<Computer*> all() {
        std::vector<Computer*> out;
        for (auto& c : computers_) out.push_back(c.get());
        return out;
    }

    // Every computer knows every device, owned by its user; `verified`
    // marks them trusted everywhere (each computer's own row always is).
    void introduce_devices(bool verified = true);

    // The frames waiting for delivery, handled until none is left.
    void pump();
    // A computer drops off the network / comes back: the host hands it its
    // queues, then it asks for the keys of its rooms and resends its outbox.
    void go_offline(const std::string& name) { at(name).online = false; }
    void come_back(const std::string& name);

    // The room row and member rows (roles included, the creator not) as a
    // computer that first hears of a room learns them from the history
    // exchange: copied from one computer to another.
    void learn_room(const std::string& from, const std::string& to, const std::string& room_id);
    // `to` asks for the current key of the room (as it does on connecting).
    void request_key(const std::string& name, const std::string& room_id);

    // Sends from a computer: to the host from a follower, routed on the host.
    std::optional<std::string> send_from(Computer& c, const Json& frame);

    // HostConnections
    bool is_connected(const std::string& device_id) override;
    std::vector<std::string> send_directed(const Json& frame, const std::vector<std::string>& devices) override;

    // The host drops what did not come from the device it names.
    std::vector<std::string> dropped;

private:
    struct Pending {
        std::string to_device;
        std::string from_device;
        std::string text;
    };
    Computer* by_device(const std::string& device);
    void handle_on_host(const std::string& from, const Json& frame);
    void handle_on_follower(Computer& c, const Json& frame);

    TempHome& home_;
    std::vector<std::unique_ptr<Computer>> computers_;
    int hub_number_ = 0;
    std::deque<Pending> pending_;
    std::recursive_mutex mutex_;
};

// Three computers: a (u-a, the host), b (u-b) and c (u-c), each trusting
// the others' devices.
class ChatHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub_ = std::make_unique<Hub>(home_);
        hub_->add("a", "u-a");
        hub_->add("b", "u-b");
        hub_->add("c", "u-c");
        hub_->introduce_devices();
    }
    void TearDown() override { hub_.reset(); }
    Computer& A() { return hub_->at("a"); }
    Computer& B() { return hub_->at("b"); }
    Computer& C() { return hub_->at("c"); }

    // A group made on `creator` with the other users, learnt by every member
    // computer and keyed there through key requests.
    std::string shared_group(const std::string& creator, const std::vector<std::string>& members) {
        Computer& c = hub_->at(creator);
        chat::ChatRoom room = chat::create_group_room(c.env(), c.user, "Front desk", members);
        hub_->pump();
        for (Computer* other : hub_->all()) {
            if (other == &c) continue;
            if (std::find(members.begin(), members.end(), other->user) == members.end()) continue;
            hub_->learn_room(creator, other->name, room.id);
            hub_->request_key(other->name, room.id);
        }
        return room.id;
    }
    // A message sent on computer `c`; its id.
    std::string say(Computer& c, const std::string& room, const std::string& text) {
        chat::SendRequest r{room, "text", text, std::nullopt};
        std::string id = chat::send_message(c.env(), c.user, r).id;
        hub_->pump();
        return id;
    }
    // The bodies of a room as computer `c` reads them, oldest first
    // ("?" for one it cannot open).
    std::vector<std::string> bodies(Computer& c, const std::string& room) {
        auto conn = c.pool->acquire();
        auto page = chat::read_message_page(*conn, *c.keys, room, std::nullopt, 200);
        std::vector<std::string> out;
        for (auto it = page.rbegin(); it != page.rend(); ++it) out.push_back(it->body.value_or("?"));
        return out;
    }
    std::optional<chat::Key32> key_of(Computer& c, const std::string& room, std::int64_t epoch) {
        return chat::load_room_key(*c.keys, room, epoch);
    }

    TempHome home_;
    std::unique_ptr<Hub> hub_;
};

}  // namespace talvenora::testing
