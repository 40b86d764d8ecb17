/*
 * Saves, restores and forgets a sign-in across two stores, the session file and the key store.
 * Saving settles the token first and writes the file last. Loading starts from the file and asks
 * the key store only when the file could be read, then sets the user id in the shared SessionState
 * before running the caller's access refresh. Clearing signs out in memory before it touches
 * either store. Loading turns storage failures into null and clearing logs them, whereas saving
 * passes file errors on to its caller.
 */
#include "cloud/remembered_session.hpp"

#include <cerrno>
#include <system_error>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "db/db_error.hpp"
#include "platform/file_calls.hpp"
#include "platform/file_util.hpp"
#include "platform/keyring.hpp"
#include "platform/paths.hpp"

namespace talvenora::cloud {

namespace fs = std::filesystem;
using core::CommandError;
using core::Json;

namespace {

// clear() alone resets the length and leaves the characters in the buffer, so they are overwritten
// first. This reaches only the given string; copies made earlier keep their text.
void wipe(std::string& s) {
    std::fill(s.begin(), s.end(), '\0');
    s.clear();
}

// Walks the bytes one sequence at a time: the lead byte gives the length, and the following bytes
// must lie in the range that lead allows. C3 A9 is one sequence of two bytes and passes. Empty
// input passes too.
bool valid_utf8(const core::Bytes& b) {
    std::size_t i = 0;
    while (i < b.size()) {
        unsigned char c = b[i];
        // Length 0 marks a byte that cannot start a sequence: a stray continuation byte (80 to
        // BF), C0 or C1, which could only begin overlong forms, and anything above F4.
        int len = c < 0x80                   ? 1
                  : (c >= 0xC2 && c <= 0xDF) ? 2
                  : (c >= 0xE0 && c <= 0xEF) ? 3
                  : (c >= 0xF0 && c <= 0xF4) ? 4
                                             : 0;
        if (len == 0 || i + len > b.size()) return false;
        for (int k = 1; k < len; ++k) {
            unsigned char x = b[i + k];
            unsigned char lo = 0x80, hi = 0xBF;
            // Four lead bytes narrow the range of the second byte. E0 and F0 exclude overlong
            // forms (E0 80 80), ED excludes surrogates (ED A0 80 would be U+D800), and F4 excludes
            // values above U+10FFFF.
            if (k == 1 && c == 0xE0) lo = 0xA0;
            if (k == 1 && c == 0xED) hi = 0x9F;
            if (k == 1 && c == 0xF0) lo = 0x90;
            if (k == 1 && c == 0xF4) hi = 0x8F;
            if (x < lo || x > hi) return false;
        }
        i += len;
    }
    return true;
}

// An empty file gives an empty string, not none. A read error part way discards what was read, so
// a cut-off text is never taken for the whole.
std::optional<std::string> read_whole(const fs::path& path) {
    const platform::UniqueFd fd = platform::open_for_reading(path);
    if (fd.get() < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        const long n = platform::read_some(fd.get(), buf, sizeof buf);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void run_refresh(const std::function<void()>& refresh_access) {
    if (!refresh_access) return;
    try {
        refresh_access();
    } catch (...) {
        // The access refresh settles itself; the session commands ignore its outcome.
    }
}

}  // namespace

fs::path session_file_path() {
    fs::path folder;
    try {
        folder = platform::xdg_data_home() / platform::kAppIdentifier;
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_GET_APP_DATA_DIRECTORY", e);
    }
    // A folder that already exists is no error for create_directories, so this can run on every
    // call.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw core::refusal("FAILED_CREATE_APP_DIRECTORY", {ec.message()});
    return folder / "session.json";
}

OnDiskSession deserialize_on_disk_session(const std::string& text) {
    Json v = core::parse_strict(text);
    core::Fields f(v);
    OnDiskSession s;
    s.user_json = f.required<std::string>("user_json");
    s.refresh_token = f.optional<std::string>("refresh_token");
    return s;
}

std::string serialize_on_disk_session(const OnDiskSession& s) {
    Json j = Json::object();
    j["user_json"] = s.user_json;
    // The key is written even without a token, as an explicit null, so both keys are present in
    // either case.
    j["refresh_token"] = s.refresh_token ? Json(*s.refresh_token) : Json(nullptr);
    return core::dump_compact(j);
}

// The account text is itself JSON held as a string inside the session file, hence this second
// parse. A numeric id such as 42 gives none, just like text that does not parse.
std::optional<std::string> user_id_from_user_json(const std::string& user_json) {
    try {
        Json v = core::parse_strict(user_json);
        if (!v.is_object()) return std::nullopt;
        auto it = v.find("id");
        if (it == v.end() || !it->is_string()) return std::nullopt;
        std::string id = it->get<std::string>();
        if (id.empty()) return std::nullopt;
        return id;
    } catch (...) {
        return std::nullopt;
    }
}

void save_remembered_session(const std::string& refresh_token, const std::string& user_json) {
    // Refused before either store is touched, so a session saved earlier stays as it was.
    if (refresh_token.empty()) throw core::refusal("SESSION_REFRESH_TOKEN_EMPTY");
    // The path is resolved before the key store changes; if the folder cannot be made, the stored
    // token is still the old one.
    fs::path path = session_file_path();
    core::Bytes secret(refresh_token.begin(), refresh_token.end());
    try {
        platform::keyring_set_secret(kSessionService, kSessionAccount, secret);
    } catch (...) {
        // The store refused the token. The session is still remembered, without
        // the token: the next start asks the person to sign in again rather than
        // finding a refresh token in a file in clear. An older token must not
        // pair with this account either.
        try {
            platform::keyring_delete(kSessionService, kSessionAccount);
        } catch (...) {
            // The store refuses both; no token is left on disk either way.
        }
    }
    // Reached whether or not the store took the token, because both handlers above swallow their
    // exceptions.
    std::fill(secret.begin(), secret.end(), 0);
    write_session_file(path, user_json);
}

void write_session_file(const fs::path& path, const std::string& user_json) {
    std::string text;
    try {
        text = serialize_on_disk_session(OnDiskSession{user_json, std::nullopt});
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_SERIALIZE_SESSION", e);
    }
    try {
        // Mode 0600 lets only the owner read and write the file.
        platform::write_file_replace(path, text, 0600);
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_WRITE_SESSION", e);
    }
}

std::optional<OnDiskSession> read_session_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec) || ec) return std::nullopt;
    auto text = read_whole(path);
    if (!text) return std::nullopt;
    try {
        return deserialize_on_disk_session(*text);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> remembered_refresh_token(const OnDiskSession& disk) {
    std::optional<std::string> token;
    try {
        core::Bytes bytes = platform::keyring_get_secret(kSessionService, kSessionAccount);
        // The token later goes into a JSON string, which must be UTF-8, so other bytes are passed
        // over and the file's token is tried instead.
        if (valid_utf8(bytes)) token = std::string(bytes.begin(), bytes.end());
        std::fill(bytes.begin(), bytes.end(), 0);
    } catch (...) {
        // No token in the store: the one on disk, if any, is used.
    }
    if (!token) token = disk.refresh_token;
    // An empty key store entry counts as a token found, so the file's token is not tried and the
    // result is none.
    if (!token || token->empty()) return std::nullopt;
    return token;
}

Json load_remembered_session(access::SessionState& session, const std::function<void()>& refresh_access) {
    fs::path path;
    try {
        path = session_file_path();
    } catch (...) {
        return nullptr;
    }
    auto read = read_session_file(path);
    if (!read) return nullptr;
    OnDiskSession& disk = *read;
    std::optional<std::string> token = remembered_refresh_token(disk);
    // Done before the early return so that both paths wipe it; `token` is a separate copy and
    // survives.
    if (disk.refresh_token) wipe(*disk.refresh_token);
    // Without a token the user id is not set and no refresh runs: the account text alone does not
    // sign anyone in.
    if (!token) return nullptr;
    // When the account text has no usable id, the session is left as it is, but the token and text
    // are still returned.
    if (auto id = user_id_from_user_json(disk.user_json)) {
        session.set_user_id(*id);
        run_refresh(refresh_access);
    }
    Json out = Json::object();
    out["refresh_token"] = *token;
    out["user_json"] = disk.user_json;
    // `out` already holds its own copy, so only the local one is wiped.
    wipe(*token);
    return out;
}

void clear_remembered_session(access::SessionState& session, const std::function<void()>& refresh_access) {
    session.set_user_id(std::nullopt);
    run_refresh(refresh_access);
    // The two removals have separate try blocks, so a key store failure does not keep the file
    // from being removed.
    try {
        platform::keyring_delete(kSessionService, kSessionAccount);
    } catch (...) {
        core::log_warn("[session] could not remove the remembered sign-in from the key store");
    }
    try {
        fs::path path = session_file_path();
        std::error_code ec;
        if (fs::exists(path, ec)) fs::remove(path, ec);
    } catch (...) {
        core::log_warn("[session] could not remove the remembered sign-in file");
    }
}

}  // namespace talvenora::cloud
