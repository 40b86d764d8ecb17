/*
 * Turns a backup's facts into manifest text and back, derives the names of the files beside a
 * backup, hashes files, reports progress and moves finished files to a free name. Carrying a
 * manifest over to a copy uses much of it: the path is derived, the text read and parsed, the file
 * name changed and the result written out again. Hashing hands running totals to a ByteProgress,
 * which a ProgressSender can supply through its meters. The sender holds the shared state: its
 * phase, figures and last send time change under one mutex, and the events go out after that is
 * released. Begin a phase before reporting its figures, since beginning one clears what the phase
 * before had recorded.
 */
#include "backup/files.hpp"

#include <openssl/evp.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "platform/file_util.hpp"
#include "platform/paths.hpp"
#include "platform/readable_file.hpp"
#include "runtime/runtime.hpp"

namespace talvenora::backup {

namespace fs = std::filesystem;

namespace {

// Buffer size for both read loops, and the upper limit of the first allocation in read_file_text.
constexpr std::size_t kChunk = 65536;

// "\"...\"" with the system's string escapes.
std::string json_string(const std::string& s) {
    // A string value dumped on its own is a complete quoted literal, so the manifest writer can
    // use this for keys and values alike.
    return core::dump_compact(core::Json(s));
}

// The result points into obj, which must outlive it. A key that is present with null counts as
// found; the type checks of the callers then refuse it.
const core::Json& member(const core::Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) throw std::runtime_error(std::string("missing field `") + key + "`");
    return *it;
}

std::string string_member(const core::Json& obj, const char* key) {
    const core::Json& v = member(obj, key);
    if (!v.is_string())
        throw std::runtime_error(std::string("invalid type: ") + core::describe_value(v) + ", expected a string for `" +
                                 key + "`");
    return v.get<std::string>();
}

// The limit is inclusive, and both the signed and the unsigned integer forms are accepted. With
// the 32-bit limit used for schema_version, 4294967295 passes and 4294967296 throws; without the
// check the caller's cast would turn the latter into 0.
std::uint64_t unsigned_member(const core::Json& obj, const char* key, std::uint64_t max) {
    const core::Json& v = member(obj, key);
    std::uint64_t n = 0;
    if (v.is_number_unsigned()) {
        n = v.get<std::uint64_t>();
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        n = static_cast<std::uint64_t>(v.get<std::int64_t>());
    } else {
        throw std::runtime_error(std::string("invalid value: ") + core::describe_value(v) +
                                 ", expected a non-negative integer for `" + key + "`");
    }
    if (n > max) throw std::runtime_error(std::string("invalid value: integer out of range for `") + key + "`");
    return n;
}

// An absent key and an explicit null both give none, but a value of another type throws, so a
// damaged field is not mistaken for a missing one.
std::optional<std::string> optional_string_member(const core::Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        throw std::runtime_error(std::string("invalid type: ") + core::describe_value(*it) +
                                 ", expected a string for `" + key + "`");
    return it->get<std::string>();
}

// Fractions of a second are lost in the conversion to time_t. The _r functions fill the caller's
// own tm, so threads formatting at once do not share a buffer. A format must yield at most 63
// characters to fit with its terminator; the two used below yield 15 and 19.
std::string formatted(core::TimePoint t, const char* format, bool local) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    if (local) {
        localtime_r(&secs, &tm);
    } else {
        gmtime_r(&secs, &tm);
    }
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// The suffix goes after the whole name, extension included: "a.db" gives "a.db.manifest.json".
// Different backups in one folder therefore keep different companions.
fs::path sibling_named(const fs::path& p, const std::string& suffix, const char* fallback) {
    auto name = file_name_text(p);
    return p.parent_path() / (name ? *name + suffix : std::string(fallback));
}

// Computes one SHA-256: the constructor starts it, update may run many times, and hex ends it.
// After hex the context is finished, so neither update nor hex may be called again.
class Digest {
public:
    Digest() : ctx_(EVP_MD_CTX_new()) {
        // If this throws, ctx_ is already a constructed member, so its deleter still frees a
        // context that was allocated.
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is not available");
    }
    void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
    std::string hex() {
        // Sized for the largest digest OpenSSL offers; len comes back as 32 for SHA-256, which
        // makes 64 hex digits.
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), out, &len);
        return core::to_hex(out, len);
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace

// Builds the text by hand to fix the key order and layout. Each pair holds a key and a value that
// is already JSON, so numbers go in without quotes and only text passes through json_string.
std::string serialize_backup_manifest(const BackupManifest& m) {
    std::vector<std::pair<std::string, std::string>> lines = {
        {"filename", json_string(m.filename)},
        {"created_at", json_string(m.created_at)},
        {"size_bytes", std::to_string(m.size_bytes)},
        {"sha256", json_string(m.sha256)},
        {"source_db", json_string(m.source_db)},
        {"app_version", json_string(m.app_version)},
        {"schema_version", std::to_string(m.schema_version)},
    };
    if (m.attachments_filename) lines.emplace_back("attachments_filename", json_string(*m.attachments_filename));
    if (m.attachments_sha256) lines.emplace_back("attachments_sha256", json_string(*m.attachments_sha256));
    // This value stays on one line: the two-space layout applies to the outer object only.
    if (m.key_recovery) lines.emplace_back("key_recovery", core::dump_compact(*m.key_recovery));
    std::string out = "{\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += "  " + json_string(lines[i].first) + ": " + lines[i].second;
        // JSON allows no comma after the last member. With seven lines, i = 5 gives 6 < 7 and a
        // comma, while i = 6 gives 7 < 7, false, and only the line feed.
        out += i + 1 < lines.size() ? ",\n" : "\n";
    }
    out += "}";
    return out;
}

