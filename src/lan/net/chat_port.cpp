/*
 * Holds the process-wide table of chat functions and turns an applied envelope into events.
 * Announcing looks up device owners through that same table, and a failed lookup counts as no
 * owner.
 */
#include "lan/net/chat_port.hpp"

#include <algorithm>
#include <exception>

#include "core/events.hpp"
#include "core/json.hpp"

namespace talvenora::lan {

void throw_chat_unavailable(const char* what) {
    throw ChatUnavailable(std::string(what) + " is not available in this build");
}

// Built on the first call, which the language makes thread-safe. Setting its members takes no
// lock, so that must be finished before other threads call them.
ChatPort& chat_port() {
    static ChatPort port;
    return port;
}

namespace {

std::optional<std::string> owner_or_none(db::Pool& pool, const std::string& device_id) {
    try {
        return chat_port().device_owner(pool, device_id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

void announce_applied_envelope(core::EventBus* events, db::Pool& pool, const std::string& own_device_id,
                               const wire::ChatEnvelopePayload& envelope) {
    if (!events) return;
    events->emit("sync://data-updated", core::Json{{"entityType", "chat_message"}, {"id", envelope.message_id}});
    // Ends here before any owner lookup, which would need the database.
    if (envelope.mentions.empty()) return;
    auto own_user = owner_or_none(pool, own_device_id);
    if (!own_user ||
        std::find(envelope.mentions.begin(), envelope.mentions.end(), *own_user) == envelope.mentions.end())
        return;
    core::Json mention = core::Json::object();
    mention["roomId"] = envelope.room_id;
    mention["messageId"] = envelope.message_id;
    mention["roomTitle"] = envelope.room_title ? core::Json(*envelope.room_title) : core::Json(nullptr);
    // A sender whose owner cannot be found is reported as an empty string, whereas a missing room
    // title is sent as null.
    mention["senderUserId"] = owner_or_none(pool, envelope.sender_device_id).value_or("");
    events->emit("chat://mention", mention);
}

}  // namespace talvenora::lan
