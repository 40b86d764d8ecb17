/*
 * Makes, stores and hands out the symmetric keys that seal a room's rows and bodies, and does the
 * sealing and opening. A key lives in the key store under its room and epoch, while the database
 * supplies the room's kind, epoch, members and device public keys. On the authority's computer a
 * direct room at sign-in gets its epoch 0 key stored first, then read back and sealed to each
 * verified member device, one link frame per device. The room id goes into each row and body as
 * associated data, so opening needs the same room id. The room lookups turn a database error into
 * an empty answer.
 */
#include "chat/keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <regex>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "db/db_error.hpp"
#include "db/sqlite.hpp"
#include "platform/keyring.hpp"
#include "platform/machine_id.hpp"
#include "runtime/serialiser.hpp"

namespace talvenora::chat {

namespace {

void wipe(std::string& s) {
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}
void wipe(core::Bytes& b) {
    std::fill(b.begin(), b.end(), 0);
    b.clear();
}

// Missing and Unreadable are kept apart because store_room_key_once writes on Missing alone.
// Treating a failed read as Missing would let a fresh key replace one that rows are already sealed
// with.
enum class Stored { Missing, Unreadable, Present };

// The key an entry holds; `state` tells a missing entry from one that exists
// but cannot be read (a store failure or a malformed value).
std::optional<Key32> read_entry(RoomKeyStore& store, const std::string& account, Stored& state) {
    core::Bytes outer;
    try {
        outer = store.read(account);
    } catch (const platform::KeyringError& e) {
        state = e.not_found() ? Stored::Missing : Stored::Unreadable;
        return std::nullopt;
    } catch (const std::exception&) {
        state = Stored::Unreadable;
        return std::nullopt;
    }
    // The entry exists from here on, so the state starts as Unreadable and becomes Present once
    // every check has passed. Bad UTF-8, bad base64 and a wrong length need no branch of their
    // own: an entry that decodes to 16 bytes returns no key and stays Unreadable.
    state = Stored::Unreadable;
    std::string text(outer.begin(), outer.end());
    wipe(outer);
    std::optional<Key32> key;
    if (core::valid_utf8(text)) {
        std::string trimmed = platform::trim_unicode_space(text);
        std::optional<core::Bytes> raw = core::base64_decode(trimmed);
        wipe(trimmed);
        if (raw && raw->size() == 32) {
            key.emplace();
            std::memcpy(key->bytes.data(), raw->data(), 32);
            state = Stored::Present;
        }
        if (raw) wipe(*raw);
    }
    wipe(text);
    return key;
}

// The read-compare-write of store_room_key_once runs one at a time per
// (store, account) for the process, so two answers for one epoch cannot both
// find it missing and write different keys.
runtime::Serialiser& account_turns(const RoomKeyStore& store, const std::string& account) {
    // The exclusion holds between callers that pass the same store object, since its address is
    // half of the identity. The account, such as r1:0, is the other half, so different rooms and
    // epochs do not wait for each other.
    static runtime::SerialiserSet<std::pair<const RoomKeyStore*, std::string>> turns("a room key's first store");
    return turns[{&store, account}];
}

// An empty return means success, with `out` filled; on failure `out` is left as it was. The
// fallback text keeps that convention sound, because a decoder that failed without giving a reason
// would otherwise look like a success.
std::string decode_reason(std::string_view text, core::Bytes& out) {
    std::string reason;
    auto decoded = core::base64_decode_strict(text, reason);
    if (!decoded) return reason.empty() ? std::string("invalid base64") : reason;
    out = std::move(*decoded);
    return {};
}

}  // namespace

// The epoch is part of the name, so a new epoch's key does not overwrite an older one that earlier
// rows still need. Room r1 at epoch 2 gives r1:2. Changing the format would leave keys already
// stored out of reach.
std::string room_key_account(const std::string& room_id, std::int64_t epoch) {
    return fmt::format("{}:{}", room_id, epoch);
}

Key32 new_room_key() {
    return crypto::random_key_32();
}

// The state from read_entry is dropped here, so missing and unreadable look alike. Code about to
// write a key must not decide on this result alone; store_room_key_once looks at the state itself.
std::optional<Key32> load_room_key(RoomKeyStore& store, const std::string& room_id, std::int64_t epoch) {
    Stored state;
    return read_entry(store, room_key_account(room_id, epoch), state);
}

// The entry is written as base64 text, the form read_entry decodes. Nothing here checks for an
// existing key, so a caller that must not replace one goes through store_room_key_once.
void store_room_key(RoomKeyStore& store, const std::string& room_id, std::int64_t epoch, const Key32& key) {
    std::string b64 = core::base64_encode(key.bytes.data(), key.bytes.size());
    core::Bytes value(b64.begin(), b64.end());
    wipe(b64);
    try {
        store.write(room_key_account(room_id, epoch), value);
    } catch (const std::exception& e) {
        wipe(value);
        throw ChatError(core::refusal("CHAT_STORE_ROOM_KEY_FAILED", {std::string(room_id), e.what()}));
    }
    wipe(value);
}

void store_room_key_once(RoomKeyStore& store, const std::string& room_id, std::int64_t epoch, const Key32& key) {
    const std::string account = room_key_account(room_id, epoch);
    // The turn has to be taken before read_entry and kept until the return. A read made outside it
    // could be out of date by the time of the write.
    auto turn = account_turns(store, account).enter();
    Stored state;
    std::optional<Key32> existing = read_entry(store, account, state);
    if (state == Stored::Missing) {
        store_room_key(store, room_id, epoch, key);
        return;
    }
    if (state == Stored::Unreadable) {
        ChatError refusal(
            core::refusal("CHAT_UNREADABLE_KEY_NOT_REPLACED", {std::string(room_id), std::to_string(epoch)}));
        core::log_warn("[chat] {}", refusal.what());
        throw refusal;
    }
    // Present means `existing` holds a value, so the dereference is sound. Receiving the same key
    // twice ends here as a success.
    if (existing->bytes == key.bytes) return;
    throw ChatError(core::refusal("CHAT_EXISTING_KEY_NOT_REPLACED", {std::string(room_id), std::to_string(epoch)}));
}

std::string seal_room_key_for_device(const std::string& public_key_b64, const Key32& key) {
    core::Bytes pub;
    std::string reason = decode_reason(platform::trim_unicode_space(public_key_b64), pub);
    if (!reason.empty()) throw ChatError(core::refusal("CHAT_RECIPIENT_KEY_NOT_BASE64", {reason}));
    // The size check must come before the memcpy, which reads 32 bytes from `pub`. A 31-byte key
    // is refused with 31 in the message.
    if (pub.size() != 32) throw ChatError(core::refusal("CHAT_RECIPIENT_KEY_WRONG_SIZE", {std::to_string(pub.size())}));
    crypto::PublicKey recipient{};
    std::memcpy(recipient.data(), pub.data(), 32);
    crypto::SealedEnvelope env;
    try {
        env = crypto::seal_envelope(recipient, crypto::as_view(key.bytes));
    } catch (const std::exception& e) {
        throw ChatError(core::refusal("CHAT_SEAL_ROOM_KEY_FAILED", {e.what()}));
    }
    return core::base64_encode(crypto::serialize_sealed_envelope(env));
}

// Undoes seal_room_key_for_device in reverse: base64, envelope, then the device's secret. Each
// stage has its own refusal code, so damaged text can be told from an envelope this secret does
// not open.
Key32 open_sealed_room_key(const Key32& device_secret, const std::string& sealed_b64) {
    core::Bytes raw;
    std::string reason = decode_reason(platform::trim_unicode_space(sealed_b64), raw);
    if (!reason.empty()) throw ChatError(core::refusal("CHAT_SEALED_ROOM_KEY_NOT_BASE64", {reason}));
    crypto::SealedEnvelope env;
    try {
        env = crypto::deserialize_sealed_envelope(crypto::as_view(raw));
    } catch (const std::exception& e) {
        throw ChatError(core::refusal("CHAT_PARSE_SEALED_ROOM_KEY_FAILED", {e.what()}));
    }
    core::Bytes plain;
    try {
        plain = crypto::open_sealed_envelope(device_secret, env);
    } catch (const std::exception& e) {
        throw ChatError(core::refusal("CHAT_OPEN_ROOM_KEY_FAILED", {e.what()}));
    }
    if (plain.size() != 32) {
        // The length is taken before the wipe empties the buffer; afterwards the message would
        // report 0.
        std::size_t n = plain.size();
        wipe(plain);
        throw ChatError(
            core::refusal("CHAT_OPENED_ROOM_KEY_WRONG_LENGTH", {crypto::CipherError::invalid_key_length(n).what()}));
    }
    Key32 key;
    std::memcpy(key.bytes.data(), plain.data(), 32);
    wipe(plain);
    return key;
}

// Computers must reach the same answer from their own rows, or two of them could make different
// keys for one epoch. The smallest id does not depend on row order: members u9 and u10 give u10,
// because the comparison is by bytes, not by number. A kind other than group or org follows the
// direct rule.
std::optional<std::string> room_key_authority(const std::string& kind, const std::optional<std::string>& created_by,
                                              const std::vector<std::string>& members) {
    if (kind == "group") return created_by;
    if (kind == "org") return std::nullopt;
    // min_element on an empty range returns end(), which must not be dereferenced.
    // active_member_ids also gives an empty list after a database error, so a failed lookup names
    // nobody.
    if (members.empty()) return std::nullopt;
    return *std::min_element(members.begin(), members.end());
}

// None stands for a missing room, a NULL kind or a failed query; current_room_key reports all
// three as a room not found.
std::optional<std::string> room_kind(db::Connection& conn, const std::string& room_id) {
    try {
        auto st = conn.prepare("SELECT kind FROM chat_rooms WHERE id = ?");
        st.bind(1, room_id);
        if (!st.step()) return std::nullopt;
        return st.optional_text(0);
    } catch (const db::DbError&) {
        return std::nullopt;
    }
}

std::int64_t room_key_epoch(db::Connection& conn, const std::string& room_id) {
    try {
        auto st = conn.prepare("SELECT key_epoch FROM chat_rooms WHERE id = ?");
        st.bind(1, room_id);
        return st.step() ? st.int64(0) : 0;
    } catch (const db::DbError&) {
        return 0;
    }
}

std::vector<std::string> active_member_ids(db::Connection& conn, const std::string& room_id) {
    std::vector<std::string> out;
    try {
        auto st = conn.prepare(
            "SELECT user_id FROM chat_room_members\n"
            "          WHERE room_id = ? AND left_at IS NULL AND is_deleted = 0");
        st.bind(1, room_id);
        while (st.step()) out.push_back(st.text(0));
    } catch (const db::DbError&) {
        // An error partway through the rows would leave a partial list, and its smallest member
        // could be the wrong authority. Clearing it makes the answer empty instead.
        out.clear();
    }
    return out;
}

std::optional<std::string> room_created_by(db::Connection& conn, const std::string& room_id) {
    try {
        auto st = conn.prepare("SELECT created_by FROM chat_rooms WHERE id = ?");
        st.bind(1, room_id);
        if (!st.step()) return std::nullopt;
        return st.optional_text(0);
    } catch (const db::DbError&) {
        return std::nullopt;
    }
}

// The join gives one entry per device, so a member with two verified devices appears twice and a
// member with none is absent.
std::vector<std::pair<std::string, std::string>> room_member_device_keys(db::Connection& conn,
                                                                         const std::string& room_id) {
    std::vector<std::pair<std::string, std::string>> out;
    try {
        auto st = conn.prepare(
            "SELECT k.id, k.public_key_b64\n"
            "           FROM chat_room_members m\n"
            "           JOIN org_device_keys k ON k.user_id = m.user_id\n"
            "          WHERE m.room_id = ?\n"
            "            AND m.left_at IS NULL\n"
            "            AND m.is_deleted = 0\n"
            "            AND k.is_deleted = 0\n"
            "            AND k.identity_verified = 1");
        st.bind(1, room_id);
        while (st.step()) out.emplace_back(st.text(0), st.text(1));
    } catch (const db::DbError&) {
        out.clear();
    }
    return out;
}

// None means an organization room, whose rows take no key, while an exception means a key is
// needed and cannot be had. A caller must not treat the two alike. The epoch is returned with the
// key so that a row can be labelled with the one that sealed it.
std::optional<std::pair<std::int64_t, Key32>> current_room_key(db::Connection& conn, RoomKeyStore& store,
                                                               const std::string& room_id) {
    std::optional<std::string> kind = room_kind(conn, room_id);
    if (!kind) throw ChatError(core::refusal("CHAT_ROOM_NOT_FOUND"));
    if (*kind == "org") return std::nullopt;
    std::int64_t epoch = room_key_epoch(conn, room_id);
    std::optional<Key32> key = load_room_key(store, room_id, epoch);
    if (!key) throw ChatError(core::refusal("CONVERSATION_ENCRYPTION_KEY_NOT_REACHED"));
    return std::make_pair(epoch, *key);
}

void ensure_initial_room_key(const ChatEnv& env, const std::string& room_id, const std::string& user_id) {
    std::optional<std::string> kind, creator;
    std::vector<std::string> members;
    try {
        auto conn = env.pool->acquire();
        kind = room_kind(*conn, room_id);
        if (!kind || *kind == "org") return;
        creator = room_created_by(*conn, room_id);
        members = active_member_ids(*conn, room_id);
    } catch (const std::exception&) {
        return;
    }
    std::optional<std::string> authority = room_key_authority(*kind, creator, members);
    // An empty authority is unequal to every user id, so a room that nobody may make a key for
    // returns here too.
    if (authority != user_id) return;
    // An unreadable entry passes this check as if absent. store_room_key_once then refuses to
    // replace it, and the attempt ends in the log line below.
    if (load_room_key(*env.keys, room_id, 0)) return;
    // A room already past epoch 0, or holding messages, had its key made on
    // another computer: a second epoch-0 key would split it in two.
    try {
        auto conn = env.pool->acquire();
        if (room_key_epoch(*conn, room_id) != 0) return;
        auto st = conn->prepare("SELECT 1 FROM chat_messages WHERE room_id = ? LIMIT 1");
        st.bind(1, room_id);
        if (st.step()) return;
    } catch (const std::exception&) {
        return;
    }
    Key32 key = new_room_key();
    try {
        // The check above ran outside the turn, so another thread may have stored a key since. The
        // once form then keeps that key and drops this one.
        store_room_key_once(*env.keys, room_id, 0, key);
    } catch (const std::exception& e) {
        core::log_warn("[LocalSync] could not store the new room key for {}: {}", room_id, e.what());
    }
}

void ensure_direct_room_keys(const ChatEnv& env, const std::string& user_id) {
    std::vector<std::string> rooms;
    try {
        auto conn = env.pool->acquire();
        auto st = conn->prepare(
            "SELECT r.id FROM chat_rooms r\n"
            "  JOIN chat_room_members m ON m.room_id = r.id\n"
            " WHERE r.kind = 'direct' AND r.is_deleted = 0 AND r.key_epoch = 0\n"
            "   AND m.user_id = ? AND m.left_at IS NULL AND m.is_deleted = 0");
        st.bind(1, user_id);
        while (st.step()) rooms.push_back(st.text(0));
    } catch (const std::exception& e) {
        core::log_warn("[LocalSync] could not list the direct rooms that need a key: {}", e.what());
        return;
    }
    for (const std::string& room : rooms) {
        // Rooms whose key is already here are passed over, so signing in again sends no frames for
        // them.
        if (load_room_key(*env.keys, room, 0)) continue;
        ensure_initial_room_key(env, room, user_id);
        // ensure_initial_room_key returns nothing, so a second load shows whether a key was made.
        // It is still absent when the other member is the authority, the room already holds
        // messages or the store refused the write.
        if (!load_room_key(*env.keys, room, 0)) continue;
        std::vector<std::string> members;
        {
            auto conn = env.pool->acquire();
            members = active_member_ids(*conn, room);
        }
        seal_room_key_for_members(env, room, "direct", std::nullopt, members, user_id);
    }
}

// `member_ids` serves to decide the authority; the devices that receive frames come from the
// database. Member rows must therefore be stored before this call for their devices to be reached.
void seal_room_key_for_members(const ChatEnv& env, const std::string& room_id, const std::string& kind,
                               const std::optional<std::string>& created_by, const std::vector<std::string>& member_ids,
                               const std::string& user_id) {
    if (room_key_authority(kind, created_by, member_ids) != user_id) return;
    try {
        std::int64_t epoch = 0;
        std::vector<std::pair<std::string, std::string>> devices;
        {
            auto conn = env.pool->acquire();
            epoch = room_key_epoch(*conn, room_id);
            devices = room_member_device_keys(*conn, room_id);
        }
        std::optional<Key32> key = load_room_key(*env.keys, room_id, epoch);
        if (!key) return;
        const std::string sender = env.link->sync_device_id();
        for (const auto& [device, public_key] : devices) {
            // This computer holds the key already; a frame to itself would
            // wait in the hosting computer's queue for a device never connected.
            if (device == sender) continue;
            ChatRoomKeyPayload frame{room_id, epoch, {}, device, sender};
            // This catch sits inside the loop so that one malformed public key does not keep the
            // room key from the remaining devices.
            try {
                frame.sealed_key_b64 = seal_room_key_for_device(public_key, *key);
            } catch (const std::exception& e) {
                core::log_warn("[LocalSync] could not seal a room key for a member device: {}", e.what());
                continue;
            }
            (void)env.link->send_room_key_frame(frame);
        }
    } catch (const std::exception&) {
        // Best effort: members also ask for keys when they connect.
    }
}

// ---- sealed rows and bodies ------------------------------------------------

std::string seal_chat_row(const Key32& key, const std::string& room_id, const core::Json& row) {
    std::string plain;
    try {
        plain = core::dump_compact(row);
    } catch (const std::exception& e) {
        throw ChatError(core::refusal("CHAT_SERIALIZE_ROW_FAILED", {e.what()}));
    }
    std::string sealed;
    try {
        // The plain text is wiped on both ways out, and the bare rethrow passes on the ChatError
        // that seal_chat_row_text raised.
        sealed = seal_chat_row_text(key, room_id, plain);
    } catch (const std::exception&) {
        wipe(plain);
        throw;
    }
    wipe(plain);
    return sealed;
}

// The text is sealed as given, without a check that it is JSON. A malformed row shows up when
// open_sealed_chat_row has decrypted it and cannot parse it.
std::string seal_chat_row_text(const Key32& key, const std::string& room_id, std::string_view row_json) {
    crypto::Ciphertext ct;
    try {
        ct = crypto::encrypt_ciphertext(key, row_json, room_id);
    } catch (const std::exception& e) {
        throw ChatError(core::refusal("CHAT_SEAL_ROW_FAILED", {e.what()}));
    }
    return core::base64_encode(crypto::serialize_ciphertext(ct));
}

core::Json open_sealed_chat_row(const Key32& key, const std::string& room_id, const std::string& sealed) {
    core::Bytes raw;
    std::string reason = decode_reason(platform::trim_unicode_space(sealed), raw);
    if (!reason.empty()) throw ChatError(core::refusal("CHAT_SEALED_ROW_NOT_BASE64", {reason}));
    crypto::Ciphertext ct;
    try {
        ct = crypto::deserialize_ciphertext(crypto::as_view(raw));
    } catch (const std::exception& e) {
        throw ChatError(core::refusal("CHAT_PARSE_CIPHERTEXT_FAILED", {e.what()}));
    }
    core::Bytes plain;
    try {
        plain = crypto::decrypt_ciphertext(key, ct, room_id);
    } catch (const std::exception& e) {
        throw ChatError(core::refusal("CHAT_OPEN_ROW_FAILED", {e.what()}));
    }
    try {
        core::Json row = core::parse_strict(crypto::as_view(plain));
        wipe(plain);
        return row;
    } catch (const std::exception& e) {
        wipe(plain);
        // The reader's text may quote what it read (a key, a token of the
        // opened row); only the position goes on.
        static const std::regex position(R"(line (\d+),? column (\d+))");
        std::string what = e.what();
        std::string where;
        for (auto it = std::sregex_iterator(what.begin(), what.end(), position); it != std::sregex_iterator(); ++it)
            where = fmt::format(" at line {} column {}", (*it)[1].str(), (*it)[2].str());
        throw ChatError(core::refusal("CHAT_OPENED_ROW_NOT_JSON", {where}));
    }
}

// The result lacks the base64 layer that seal_chat_row adds, so the two forms are not
// interchangeable. A cipher failure comes out as it is, not as a ChatError.
std::string seal_body(const Key32& key, const std::string& room_id, const std::string& text) {
    return crypto::serialize_ciphertext(crypto::encrypt_ciphertext(key, text, room_id));
}

// A wrong key, another room's id and damaged text all end as none, so one bad body does not stop a
// caller that walks many, but the caller cannot learn the cause.
std::optional<std::string> open_body(const Key32& key, const std::string& room_id, const std::string& stored) {
    try {
        crypto::Ciphertext ct = crypto::deserialize_ciphertext(stored);
        core::Bytes plain = crypto::decrypt_ciphertext(key, ct, room_id);
        std::string text(plain.begin(), plain.end());
        wipe(plain);
        if (!core::valid_utf8(text)) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace talvenora::chat