// The first field that fails throws, so a caller never gets a half-filled manifest. Only types and
// ranges are checked: texts such as created_at and sha256 come back exactly as written.
BackupManifest parse_backup_manifest(const std::string& text) {
    core::Json j = core::parse_strict(text);
    if (!j.is_object())
        throw std::runtime_error("invalid type: " + core::describe_value(j) + ", expected a manifest object");
    BackupManifest m;
    m.filename = string_member(j, "filename");
    m.created_at = string_member(j, "created_at");
    m.size_bytes = unsigned_member(j, "size_bytes", std::numeric_limits<std::uint64_t>::max());
    m.sha256 = string_member(j, "sha256");
    m.source_db = string_member(j, "source_db");
    m.app_version = string_member(j, "app_version");
    // The limit passed here is what makes the narrowing cast lossless.
    m.schema_version =
        static_cast<std::uint32_t>(unsigned_member(j, "schema_version", std::numeric_limits<std::uint32_t>::max()));
    m.attachments_filename = optional_string_member(j, "attachments_filename");
    m.attachments_sha256 = optional_string_member(j, "attachments_sha256");
    if (auto it = j.find("key_recovery"); it != j.end() && !it->is_null()) {
        if (!it->is_object())
            throw std::runtime_error("invalid type: " + core::describe_value(*it) +
                                     ", expected an object for `key_recovery`");
        m.key_recovery = *it;
    }
    return m;
}

// Units step by 1024, and the unit is chosen before rounding. So 1536 gives "1.50 KB", and
// 1048575, one byte short of the next unit, is 1023.999 and prints as "1024.00 KB".
std::string format_size(std::uint64_t n) {
    constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
    if (n < kKiB) return std::to_string(n) + " bytes";
    char buf[64];
    if (n < kMiB) {
        std::snprintf(buf, sizeof buf, "%.2f KB", static_cast<double>(n) / kKiB);
    } else if (n < kGiB) {
        std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(n) / kMiB);
    } else {
        std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(n) / kGiB);
    }
    return buf;
}

void validate_backup_filename(const std::string& name) {
    if (name.empty()) throw core::refusal("INVALID_FILENAME_EMPTY");
    // ".." is refused anywhere in the name, not only as a whole part, so "a..b.db" fails too.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
        name.find("..") != std::string::npos || name.find('\0') != std::string::npos)
        throw core::refusal("INVALID_FILENAME_MUST_NOT_CONTAIN", {name});
    std::string lower = name;
    // Only ASCII letters are folded, so the result does not depend on the locale.
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The length is tested first because size() - 3 is unsigned and would wrap round for a shorter
    // name.
    if (lower.size() < 3 || lower.compare(lower.size() - 3, 3, ".db") != 0)
        throw core::refusal("INVALID_FILENAME_MUST_END_DB");
}

// Comparing the times as text works because their format has fixed widths and runs from year to
// second: "2024-03-02 09:00:00" is greater than "2024-03-01 18:00:00" and is listed first. Two
// identical entries give false both ways, as a sort requires.
bool compare_backup_entries(const BackupFileEntry& a, const BackupFileEntry& b) {
    const bool a_unknown = a.created_at == "Unknown", b_unknown = b.created_at == "Unknown";
    // Needed because "U" sorts above the digits: in the plain text comparison below, "Unknown"
    // would count as the newest time and come first. When both are unknown, the file name decides.
    if (a_unknown != b_unknown) return !a_unknown;
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.filename > b.filename;
}

