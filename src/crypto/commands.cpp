#include "crypto/commands.hpp"

#include "cloud/credential.hpp"
#include "crypto/device_identity.hpp"
#include "crypto/phrase.hpp"
#include "crypto/relay.hpp"
#include "crypto/setup.hpp"
#include "crypto/state.hpp"

namespace talvenora::crypto {

using core::Args;
using core::CommandContext;
using core::Json;

void register_crypto_commands(core::CommandRegistry& registry) {
    registry.add("crypto_bootstrap", [](CommandContext& cx, const Args&) {
        BootstrapResult r = crypto_bootstrap(*cx.state<CryptoState>());
        Json out = Json::object();
        out["recoveryPhrase"] = r.recovery_phrase;
        out["devicePublicKey"] = r.device_public_key;
        wipe(r.recovery_phrase);
        return out;
    });
    registry.add("crypto_restore_from_phrase", [](CommandContext& cx, const Args& a) {
        auto state = cx.state<CryptoState>();
        std::string phrase = a.required<std::string>("phrase");
        std::string key;
        try {
            key = crypto_restore_from_phrase(*state, phrase);
        } catch (...) {
            wipe(phrase);
            throw;
        }
        wipe(phrase);
        return Json{{"devicePublicKey", key}};
    });
    registry.add("crypto_bootstrap_status", [](CommandContext& cx, const Args&) {
        return Json{{"bootstrapped", crypto_bootstrap_status(*cx.state<CryptoState>())}};
    });
    registry.add("crypto_get_device_public_key", [](CommandContext& cx, const Args&) {
        return Json(crypto_get_device_public_key(*cx.state<CryptoState>()));
    });
    registry.add("crypto_publish_identity_key", [](CommandContext& cx, const Args&) {
        publish_identity_key(*cx.state<CryptoState>(), *cx.state<cloud::CloudCredential>());
        return Json(nullptr);
    });
    registry.add("chat_provision_device_identity", [](CommandContext& cx, const Args& a) {
        auto token = a.required<std::string>("accessToken");
        auto device_id = a.required<std::string>("deviceId");
        auto organization_id = a.required<std::string>("organizationId");
        chat_provision_device_identity(cx.states(), token, device_id, organization_id);
        return Json(nullptr);
    });
}

}  // namespace talvenora::crypto
