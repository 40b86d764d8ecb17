#include "platform/desktop.hpp"

#include <cctype>

#include "platform/file_grants.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace talvenora::platform {
namespace fs = std::filesystem;

namespace {

bool starts_with(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// A letter or digit of any script, or an underscore. Bytes of a multi-byte
// UTF-8 sequence count as a word character: this only decides whether a link
// has a host-like start, and no link can run code through it.
bool word_start(unsigned char c) {
    return std::isalnum(c) || c == '_' || c >= 0x80;
}

bool line_break(char c) {
    return c == '\n' || c == '\r';
}

// At least `n` characters other than line breaks from `from` (one byte per
// character is enough: the count only needs a lower bound).
bool has_chars(const std::string& s, std::size_t from, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = from; i < s.size() && count < n; ++i) {
        if (line_break(s[i])) return false;
        ++count;
    }
    return count >= n;
}

bool allowed_link(const std::string& t) {
    for (const char* prefix : {"mailto:", "tel:", "http://", "https://"}) {
        if (!starts_with(t, prefix)) continue;
        std::size_t at = std::char_traits<char>::length(prefix);
        return at < t.size() && word_start(static_cast<unsigned char>(t[at])) && has_chars(t, at + 1, 1);
    }
    if (starts_with(t, "sms:")) return has_chars(t, 4, 2);
    return false;
}

bool inside(const fs::path& child, const fs::path& folder) {
    auto c = child.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++c) {
        if (c == child.end() || *c != *f) return false;
    }
    return c != child.end();
}

}  // namespace

bool shell_open_allowed(const std::string& target) {
    refuse_nul_in_path(target);  // the opener would read only up to it
    if (allowed_link(target)) return true;
    if (target.empty() || target[0] != '/') return false;
    for (char c : target)
        if (line_break(c)) return false;
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(target, ec);
    if (ec) return false;
    fs::path folder;
    try {
        folder = fs::weakly_canonical(temp_attachments_dir(), ec);
    } catch (const PathError&) {
        return false;
    }
    if (ec) return false;
    return inside(resolved, folder);
}

void open_with_desktop(const std::string& target) {
    bool absolute = !target.empty() && target[0] == '/';
    bool url = false;
    if (!absolute) {
        std::size_t colon = target.find(':');
        url = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(target[0]));
        for (std::size_t i = 0; url && i < colon; ++i) {
            unsigned char c = static_cast<unsigned char>(target[i]);
            url = std::isalnum(c) || c == '+' || c == '-' || c == '.';
        }
    }
    if (!absolute && !url) throw SpawnError("\"" + target + "\" is neither an absolute path nor a link");
    if (!find_program("xdg-open")) throw SpawnError("xdg-open is not installed (install the xdg-utils package)");
    spawn_detached({"xdg-open", target});
}

}  // namespace talvenora::platform