// A path ending in a separator has no file name, and "." or ".." names a folder rather than a
// file, so these give none as well.
std::optional<std::string> file_name_text(const fs::path& p) {
    if (!p.has_filename()) return std::nullopt;
    std::string name = p.filename().string();
    if (name.empty() || name == "." || name == ".." || !core::valid_utf8(name)) return std::nullopt;
    return name;
}

std::string lossy_path_text(const fs::path& p) {
    std::string s = p.string();
    if (core::valid_utf8(s)) return s;
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte tells how long the sequence claims to be; 0 marks a byte that cannot start
        // one. This is only a guess at the length, and valid_utf8 below judges the bytes
        // themselves.
        if (c >= 0x80) len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len > 0 && i + len <= s.size() && core::valid_utf8(std::string_view(s).substr(i, len))) {
            out.append(s, i, len);
            i += len;
        } else {
            // Only one byte is passed over, so reading picks up again at the next good character.
            // For the bytes 41 E2 82 42, E2 claims three bytes but the slice is invalid, then 82
            // cannot start a sequence: the result is "A", two replacement characters and "B".
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

fs::path manifest_path_for(const fs::path& backup) {
    return sibling_named(backup, ".manifest.json", "backup.manifest.json");
}

fs::path companion_path_for(const fs::path& backup) {
    return sibling_named(backup, ".attachments", "backup.db.attachments");
}

// The temporary file sits in the final file's own folder, so the later rename stays within one
// directory. Each call makes a new identifier, so two writers aiming at the same target do not
// share a temporary file.
fs::path temporary_path_for(const fs::path& final_path) {
    std::string uuid = core::new_uuid();
    std::erase(uuid, '-');
    return final_path.parent_path() / (final_path.filename().string() + "." + uuid + ".tmp");
}

fs::path backup_dir() {
    fs::path dir;
    try {
        dir = platform::app_data_dir() / "backups";
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_GET_APP_DATA_FOLDER", e);
    }
    std::error_code ec;
    // A folder that already exists is not an error here, so this can be called before every use.
    // Missing parent folders are created too.
    fs::create_directories(dir, ec);
    if (ec) throw core::refusal("FAILED_CREATE_BACKUP_DIRECTORY", {ec.message()});
    return dir;
}

// The stamp has no colons or spaces, so it fits in a file name, and its fixed widths make names
// sort by time.
std::string file_stamp(core::TimePoint t) {
    return formatted(t, "%Y%m%d_%H%M%S", false);
}
std::string listing_time_utc(core::TimePoint t) {
    return formatted(t, "%Y-%m-%d %H:%M:%S", false);
}

// The meters capture this object's address, so no thread may still be calling them when it is
// destroyed. If no phase was sent, nothing is announced as finished. An exception must not leave a
// destructor, hence the catch of everything.
ProgressSender::~ProgressSender() {
    if (!events_ || !started_) return;
    try {
        core::Json payload = core::Json::object();
        payload["op"] = op_;
        events_->emit("backup://finished", payload);
    } catch (...) {
        // Telling the interface never fails the operation.
    }
}

// Each of these builds its event under the lock and sends it after: a
// listener that is slow, or that reports back, never holds up another
// thread's progress.
void ProgressSender::phase(const std::string& phase) {
    begin_phase(phase, false);
}

void ProgressSender::phase_keeping_check(const std::string& phase) {
    begin_phase(phase, true);
}

// Clears the byte figure and the sent marks, so the first figure of the new phase is not held back
// by the pace of the one before. A kept check at 30 of 100 counts as already shown; one at 100 of
// 100 counts as ended too, and is not sent again when repeated.
void ProgressSender::begin_phase(const std::string& phase, bool keep_check) {
    core::Json payload = core::Json::object();
    {
        std::lock_guard lock(mutex_);
        phase_ = phase;
        message_.reset();
        if (!keep_check) check_.reset();
        bytes_first_sent_ = bytes_last_sent_ = false;
        // A check that goes on into this phase has its latest figure in the
        // phase's own event: that is its first here, and its last when the
        // check already ended.
        check_first_sent_ = check_.has_value();
        check_last_sent_ = check_ && check_->first >= check_->second;
        // Without an event bus the fields are still reset, but started_ stays false, so the
        // destructor is silent as well.
        if (!events_) return;
        started_ = true;
        payload["op"] = op_;
        payload["phase"] = phase;
        if (check_) payload["check"] = check_json_locked();
        // Later figures count their quarter second from the phase's own event.
        last_ = std::chrono::steady_clock::now();
    }
    events_->emit("backup://progress", payload);
}

// The caller holds the mutex and has made sure that check_ has a value, since reading an empty
// optional is undefined.
core::Json ProgressSender::check_json_locked() const {
    core::Json figure = core::Json::object();
    figure["done"] = check_->first;
    figure["total"] = check_->second;
    return figure;
}

// The copy's and the check's figures share one event and one pace: each
// call records its figure and sends both when a quarter second has passed
// since the last event went. Whatever the pace, the first and the last
// figure of each within a phase go at once, so a phase that ends sooner
// than a quarter second still shows both.
core::Json ProgressSender::figures_locked(std::chrono::steady_clock::time_point now) {
    // Both kinds of figure move this one time. If a byte figure goes at 0 ms, a middling check
    // figure at 100 ms is only recorded, and it travels with whichever call comes at 250 ms or
    // later. The caller must hold the mutex.
    last_ = now;
    core::Json payload = core::Json::object();
    payload["op"] = op_;
    payload["phase"] = phase_;
    if (message_) payload["message"] = *message_;
    if (check_) payload["check"] = check_json_locked();
    return payload;
}

bool ProgressSender::due_locked(std::chrono::steady_clock::time_point now) const {
    // The steady clock keeps the pace even when the system time is changed.
    return now - last_ >= std::chrono::milliseconds(250);
}

void ProgressSender::report(std::uint64_t done, std::uint64_t total) {
    if (!events_) return;
    core::Json payload;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the pace is tested, so a figure held back here can still go out with the
        // next check event.
        message_ = format_size(done) + " of " + format_size(total);
        auto now = std::chrono::steady_clock::now();
        const bool last = done >= total;
        // For a total of 100, 10 goes as the first figure, 20 shortly after is held back, 100 goes
        // at once and a second 100 is dropped. A total of 0 counts as done straight away and sends
        // a single event.
        if (last && bytes_last_sent_) return;
        if (!last && bytes_first_sent_ && !due_locked(now)) return;
        bytes_first_sent_ = true;
        // Storing the value, not just true, lets a later figure below the total clear the mark, so
        // an end reached again is sent again.
        bytes_last_sent_ = last;
        payload = figures_locked(now);
    }
    events_->emit("backup://progress", payload);
}

