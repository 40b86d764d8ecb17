/*
 * Moves the master key between computers as sealed envelopes left at a cloud relay. The receiving
 * side lists envelopes, opens them with the device secret and, when no key is held, puts the
 * agreed key in the keyring, then in CryptoState, before it deletes envelopes. The sending side
 * lists peers that lack the key, uses pins and confirmed device keys to choose whom to seal to and
 * whom to hold, and posts the envelopes in one request. Both sides take CryptoState's lock only
 * for short reads and writes, not across these requests. A timer-driven task repeats the sending
 * side, carrying ReconcileMemory between passes.
 */
#include "crypto/key_relay.hpp"

#include <sodium.h>

#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "cloud/org_name.hpp"
#include "core/command.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "crypto/key_trust.hpp"
#include "crypto/relay.hpp"
#include "db/db_error.hpp"
#include "db/sync_pool.hpp"
#include "platform/keyring.hpp"

namespace talvenora::crypto {

using core::CommandError;
using core::Json;

namespace {

// Written on each envelope sent and demanded of each one received, so computers that exchange keys
// must agree on this text.
constexpr const char* kEnvelopeFormat = "sealed-envelope-v1";
constexpr const char* kKeyFormat = "x25519-v1";
constexpr const char* kListPending = "list_pending_key_envelopes";
constexpr const char* kMarkConsumed = "mark_envelope_consumed";
constexpr const char* kListMissing = "list_missing_recipient_peers";
constexpr const char* kPostEnvelopes = "post_key_envelopes";

// Every listed record must be an object with these members as texts.
void require_texts(const Json& data, const char* array, std::initializer_list<const char*> members) {
    // An empty array passes. Members not named here are ignored, and the named ones may then be
    // read with at() and get_ref without further checks.
    if (!data.is_object() || !data.contains(array) || !data.at(array).is_array())
        throw core::DecodeError(std::string("missing field `") + array + "`");
    for (const Json& item : data.at(array)) {
        if (!item.is_object())
            throw core::DecodeError("invalid type: " + core::describe_value(item) + ", expected a map");
        for (const char* m : members) {
            auto it = item.find(m);
            if (it == item.end()) throw core::DecodeError(std::string("missing field `") + m + "`");
            if (!it->is_string())
                throw core::DecodeError("invalid type: " + core::describe_value(*it) + ", expected a string");
        }
    }
}

// One path segment: everything but letters, digits, "-", "_" and "~" is
// percent-encoded, so an id can never reach another path or a query.
std::string path_segment(const std::string& id) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: isalnum is undefined for negative values, and the shift below
    // would index before the table. For example "a/b" becomes "a%2Fb", as "/" is 0x2F. A dot is
    // encoded too, so ".." cannot act as a parent path.
    for (unsigned char c : id) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The sizes are compared first because sodium_memcmp reads the same number of bytes from both
// sides. It takes the same time wherever the keys differ, which a plain comparison does not
// promise.
bool same_key(const core::Bytes& a, const Key32& b) {
    return a.size() == b.bytes.size() && sodium_memcmp(a.data(), b.bytes.data(), a.size()) == 0;
}

// Uses sodium_memzero because the compiler may drop an ordinary fill of memory that is about to be
// freed. The size stays as it was; only the contents become zero.
void wipe_bytes(core::Bytes& b) {
    if (!b.empty()) sodium_memzero(b.data(), b.size());
}

// Whether the organization's directory lists the device as removed.
bool removed_device(db::Pool* pool, const std::string& device_id) {
    if (!pool) return false;
    try {
        auto conn = pool->acquire();
        auto st = conn->prepare("SELECT 1 FROM org_device_keys WHERE id = ? AND is_deleted = 1");
        st.bind(1, device_id);
        return st.step();
    } catch (const std::exception&) {
        return false;
    }
}

// Receiving a key does not depend on an open database: an empty function and a throwing one both
// give null, and consume_pending_envelopes carries on without the directory.
std::shared_ptr<db::Pool> try_open(const OpenPool& open) {
    if (!open) return nullptr;
    try {
        return open();
    } catch (const std::exception&) {
        return nullptr;
    }
}

// An envelope that opened to a usable key: the id is needed to delete it at the relay, the key
// bytes to adopt it.
struct Accepted {
    std::string id;
    core::Bytes key;
};

}  // namespace

Json to_json(const ConsumeSummary& s) {
    Json j = Json::object();
    j["pending"] = s.pending;
    j["installedMaster"] = s.installed_master;
    j["consumed"] = s.consumed;
    j["skipped"] = s.skipped;
    return j;
}

ConsumeSummary consume_pending_envelopes(CryptoState& state, const cloud::CloudCredential& credential,
                                         const OpenPool& directory) {
    cloud::ApiEnvelope listed = relay_step(
        credential, kListPending, "GET", "/key-envelopes", std::nullopt,
        [](const Json& d) {
            require_texts(d, "envelopes", {"id", "createdAt", "senderDeviceId", "sealedPayload", "payloadFormat"});
        },
        true);
    const Json& envelopes = listed.data->at("envelopes");
    ConsumeSummary summary;
    summary.pending = static_cast<std::uint32_t>(envelopes.size());
    // Returns before the key state is looked at, so an unreadable keyring is reported only when
    // there is something to receive.
    if (envelopes.empty()) return summary;

    std::optional<Key32> held;
    {
        std::shared_lock lock(state.lock);
        held = state.master_key;
        // Adopting would write to a keyring that could not be read and may already hold a master
        // key, so the run stops before any envelope is opened.
        if (!held && state.keyring_unreadable) throw core::refusal("KEYCHAIN_UNREADABLE_ADOPT");
    }
    const auto pool = try_open(directory);

    std::vector<Accepted> accepted;
    // Declared after the list it refers to, so it is destroyed first and wipes the keys while they
    // still exist. This covers the early return and the exceptions thrown further down as well as
    // the normal end.
    struct WipeAll {
        std::vector<Accepted>& list;
        ~WipeAll() {
            for (auto& a : list) wipe_bytes(a.key);
        }
    } wipe_on_exit{accepted};
    bool keys_differ = false;
    // Each "continue" in this loop leaves its envelope at the relay, where a later run can list it
    // again; it ends up counted as skipped.
    for (const Json& e : envelopes) {
        const std::string& id = e.at("id").get_ref<const std::string&>();
        if (id.empty()) continue;  // no envelope can be named for deletion
        if (e.at("payloadFormat").get_ref<const std::string&>() != kEnvelopeFormat) continue;
        // The payload is base64 around the serialized envelope text, the reverse of what
        // enroll_peers builds.
        auto sealed_text = core::base64_decode(e.at("sealedPayload").get_ref<const std::string&>());
        if (!sealed_text) continue;
        SealedEnvelope sealed;
        try {
            sealed = deserialize_sealed_envelope(
                std::string_view(reinterpret_cast<const char*>(sealed_text->data()), sealed_text->size()));
        } catch (const std::exception&) {
            continue;
        }
        if (removed_device(pool.get(), e.at("senderDeviceId").get<std::string>())) continue;
        core::Bytes plain;
        {
            std::shared_lock lock(state.lock);
            // Checked under the same lock as the opening, because the secret is used in place and
            // not copied out. The refusal comes only once an envelope has passed the checks above.
            if (!state.device_secret) throw core::refusal("DEVICE_KEYPAIR_NOT_BOOTSTRAPPED");
            try {
                plain = open_sealed_envelope(*state.device_secret, sealed);
            } catch (const std::exception&) {
                continue;
            }
        }
        // The copy into the fixed-size Key32 further down relies on this length check.
        if (plain.size() != 32) {
            wipe_bytes(plain);
            continue;
        }
        // With a key already held nothing is adopted. An envelope carrying the same key is
        // accepted so that it gets deleted, and one with another key stays at the relay. With 3
        // pending, 2 of them matching, the result is consumed 2 and skipped 1.
        if (held) {
            if (same_key(plain, *held))
                accepted.push_back({id, std::move(plain)});
            else
                wipe_bytes(plain);
            continue;
        }
        // Comparing with the first key is enough: if none differs from it, all are equal. For keys
        // A, A, B the third sets the flag, and the run ends with pending 3, consumed 0, skipped 3.
        if (!accepted.empty() && plain != accepted.front().key) keys_differ = true;
        accepted.push_back({id, std::move(plain)});
    }

    if (keys_differ) {
        // The relay alone names the senders: with two different keys on offer
        // none can be told to be the practice's. The phrase settles it.
        core::log_warn(
            "[crypto-reconcile] {} key envelope(s) waiting for this device carry different keys; none was adopted",
            accepted.size());
        summary.skipped = summary.pending;
        return summary;
    }

    if (!held && !accepted.empty()) {
        Key32 adopted;
        std::copy(accepted.front().key.begin(), accepted.front().key.end(), adopted.bytes.begin());
        // The keyring comes before the in-memory state: if storing fails, the throw leaves
        // CryptoState without the key and the envelopes still at the relay, so the run can be
        // repeated.
        try {
            platform::store_master_key(platform::kKeyService, adopted.bytes);
        } catch (const platform::KeyringError& e) {
            throw platform::keyring_persist_refusal(platform::kMasterKeyAccount, e);
        }
        {
            std::unique_lock lock(state.lock);
            // Looked at again because the lock was released after the first check; a key installed
            // in the meantime is kept.
            if (!state.master_key) state.master_key = adopted;
        }
        summary.installed_master = true;
    }
    // If a deletion throws, the remaining envelopes stay at the relay. The key is installed by
    // then, so the next run finds them equal to the held key and tries to delete them again.
    for (const Accepted& a : accepted) {
        relay_step(
            credential, kMarkConsumed, "DELETE", "/key-envelopes/" + path_segment(a.id), std::nullopt,
            [](const Json&) {}, false);
        ++summary.consumed;
    }
    // Cannot go below zero, since each consumed envelope is one of the pending ones.
    summary.skipped = summary.pending - summary.consumed;
    return summary;
}

EnrollResult enroll_peers(const CryptoState& state, const cloud::CloudCredential& credential,
                          const OpenPool& open_pool) {
    cloud::ApiEnvelope listed = relay_step(
        credential, kListMissing, "GET", "/key-envelopes/missing-recipients", std::nullopt,
        [](const Json& d) {
            require_texts(d, "peers", {"recipientDeviceId", "deviceName", "publicKey", "publicKeyFormat"});
        },
        true);
    const Json& peers = listed.data->at("peers");
    EnrollResult result;
    result.peers_found = static_cast<std::uint32_t>(peers.size());
    if (peers.empty()) return result;

    // Here the database is required, unlike in consume_pending_envelopes: pins are read from it
    // and holds written to it, so a failure to open it ends the call.
    std::shared_ptr<db::Pool> pool = open_pool();
    std::map<std::string, std::string> pins;
    for (auto& [device, value] : scan_settings_prefix(*pool, kPlatformPinPrefix)) pins[device] = value;
    std::set<PublicKey> confirmed;
    try {
        auto conn = pool->acquire();
        // A key counts as confirmed only if its row is not deleted, was verified on this computer,
        // and belongs to an active member. A shared desk's row is recorded as unverified, so it
        // confirms nothing.
        auto st = conn->prepare(
            "SELECT k.public_key_b64\n"
            "         FROM org_device_keys k\n"
            "         JOIN org_member_mirror m ON m.qf_user_id = k.user_id AND m.status = 'active'\n"
            "         WHERE k.is_deleted = 0 AND k.identity_verified = 1");
        while (st.step())
            if (auto key = decode_public_key_b64(st.text(0))) confirmed.insert(*key);
    } catch (const std::exception&) {
        // Drops keys gathered before the failure. With an empty set, peers without a matching pin
        // are held instead of being sealed to.
        confirmed.clear();
    }

    std::vector<std::pair<std::string, std::string>> new_pins;
    std::vector<KeyHold> holds;
    std::set<std::string> to_seal;
    for (const Json& p : peers) {
        if (p.at("publicKeyFormat").get_ref<const std::string&>() != kKeyFormat) continue;
        const std::string device = p.at("recipientDeviceId").get<std::string>();
        const std::string name = p.at("deviceName").get<std::string>();
        auto key = decode_public_key_b64(p.at("publicKey").get_ref<const std::string&>());
        if (!key) continue;
        const bool is_confirmed = confirmed.count(*key) != 0;
        const std::string key_text = core::base64_encode(key->data(), key->size());
        std::optional<PublicKey> pinned;
        // Pins are compared as decoded bytes, not as text. A stored pin that does not decode
        // counts as no pin, so an unconfirmed key then gets KeyNotConfirmed and not KeyChanged.
        if (auto it = pins.find(device); it != pins.end()) pinned = decode_public_key_b64(it->second);
        if (pinned && *pinned == *key) {
            to_seal.insert(device);
        } else if (is_confirmed) {
            // Covers both a first pin and a confirmed key that differs from the pinned one. Pins
            // are collected here and written after the loop.
            new_pins.emplace_back(device, key_text);
            to_seal.insert(device);
        } else {
            // A changed key, or a key seen for the first time, that no
            // confirmed device key vouches for: held until confirmed.
            holds.push_back({device, name, pinned ? HoldReason::KeyChanged : HoldReason::KeyNotConfirmed});
        }
    }
    // Pins are written before anything is sealed, so a failed write ends the call with no envelope
    // posted.
    for (const auto& [device, key_text] : new_pins) {
        try {
            cloud::write_device_setting(*pool, kPlatformPinPrefix + device, key_text);
        } catch (const std::exception& e) {
            db::throw_refusal_or_fault(e);
        }
    }
    // Called even when the list is empty, because that clears holds left by an earlier run.
    record_device_key_holds(*pool, kPlatformHoldPrefix, holds);

    std::optional<Key32> master;
    {
        std::shared_lock lock(state.lock);
        if (!state.master_key) throw core::refusal("MASTER_KEY_NOT_BOOTSTRAPPED");
        // Copied so that the lock is not kept during sealing and the request.
        master = state.master_key;
    }
    Json list = Json::array();
    for (const Json& p : peers) {
        const std::string device = p.at("recipientDeviceId").get<std::string>();
        if (!to_seal.count(device) || p.at("publicKeyFormat").get_ref<const std::string&>() != kKeyFormat) continue;
        auto raw = core::base64_decode(p.at("publicKey").get_ref<const std::string&>());
        if (!raw || raw->size() != 32) continue;
        PublicKey recipient;
        std::copy(raw->begin(), raw->end(), recipient.begin());
        SealedEnvelope sealed;
        try {
            // The key is passed as raw bytes with an explicit length, since it may contain zero
            // bytes that would end a C string early.
            sealed =
                seal_envelope(recipient, std::string_view(reinterpret_cast<const char*>(master->bytes.data()), 32));
        } catch (const std::exception& e) {
            throw db::refusal_behind_code("FAILED_SEAL_KEY_ENVELOPE", e);
        }
        std::string text;
        try {
            text = serialize_sealed_envelope(sealed);
        } catch (const std::exception& e) {
            throw db::refusal_behind_code("FAILED_WRITE_SEALED_ENVELOPE", e);
        }
        Json item = Json::object();
        item["recipientDeviceId"] = device;
        item["sealedPayload"] = core::base64_encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        item["payloadFormat"] = kEnvelopeFormat;
        list.push_back(item);
    }
    // With every peer held or unusable there is nothing to post, and the result reports the peers
    // found with 0 published.
    if (list.empty()) return result;
    Json body = Json::object();
    body["envelopes"] = list;
    relay_step(
        credential, kPostEnvelopes, "POST", "/key-envelopes", core::dump_compact(body),
        [](const Json& d) {
            if (!d.is_object() || !d.contains("accepted") || !d.at("accepted").is_number_unsigned())
                throw core::DecodeError("missing field `accepted`");
        },
        true);
    // Counts the envelopes sent; the relay's own "accepted" number is checked for its type only.
    result.envelopes_published = static_cast<std::uint32_t>(list.size());
    return result;
}

void reconcile_pass(const core::SharedStates& states, ReconcileMemory& memory) {
    auto state = states.try_get<CryptoState>();
    auto credential = states.try_get<cloud::CloudCredential>();
    bool ready = false;
    if (state && credential) {
        std::shared_lock lock(state->lock);
        ready = state->master_key && state->device_secret;
    }
    if (!ready) {
        // Forgets the last failure, so the same error is logged afresh once the keys are back.
        memory.last_failure.reset();
        return;
    }
    if (!memory.identity_published) {
        try {
            publish_identity_key(*state, *credential);
            // Set only after the call returns, so a failure is retried at each pass and never
            // stops the delivery below.
            memory.identity_published = true;
        } catch (const std::exception&) {
            // Tried again at the next pass.
        }
    }
    try {
        EnrollResult r = enroll_peers(*state, *credential, [&states] { return db::open_sync_pool(states); });
        if (r.envelopes_published > 0) {
            core::log_info("[crypto-reconcile] delivered {} key envelope(s) to peer devices", r.envelopes_published);
        }
        memory.last_failure.reset();
    } catch (const std::exception& e) {
        const std::string text = e.what();
        // Logs a failure only when its text differs from the previous one: errors A, A, B, A give
        // three lines. A successful pass resets this.
        if (memory.last_failure != text) {
            core::log_error("[crypto-reconcile] delivery failed, retrying every {}s: {}",
                            reconcile_timing().pause.count() / 1000, text);
            memory.last_failure = text;
        }
    }
}

ReconcileTiming reconcile_timing() {
    ReconcileTiming t;
    if (const char* v = std::getenv("TALVENORA_KEY_RECONCILE_MS"); v && *v) {
        char* end = nullptr;
        long long n = std::strtoll(v, &end, 10);
        // The whole text must be a positive number: "5000" sets both pauses to 5 s, while "5s",
        // "0" and "-1" leave the defaults.
        if (end && !*end && n > 0) t.first_pause = t.pause = std::chrono::milliseconds(n);
    }
    return t;
}

namespace {

// Keeps itself alive through the shared pointer captured by the timer and the work item. It holds
// the runtime and states by reference, so both must outlive it. Passes never overlap, which is why
// memory needs no lock.
struct ReconcileTask : std::enable_shared_from_this<ReconcileTask> {
    ReconcileTask(runtime::Runtime& rt, const core::SharedStates& s) : runtime(rt), states(s), timer(rt.io()) {}
    runtime::Runtime& runtime;
    const core::SharedStates& states;
    boost::asio::steady_timer timer;
    ReconcileMemory memory;
    ReconcileTiming timing = reconcile_timing();

    void schedule(std::chrono::milliseconds pause) {
        timer.expires_after(pause);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            // A cancelled timer ends the chain: nothing is scheduled again and this reference to
            // the task is released.
            if (ec) return;
            // The pass makes network requests and database statements: it
            // runs as a task of its own, and the next pause starts when it ends.
            self->runtime.spawn_work(
                [self] {
                    reconcile_pass(self->states, self->memory);
                    self->schedule(self->timing.pause);
                },
                "crypto-reconcile");
        });
    }
};

}  // namespace

void spawn_key_reconcile_task(runtime::Runtime& runtime, const core::SharedStates& states) {
    // Must be owned by a shared_ptr before schedule is called, as shared_from_this fails
    // otherwise; the constructor therefore cannot start the timer itself.
    auto task = std::make_shared<ReconcileTask>(runtime, states);
    task->schedule(task->timing.first_pause);
}

}  // namespace talvenora::crypto
