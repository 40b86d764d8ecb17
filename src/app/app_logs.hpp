// The interface's own log, kept for it across restarts in "app-logs.json" in
// the log folder. The interface owns the list; the core only stores it,
// pruned to the last 90 days and 5,000 entries.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace talvenora::app {

struct AppLogEntry {
    std::string timestamp;
    std::string level;
    std::string message;
    std::optional<core::Json> data;
};

inline constexpr std::size_t kMaxAppLogEntries = 5000;
inline constexpr std::chrono::seconds kAppLogMaxAge{7776000};  // 90 days

// Strict decoding of one entry object; throws core::DecodeError with the reason
// ("missing field `level`", ...). Keys other than the four are ignored; a
// null "data" is the same as none.
AppLogEntry decode_app_log_entry(const core::Json& value);
// {"timestamp", "level", "message"[, "data"]} in this order.
core::Json to_json(const AppLogEntry& entry);

// Drops entries whose timestamp is an RFC 3339 time (with an offset) earlier
// than `now` minus 90 days (a timestamp that does not parse stays), then keeps
// the last 5,000 by position.
std::vector<AppLogEntry> prune_app_logs(std::vector<AppLogEntry> entries, core::TimePoint now);

// The file's path, the folder created when missing. Throws core::CommandError
// "Failed to get app log dir: ..." or "Failed to create app log dir: ...".
std::filesystem::path app_logs_path();

// Replaces the file with the pruned entries. The new content is written beside
// the file and renamed into place, so a crash never leaves half a file.
// Throws core::CommandError with the refusal text.
void save_app_logs(const std::vector<AppLogEntry>& entries, const std::filesystem::path& file);
// The pruned entries of the file; an empty list when it is missing, unreadable
// or damaged (the file itself is left as it is).
std::vector<AppLogEntry> load_app_logs(const std::filesystem::path& file);
// Deletes the file; no file is no error. Throws core::CommandError on failure.
void clear_app_logs(const std::filesystem::path& file);

}  // namespace talvenora::app