void ProgressSender::check(std::uint64_t done, std::uint64_t total) {
    if (!events_) return;
    core::Json payload;
    {
        std::lock_guard lock(mutex_);
        // Kept as numbers rather than text, because begin_phase compares the two and may carry
        // them into the next phase, including a figure that was held back here.
        check_ = {done, total};
        auto now = std::chrono::steady_clock::now();
        // The last figure (done equal to total) goes once, however often it
        // is reported and however soon after another: it ends the check.
        const bool last = done >= total;
        if (last && check_last_sent_) return;
        if (!last && check_first_sent_ && !due_locked(now)) return;
        check_first_sent_ = true;
        check_last_sent_ = last;
        payload = figures_locked(now);
    }
    events_->emit("backup://progress", payload);
}

// The descriptor stays open, with its offset at the end of what was read. An empty file makes no
// progress call and yields the digest of no bytes.
std::string sha256_fd(int fd, const ByteProgress& progress) {
    Digest digest;
    std::vector<unsigned char> buf(kChunk);
    std::uint64_t done = 0, total = 0;
    // The size is asked for only when someone listens. If it cannot be told, total stays 0 and the
    // running count stands in for it.
    if (progress) {
        if (auto left = platform::bytes_left(fd)) total = *left;
    }
    for (;;) {
        const long n = platform::read_some(fd, buf.data(), buf.size());
        if (n < 0) throw core::refusal("BACKUP_HASH_READ_ERROR", {platform::errno_text(errno)});
        if (n == 0) break;
        digest.update(buf.data(), static_cast<std::size_t>(n));
        done += static_cast<std::uint64_t>(n);
        // A file that grows while it is read must not show more done than total: with a total of
        // 100 and 120 bytes read, this reports 120 of 120.
        if (progress) progress(done, std::max(done, total));
    }
    return digest.hex();
}

