#include "platform/machine_id.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "core/text.hpp"

namespace talvenora::platform {

namespace {

// Decodes one UTF-8 sequence at `i`; returns its length, 0 when invalid.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t len;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    static const char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool valid_utf8(std::string_view s) {
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_at(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The characters Unicode gives the White_Space property.
bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string trim_unicode_space(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    char32_t cp;
    // Leading.
    while (begin < end) {
        std::size_t n = utf8_at(text, begin, cp);
        if (n == 0 || !unicode_space(cp)) break;
        begin += n;
    }
    // Trailing: step back to the start of the last sequence each time.
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t n = utf8_at(text, start, cp);
        if (n == 0 || start + n != end || !unicode_space(cp)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::optional<std::string> read_machine_id() {
    std::string text;
    if (const char* forced = std::getenv("TALVENORA_MACHINE_ID")) {
        text = forced;
    } else {
        std::ifstream in("/etc/machine-id", std::ios::binary);
        if (!in) return std::nullopt;
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return std::nullopt;
    }
    if (!valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::string> read_machine_guid_hash() {
    auto id = read_machine_id();
    if (!id) return std::nullopt;
    return core::md5_hex(trim_unicode_space(*id));
}

namespace {

// Where the machine identifier comes from at this moment: the variable's
// text, or the file's identity (a file replaced or rewritten shows a new
// inode, size or modification time).
struct IdSource {
    bool from_env = false;
    std::string env_text;
    bool file_present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long mtime_sec = 0;
    long mtime_nsec = 0;

    static IdSource now() {
        IdSource s;
        if (const char* forced = std::getenv("TALVENORA_MACHINE_ID")) {
            s.from_env = true;
            s.env_text = forced;
            return s;
        }
        struct stat st {};
        if (::stat("/etc/machine-id", &st) == 0) {
            s.file_present = true;
            s.dev = st.st_dev;
            s.ino = st.st_ino;
            s.size = st.st_size;
            s.mtime_sec = static_cast<long>(st.st_mtim.tv_sec);
            s.mtime_nsec = static_cast<long>(st.st_mtim.tv_nsec);
        }
        return s;
    }
    bool operator==(const IdSource&) const = default;
};

}  // namespace

std::string get_device_id() {
    // Every write reads the device id; the identifier is hashed again only
    // when its source changed since the last call.
    // Guards `known_source` and `known_id`; the source is read and hashed with it released.
    static std::mutex mutex;
    static std::optional<IdSource> known_source;
    static std::string known_id;
    const IdSource source = IdSource::now();
    {
        std::lock_guard lock(mutex);
        if (known_source && *known_source == source) return known_id;
    }
    // With the variable set, its text as read above (the same as
    // read_machine_guid_hash() would read).
    std::optional<std::string> hash;
    if (source.from_env) {
        if (valid_utf8(source.env_text)) hash = core::md5_hex(trim_unicode_space(source.env_text));
    } else {
        hash = read_machine_guid_hash();
    }
    const std::string id = hash ? *hash : core::md5_hex("unknown");
    std::lock_guard lock(mutex);
    known_source = source;
    known_id = id;
    return id;
}

std::optional<std::string> read_host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    const std::string_view text(name);
    if (!valid_utf8(text)) return std::nullopt;
    std::string trimmed = trim_unicode_space(text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::string machine_architecture() {
    struct utsname u {};
    if (::uname(&u) != 0) return "unknown";
    return u.machine;
}

std::uint64_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) : 0;
}

}  // namespace talvenora::platform
