/*
 * Appends one-line events to a log in a configured folder and shortens command-line arguments for
 * it. The folder is shared state behind a reader-writer lock; setting it also publishes two
 * ready-made C strings through atomics, so a signal handler gets its paths without locking. An
 * event takes its path from a copy made under the lock, then goes to write_log_file, which holds
 * no lock and uses system calls alone. Until a folder is set, the paths are empty or null and
 * nothing is written.
 */
#include "core/trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace talvenora::core {
namespace {

// Guards `folder`.
std::shared_mutex folder_mutex;
std::filesystem::path folder;

// A time before the clock's epoch counts as 0, so the stamp in a log line is never negative.
long long unix_seconds() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    return secs < 0 ? 0 : secs;
}

// Only `key` is lowered before the comparison, so new entries in `kept` must be lower case.
// Percent escapes are not decoded: "%65rror" does not match "error" and its value is redacted.
bool is_kept_key(std::string_view key) {
    static constexpr std::string_view kept[] = {"error",  "error_description", "app", "provider", "status", "v",
                                                "version"};
    for (auto k : kept) {
        if (k.size() != key.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < k.size(); ++i) {
            char c = key[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != k[i]) {
                same = false;
                break;
            }
        }
        if (same) return true;
    }
    return false;
}

// Published for signal handlers; the texts replaced by a later folder are
// kept (a handler may still be reading one), which costs two short strings
// per change of folder.
std::atomic<const char*> signal_trace_path{nullptr};
std::atomic<const char*> signal_crash_path{nullptr};

std::vector<std::unique_ptr<char[]>> kept_paths;  // guarded by folder_mutex

// The caller must hold folder_mutex exclusively. The returned pointer survives growth of the
// vector, which moves the owning pointers and not the characters they own.
const char* kept_copy(const std::filesystem::path& p) {
    if (p.empty()) return nullptr;
    const std::string& text = p.native();
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return kept_paths.emplace_back(std::move(copy)).get();
}

}  // namespace

void set_trace_folder(const std::filesystem::path& f) {
    std::unique_lock lock(folder_mutex);
    folder = f;
    // An empty folder stays an empty path here, which kept_copy turns into nullptr, so handlers
    // find logging switched off again.
    signal_trace_path = kept_copy(f.empty() ? f : f / "talvenora-trace.log");
    signal_crash_path = kept_copy(f.empty() ? f : f / "talvenora-last-crash.log");
}

const char* trace_log_path_for_signal() {
    return signal_trace_path.load();
}
const char* crash_log_path_for_signal() {
    return signal_crash_path.load();
}

std::filesystem::path trace_log_path() {
    std::shared_lock lock(folder_mutex);
    return folder.empty() ? folder : folder / "talvenora-trace.log";
}

std::filesystem::path crash_log_path() {
    std::shared_lock lock(folder_mutex);
    return folder.empty() ? folder : folder / "talvenora-last-crash.log";
}

void trace_event(std::string_view event, std::string_view details) {
    auto path = trace_log_path();
    if (path.empty()) return;
    std::string line = "[" + std::to_string(unix_seconds()) + "] pid=" + std::to_string(::getpid()) + " ";
    line.append(event);
    line += " :: ";
    line.append(details);
    line += '\n';
    write_log_file(path.c_str(), O_APPEND, line.data(), line.size());
}

void write_log_file(const char* path, int flags, const char* data, std::size_t size) {
    if (!path) return;
    int fd = ::open(path, flags | O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped; an error
    // or a zero count ends it.
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0) break;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::string redact_arg(std::string_view arg) {
    if (arg.find("://") == std::string_view::npos) return std::string(arg);
    std::string_view work = arg;
    std::optional<std::size_t> fragment;
    // The fragment is cut off before the query is looked for, because a "?" after the "#" belongs
    // to the fragment.
    if (auto hash = work.find('#'); hash != std::string_view::npos) {
        fragment = work.size() - hash - 1;
        work = work.substr(0, hash);
    }
    std::string out;
    auto q = work.find('?');
    if (q == std::string_view::npos) {
        out = std::string(work);
    } else {
        out = std::string(work.substr(0, q + 1));
        std::string_view query = work.substr(q + 1);
        std::size_t start = 0;
        while (true) {
            auto amp = query.find('&', start);
            std::string_view piece =
                query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
            auto eq = piece.find('=');
            if (eq == std::string_view::npos) {
                out.append(piece);
            } else {
                std::string_view key = piece.substr(0, eq);
                std::string_view value = piece.substr(eq + 1);
                out.append(key);
                out += '=';
                if (is_kept_key(key)) {
                    out.append(value);
                } else {
                    out += "<redacted:" + std::to_string(value.size()) + ">";
                }
            }
            if (amp == std::string_view::npos) break;
            out += '&';
            start = amp + 1;
        }
    }
    if (fragment) out += "#<redacted:" + std::to_string(*fragment) + ">";
    return out;
}

}  // namespace talvenora::core