std::string sha256_file(const fs::path& path, const ByteProgress& progress) {
    platform::ReadableFile file = platform::open_regular_file(path);
    // Tested before the descriptor because error is 0 in this case, and an errno text for 0 would
    // not give the reason.
    if (!file.regular && file.error == 0)
        throw core::refusal("FAILED_OPEN_FILE_FOR_HASHING", {platform::kNotRegularFileReason});
    if (file.fd.get() < 0) throw core::refusal("FAILED_OPEN_FILE_FOR_HASHING", {platform::errno_text(file.error)});
    return sha256_fd(file.fd.get(), progress);
}

std::string sha256_file_blocking(runtime::Runtime& rt, const fs::path& path, const ByteProgress& progress) {
    // The job holds its own copies of the path and the callback. The callback runs inside the job,
    // so it must be fit to be called from a pool thread.
    auto job = rt.spawn_blocking([path, progress] { return sha256_file(path, progress); });
    try {
        return job.get();
    } catch (const core::CommandError&) {
        throw;
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("TASK_JOIN_ERROR", {"SHA-256"}, e);
    }
}

fs::path move_into_place_no_replace(const fs::path& temporary, const fs::path& wanted) {
    // The split is at the last dot, so "x.db" becomes "x_2.db" but "x.db.attachments" becomes
    // "x.db_2.attachments".
    const std::string stem = wanted.stem().string(), ext = wanted.extension().string();
    for (unsigned n = 1;; ++n) {
        fs::path candidate = n == 1 ? wanted : wanted.parent_path() / (stem + "_" + std::to_string(n) + ext);
        // The rename itself answers whether the name is free, with no look beforehand, so a file
        // that appears in the meantime just leads to the next number. The loop ends by a
        // successful move or an exception.
        if (rename_no_replace(temporary, candidate)) return candidate;
    }
}

std::optional<std::string> carry_over_manifest(const fs::path& source, const fs::path& copy,
                                               const std::string& copy_file_name) {
    const fs::path from = manifest_path_for(source);
    if (!entry_exists(from)) return std::nullopt;
    BackupManifest m;
    std::string why;
    try {
        // A failed read fills why directly and a failed parse does so through the catch, so the
        // one test below covers both.
        if (auto text = read_file_text(from, why)) m = parse_backup_manifest(*text);
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (!why.empty()) {
        // A manifest that does not read vouches for nothing: the copy goes
        // without one, and the caller is told so.
        std::string text = "The backup's manifest " + from.filename().string() + " could not be read (" + why +
                           "); the copy carries none.";
        core::log_warn("[backup] {}", text);
        return text;
    }
    // Only the name changes. Size, hash, companion fields and key recovery stay as the source had
    // them, so the copy must hold the same bytes as the source.
    m.filename = copy_file_name;
    try {
        platform::write_file_replace(manifest_path_for(copy), serialize_backup_manifest(m), 0644);
    } catch (const platform::FileError& e) {
        throw db::refusal_behind_code("FAILED_WRITE_MANIFEST", e);
    }
    return std::nullopt;
}

std::optional<std::string> read_file_text(const fs::path& path, std::string& why) {
    platform::ReadableFile file = platform::open_regular_file(path);
    if (!file.regular && file.error == 0) {
        why = platform::kNotRegularFileReason;
        return std::nullopt;
    }
    if (file.fd.get() < 0) {
        why = platform::errno_text(file.error);
        return std::nullopt;
    }
    std::string text;
    // The reported size is only a hint, capped at one chunk; a longer file grows the string as it
    // is read.
    text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(file.size, kChunk)));
    std::vector<char> buf(kChunk);
    for (;;) {
        const long n = platform::read_some(file.fd.get(), buf.data(), buf.size());
        if (n < 0) {
            why = platform::errno_text(errno);
            // Text read before the error is dropped, so a caller never takes part of a file for
            // the whole.
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
    return text;
}

bool entry_exists(const fs::path& p) {
    return platform::entry_status(p, false).has_value();
}

// The reference is usable only while the runtime stays registered in states. A missing runtime is
// a mistake in the program's set-up, hence logic_error and not a refusal.
runtime::Runtime& blocking_runtime(core::SharedStates& states) {
    if (auto rt = states.try_get<runtime::Runtime>()) return *rt;
    throw std::logic_error("the blocking-work pool is not registered");
}

}  // namespace talvenora::backup
