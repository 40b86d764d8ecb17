// An organization's freshly migrated database with the real dispatcher, a
// signed-in user that tests switch between, a room-key store of the test's
// own and a link that records what would leave this computer.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "access/session_state.hpp"
#include "chat/keys.hpp"
#include "chat/link.hpp"
#include "chat/store.hpp"
#include "core/json.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {

using core::Json;

// Gives chat tests a migrated database for one organization and the real dispatcher, with the two
// outward parts replaced: a link that stores each outgoing item in a list, and a key store under a
// name of the test's own. SetUp opens the app, registers both replacements in its states and signs
// in u-a. Helpers then act as whoever is signed in, so a test switches users before the call and
// not after it.
class RecordingLink : public chat::ChatLink {
public:
    std::string sync_device_id() override { return "dev-self"; }
    std::optional<std::string> broadcast_row_change(const std::string& type, const std::string& id) override {
        // Commands may run on several threads in a test, so each recording takes the lock.
        std::lock_guard g(mutex);
        rows.emplace_back(type, id);
        return std::nullopt;
    }
    // Only the room is kept; the row ids are dropped, so tests can see that a room was announced
    // but not which rows.
    std::optional<std::string> broadcast_room_rows(const std::string& room, const std::vector<std::string>&) override {
        std::lock_guard g(mutex);
        room_rows.push_back(room);
        return std::nullopt;
    }
    std::optional<std::string> deliver_chat_envelope(const chat::ChatEnvelopePayload& e) override {
        std::lock_guard g(mutex);
        envelopes.push_back(e);
        return std::nullopt;
    }
    std::optional<std::string> send_room_key_frame(const chat::ChatRoomKeyPayload& f) override {
        std::lock_guard g(mutex);
        key_frames.push_back(f);
        return std::nullopt;
    }
    std::optional<std::string> send_sync_message(const Json& frame) override {
        std::lock_guard g(mutex);
        frames.push_back(frame);
        return std::nullopt;
    }
    // Guards the lists below. A test that reads them while its threads still run must take it as
    // well.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> rows;
    std::vector<std::string> room_rows;
    std::vector<chat::ChatEnvelopePayload> envelopes;
    std::vector<chat::ChatRoomKeyPayload> key_frames;
    std::vector<Json> frames;
};

class ChatFixture : public CommandFixture {
protected:
    void SetUp() override {
        // Counts up across the tests of one process, so each gets its own key service name and
        // does not find room keys stored by an earlier one.
        static std::atomic<int> serial{0};
        // Must come first: the states used below belong to the app that this opens.
        open_app(std::string("org-a"));
        link_ = std::make_shared<RecordingLink>();
        keys_ = std::make_shared<chat::CredentialRoomKeyStore>(std::string(chat::kRoomKeyService) + ".test-" +
                                                               std::to_string(++serial));
        app_->states.manage<chat::ChatLink>(link_);
        app_->states.manage<chat::RoomKeyStore>(keys_);
        sign_in("u-a");
    }
    void sign_in(const std::optional<std::string>& user) {
        // The pointer is used unchecked, so the session state must already be registered. Passing
        // nullopt signs the user out.
        app_->states.try_get<access::SessionState>()->set_user_id(user);
    }
    chat::ChatEnv env() { return chat::ChatEnv{pool_, keys_, link_}; }

    // The first row's first column; none without a row or for NULL.
    std::optional<std::string> sql_value(const std::string& text) {
        auto conn = pool_->acquire();
        auto st = conn->prepare(text);
        if (!st.step()) return std::nullopt;
        return st.optional_text(0);
    }

    std::string org_room() { return chat::org_room_id("org-a"); }
    // A verified (or not) device key of a user in the directory.
    void device(const std::string& id, const std::string& user, bool verified = true) {
        auto conn = pool_->acquire();
        conn->prepare(
                "INSERT INTO org_device_keys (id, user_id, public_key_b64, identity_verified) VALUES (?, ?, ?, ?)")
            .bind(1, id)
            .bind(2, user)
            .bind(3, crypto::device_public_key_b64(crypto::random_key_32()))
            .bind(4, verified ? 1 : 0)
            .run();
    }
    // A group of the signed-in user with these members, its key made here.
    std::string group(const std::vector<std::string>& members, const std::string& title = "Front desk") {
        return ok("chat_create_group_room", Json{{"title", title}, {"memberUserIds", members}})["id"];
    }
    Json send(const std::string& room, const std::string& body) {
        return ok("chat_send_message", Json{{"roomId", room}, {"kind", "text"}, {"body", body}});
    }
    Json page(const std::string& room, std::int64_t limit = 50) {
        return ok("chat_list_messages", Json{{"roomId", room}, {"limit", limit}});
    }
    // Row counts of every table a chat write touches.
    std::string table_counts() {
        // Builds one string to compare before and after a call: equal strings mean that no counted
        // table gained or lost rows and that no message body or deleted flag changed.
        std::string out;
        for (const char* t : {"chat_rooms", "chat_room_members", "chat_messages", "chat_messages_fts",
                              "chat_message_reactions", "chat_read_state", "chat_outbox", "sync_changelog"}) {
            out += std::string(t) + "=" + std::to_string(sql_int(std::string("SELECT COUNT(*) FROM ") + t)) + " ";
        }
        out += "bodies=" +
               sql_value("SELECT group_concat(COALESCE(body, '-') || is_deleted, '|') FROM chat_messages").value_or("");
        return out;
    }

    std::shared_ptr<RecordingLink> link_;
    std::shared_ptr<chat::CredentialRoomKeyStore> keys_;
};

}  // namespace talvenora::testing
