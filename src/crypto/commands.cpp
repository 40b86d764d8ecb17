/*
 * Ties the interface's command names to the key subsystem's functions. A handler reads its
 * arguments, calls one function and turns the result into JSON, so the rules are kept in the
 * functions called. The bootstrap, identity and envelope commands work on the registered
 * CryptoState, some also on the cloud credential, while the backup and recovery commands take
 * nothing from the command context.
 */
#include "crypto/commands.hpp"

#include "cloud/credential.hpp"
#include "crypto/backup_restore.hpp"
#include "crypto/cloud_recovery.hpp"
#include "crypto/device_identity.hpp"
#include "crypto/key_relay.hpp"
#include "crypto/key_trust.hpp"
#include "crypto/phrase.hpp"
#include "crypto/recovery.hpp"
#include "crypto/relay.hpp"
#include "crypto/setup.hpp"
#include "crypto/state.hpp"
#include "db/db_error.hpp"
#include "db/sync_pool.hpp"

namespace talvenora::crypto {

using core::Args;
using core::CommandContext;
using core::Json;

void register_crypto_commands(core::CommandRegistry& registry) {
    // Both hooks go in together with the commands, so a later online sign-in already finds the
    // adoption of the owner's recovery key in place.
    install_recovery_hooks();
    install_sign_in_recovery();
    registry.add("crypto_bootstrap", [](CommandContext& cx, const Args&) {
        BootstrapResult r = crypto_bootstrap(*cx.state<CryptoState>());
        Json out = Json::object();
        out["recoveryPhrase"] = r.recovery_phrase;
        out["devicePublicKey"] = r.device_public_key;
        // Wiped after the JSON has taken its own copy; the other order would answer with a wiped
        // phrase.
        wipe(r.recovery_phrase);
        return out;
    });
    registry.add("crypto_restore_from_phrase", [](CommandContext& cx, const Args& a) {
        auto state = cx.state<CryptoState>();
        std::string phrase = a.required<std::string>("phrase");
        std::string key;
        // The catch-all is there so that the phrase is wiped on failure as well; the bare throw
        // then passes the original exception on unchanged.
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
    registry.add("crypto_consume_pending_envelopes", [](CommandContext& cx, const Args&) {
        const core::SharedStates& states = cx.states();
        // The pool goes in as a callback, so opening it is left to the callee. The lambda holds
        // states by reference and is meant for use during this call.
        return to_json(consume_pending_envelopes(*cx.state<CryptoState>(), *cx.state<cloud::CloudCredential>(),
                                                 [&states] { return db::open_sync_pool(states); }));
    });
    registry.add("crypto_enroll_peers", [](CommandContext& cx, const Args&) {
        const core::SharedStates& states = cx.states();
        EnrollResult r = enroll_peers(*cx.state<CryptoState>(), *cx.state<cloud::CloudCredential>(),
                                      [&states] { return db::open_sync_pool(states); });
        Json out = Json::object();
        out["peersFound"] = r.peers_found;
        out["envelopesPublished"] = r.envelopes_published;
        return out;
    });
    // The pool handle is a temporary that lasts until the return expression is finished, so it is
    // held for the whole of device_key_holds.
    registry.add("device_key_holds",
                 [](CommandContext& cx, const Args&) { return device_key_holds(*db::open_sync_pool(cx.states())); });
    registry.add("chat_provision_device_identity", [](CommandContext& cx, const Args& a) {
        auto token = a.required<std::string>("accessToken");
        auto device_id = a.required<std::string>("deviceId");
        auto organization_id = a.required<std::string>("organizationId");
        chat_provision_device_identity(cx.states(), token, device_id, organization_id);
        return Json(nullptr);
    });

    registry.add("find_database_backup", [](CommandContext&, const Args&) { return find_database_backup(); });
    registry.add("restore_database_backup", [](CommandContext&, const Args& a) {
        return Json(restore_database_backup(a.required<std::string>("backupPath")));
    });
    registry.add("has_database_recovery", [](CommandContext&, const Args&) { return Json(has_database_recovery()); });
    registry.add("refresh_database_recovery", [](CommandContext&, const Args& a) {
        std::string key = a.required<std::string>("recoveryKey");
        refresh_database_recovery(key);
        wipe(key);
        return Json(nullptr);
    });
    registry.add("recover_database_key", [](CommandContext&, const Args& a) {
        std::string key = a.required<std::string>("recoveryKey");
        recover_database_key(key);
        wipe(key);
        return Json(nullptr);
    });
    registry.add("recover_database_key_with_account", [](CommandContext&, const Args& a) {
        const std::string email = a.required<std::string>("email");
        std::string password = a.required<std::string>("password");
        std::string out;
        // The password is wiped on both ways out. The answer is declared before the try so that
        // the wipe can run between the call and the return.
        try {
            out = recover_database_key_with_account(email, password);
        } catch (...) {
            wipe(password);
            throw;
        }
        wipe(password);
        return Json(out);
    });
    registry.add("recover_database_key_with_session", [](CommandContext&, const Args&) {
        auto out = recover_database_key_with_session();
        // No usable session is an expected outcome and becomes JSON null, which the interface can
        // tell from the unlocked message and from a thrown failure.
        return out ? Json(*out) : Json(nullptr);
    });
}

}  // namespace talvenora::crypto
