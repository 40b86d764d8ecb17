// The remembered session: the signed-in account and its refresh token, kept
// between runs. The account travels as JSON text in "session.json" in the
// application-data folder; the refresh token lives only in the credential
// store (service com.quillfen.talvenora.session, account remember_refresh_token).
// When the store refuses the token, the session is remembered without it and
// the person signs in again next time: the token is never written to a file.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "access/session_state.hpp"
#include "core/json.hpp"

namespace talvenora::cloud {

inline constexpr const char* kSessionService = "com.quillfen.talvenora.session";
inline constexpr const char* kSessionAccount = "remember_refresh_token";

// The content of "session.json".
struct OnDiskSession {
    std::string user_json;                     // the account text exactly as the interface gave it
    std::optional<std::string> refresh_token;  // read for files written by older versions; never written
};

// The path of "session.json" after the application-data folder has been
// created; throws core::CommandError "Failed to get app data directory: <e>"
// or "Failed to create app directory: <e>".
std::filesystem::path session_file_path();

// Strict reading (throws on a missing user_json, a duplicate key, a wrong
// type or trailing text) and compact writing.
OnDiskSession deserialize_on_disk_session(const std::string& text);
std::string serialize_on_disk_session(const OnDiskSession& session);

// The account's `id` when the text is a JSON object whose `id` is a non-empty string.
std::optional<std::string> user_id_from_user_json(const std::string& user_json);

// "save_remembered_session": throws core::CommandError on failure.
void save_remembered_session(const std::string& refresh_token, const std::string& user_json);

// Writes "session.json" at `path` with the account text and no token.
// Throws core::CommandError "serialize session: <e>" or "write session: <e>".
void write_session_file(const std::filesystem::path& path, const std::string& user_json);

// "session.json" at `path`; none when absent, unreadable or not parseable.
std::optional<OnDiskSession> read_session_file(const std::filesystem::path& path);
// The refresh token of a remembered session: the credential store's entry
// when it reads as UTF-8 text, else the file's (older versions); none when
// neither is there or the token is empty.
std::optional<std::string> remembered_refresh_token(const OnDiskSession& disk);

// "load_remembered_session": {"refresh_token", "user_json"} or null; never fails.
// Sets `session` to the account's id (then runs `refresh_access`) when there is one.
core::Json load_remembered_session(access::SessionState& session, const std::function<void()>& refresh_access);

// "clear_remembered_session": signs out here and forgets the session; never fails.
void clear_remembered_session(access::SessionState& session, const std::function<void()>& refresh_access);

}  // namespace talvenora::cloud
