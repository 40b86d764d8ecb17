// What staff chat needs from outside this computer's database: the road to
// the practice's other computers (ChatLink) and the store of room keys
// (RoomKeyStore). Both are shared states, so each simulated computer of a test
// has its own.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"

namespace talvenora::core {
class SharedStates;
}
namespace talvenora::db {
class Pool;
}

namespace talvenora::chat {

// One changed row of a direct or group room, sealed with the room key, as it
// travels to the room's devices and waits in the outbox.
struct ChatEnvelopePayload {
    std::string message_id;
    std::string room_id;
    std::int64_t key_epoch = 0;
    std::string room_kind;
    std::optional<std::string> room_title;
    std::vector<std::string> targets;
    std::string sender_device_id;
    std::string sealed_row_b64;
    std::string kind;
    std::vector<std::string> member_user_ids;
    std::vector<std::string> mentions;
    // The cloud's assertion that the row's author used the sending device,
    // carried when the author is not the device's owner (a shared computer).
    std::optional<std::string> author_assertion;
};

// A room key sealed to one device.
struct ChatRoomKeyPayload {
    std::string room_id;
    std::int64_t epoch = 0;
    std::string sealed_key_b64;
    std::string for_device_id;
    std::string sender_device_id;
};

// The road to the other computers. Every send answers none on success or the
// failure's text; chat callers ignore the outcome (what they send is best
// effort, the outbox and the history exchange make up for losses).
class ChatLink {
public:
    virtual ~ChatLink() = default;
    // The device id LAN sync runs under; this computer's id when it is not running.
    virtual std::string sync_device_id() = 0;
    // An organization-room row just written locally, as an ordinary sync row.
    virtual std::optional<std::string> broadcast_row_change(const std::string& entity_type,
                                                            const std::string& row_id) = 0;
    // The room row and each member's row (only organization-room rows pass).
    virtual std::optional<std::string> broadcast_room_rows(const std::string& room_id,
                                                           const std::vector<std::string>& member_ids) = 0;
    virtual std::optional<std::string> deliver_chat_envelope(const ChatEnvelopePayload& envelope) = 0;
    virtual std::optional<std::string> send_room_key_frame(const ChatRoomKeyPayload& frame) = 0;
    // A whole frame {"type": ..., "payload": {...}} (the typing indicator).
    virtual std::optional<std::string> send_sync_message(const core::Json& frame) = 0;
};

inline constexpr const char* kNotConnected = "Not connected to any sync network";

// The link while no sync network is bound: this computer's device id, and
// every send refused with kNotConnected.
class NullChatLink : public ChatLink {
public:
    std::string sync_device_id() override;
    std::optional<std::string> broadcast_row_change(const std::string&, const std::string&) override {
        return kNotConnected;
    }
    std::optional<std::string> broadcast_room_rows(const std::string&, const std::vector<std::string>&) override {
        return kNotConnected;
    }
    std::optional<std::string> deliver_chat_envelope(const ChatEnvelopePayload&) override { return kNotConnected; }
    std::optional<std::string> send_room_key_frame(const ChatRoomKeyPayload&) override { return kNotConnected; }
    std::optional<std::string> send_sync_message(const core::Json&) override { return kNotConnected; }
};

inline constexpr const char* kRoomKeyService = "com.quillfen.talvenora.chat-room-key";

// Entries by account "{room}:{epoch}". read() returns the bytes the entry's
// outer base64 layer decodes to and throws platform::KeyringError, whose
// not_found() tells a missing entry from one that exists but cannot be read.
class RoomKeyStore {
public:
    virtual ~RoomKeyStore() = default;
    virtual core::Bytes read(const std::string& account) = 0;
    virtual void write(const std::string& account, const core::Bytes& value) = 0;
};

// The credential store under one service (kRoomKeyService in the program).
class CredentialRoomKeyStore : public RoomKeyStore {
public:
    explicit CredentialRoomKeyStore(std::string service = kRoomKeyService) : service_(std::move(service)) {}
    core::Bytes read(const std::string& account) override;
    void write(const std::string& account, const core::Bytes& value) override;
    const std::string& service() const { return service_; }

private:
    std::string service_;
};

// What every chat operation works with: the open database, the key store and
// the link, taken once per command.
struct ChatEnv {
    std::shared_ptr<db::Pool> pool;
    std::shared_ptr<RoomKeyStore> keys;
    std::shared_ptr<ChatLink> link;
};

// Registers the null link and the credential key store (process start).
void register_chat_states(core::SharedStates& states);
// The registered key store and link with the given pool; a missing state is
// replaced by the default one.
ChatEnv chat_env(const core::SharedStates& states, std::shared_ptr<db::Pool> pool);

}  // namespace talvenora::chat
