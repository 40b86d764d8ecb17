/*
 * Turns log entries into one JSON array on disk and back, pruning by age and count in both
 * directions. Saving reports serializing and writing failures as separate coded refusals, whereas
 * loading answers damaged content with an empty list. The functions share no state: the caller
 * passes the file's path, and of these functions only app_logs_path creates the folder.
 */
#include "app/app_logs.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "core/command.hpp"
#include "core/error.hpp"
#include "db/db_error.hpp"
#include "platform/file_calls.hpp"
#include "platform/file_util.hpp"
#include "platform/paths.hpp"

namespace talvenora::app {
namespace fs = std::filesystem;

namespace {

// RFC 3339 requires a zone; the database's zone-less form is not a log time.
bool has_zone(const std::string& t) {
    // A time without a zone, such as "2024-05-01T10:00:00", has 19 characters. Stopping here also
    // keeps the subtraction of 6 below from wrapping on short text.
    if (t.size() <= 19) return false;
    char last = t.back();
    if (last == 'Z' || last == 'z') return true;
    // An offset such as "+02:00" takes six characters, so its sign is the sixth from the end. In
    // "2024-05-01 10:00:00.123" that place holds a digit of the seconds, so the answer is false.
    char sign = t[t.size() - 6];
    return sign == '+' || sign == '-';
}

}  // namespace

AppLogEntry decode_app_log_entry(const core::Json& value) {
    core::Fields f(value);
    AppLogEntry e;
    e.timestamp = f.required<std::string>("timestamp");
    e.level = f.required<std::string>("level");
    e.message = f.required<std::string>("message");
    e.data = f.optional<core::Json>("data");
    return e;
}

core::Json to_json(const AppLogEntry& entry) {
    core::Json j = core::Json::object();
    j["timestamp"] = entry.timestamp;
    j["level"] = entry.level;
    j["message"] = entry.message;
    if (entry.data) j["data"] = *entry.data;
    return j;
}

std::vector<AppLogEntry> prune_app_logs(std::vector<AppLogEntry> entries, core::TimePoint now) {
    core::TimePoint cutoff = now - kAppLogMaxAge;
    std::vector<AppLogEntry> kept;
    kept.reserve(entries.size());
    for (auto& e : entries) {
        core::TimePoint t;
        // All three conditions must hold to drop an entry, and `t` is compared only once parsing
        // has succeeded. An entry exactly at the cutoff stays.
        if (has_zone(e.timestamp) && core::parse_time(e.timestamp, t) && t < cutoff) continue;
        kept.push_back(std::move(e));
    }
    // With 5,003 entries kept, the first 3 go. The size check keeps `end() - kMaxAppLogEntries`
    // from pointing before the start of a shorter list.
    if (kept.size() > kMaxAppLogEntries) kept.erase(kept.begin(), kept.end() - kMaxAppLogEntries);
    return kept;
}

fs::path app_logs_path() {
    fs::path dir;
    try {
        dir = platform::log_dir_location();
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_GET_APP_LOG_DIR", e);
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw core::refusal("FAILED_CREATE_APP_LOG_DIR", {ec.message()});
    return dir / "app-logs.json";
}

void save_app_logs(const std::vector<AppLogEntry>& entries, const fs::path& file) {
    auto pruned = prune_app_logs(entries, core::Clock::now());
    std::string text;
    try {
        core::Json list = core::Json::array();
        for (const auto& e : pruned) list.push_back(to_json(e));
        text = core::dump_compact(list);
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_SERIALIZE_LOGS", e);
    }
    try {
        platform::write_file_replace(file, text, 0600);
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_WRITE_LOGS", e);
    }
}

std::vector<AppLogEntry> load_app_logs(const fs::path& file) {
    if (!platform::entry_status(file)) return {};
    std::vector<AppLogEntry> entries;
    try {
        // A file that cannot be read (a folder in its place, an I/O error)
        // counts as no file, as a damaged one does.
        std::ifstream in(file, std::ios::binary);
        if (!in) return {};
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return {};
        core::Json list = core::parse_strict(text);
        if (!list.is_array()) return {};
        // One entry that fails to decode throws, which discards the whole list, including the
        // entries already decoded.
        for (const auto& item : list) entries.push_back(decode_app_log_entry(item));
    } catch (const std::exception&) {
        return {};
    }
    // Entries that have passed the age limit since the last save are left out here, though the
    // file keeps them until it is next replaced.
    return prune_app_logs(std::move(entries), core::Clock::now());
}

void clear_app_logs(const fs::path& file) {
    if (!platform::entry_status(file, false)) return;
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) throw core::refusal("FAILED_CLEAR_LOGS", {ec.message()});
}

}  // namespace talvenora::app
