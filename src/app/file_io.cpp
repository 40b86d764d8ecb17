#include "app/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "core/byte_road.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "platform/file_calls.hpp"
#include "platform/file_grants.hpp"
#include "platform/file_util.hpp"
#include "platform/readable_file.hpp"

namespace talvenora::app {

namespace {

bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        static const std::uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_cp[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// `s` with every byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len > 0 && i + len <= s.size() && valid_utf8(s.substr(i, len))) {
            out.append(s, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// The last component of a path as a person would name it: trailing
// separators and "." ignored; none for "..", the root or an empty path.
std::optional<std::string> last_component(const std::string& path) {
    std::string p = path;
    for (;;) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        if (p.size() >= 2 && p.compare(p.size() - 2, 2, "/.") == 0) {
            p.resize(p.size() - 2);
            continue;
        }
        break;
    }
    auto slash = p.rfind('/');
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

// The text after the last dot, lower-cased; none without a dot or with only a leading one.
std::optional<std::string> extension_of(const std::string& file_name) {
    auto dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = file_name.substr(dot + 1);
    if (!valid_utf8(ext)) return std::nullopt;
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

struct Mime {
    const char* ext;
    const char* type;
};
constexpr Mime kMimeTable[] = {
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
};

// The pictures an imaging device leaves in the acquisition folder: the files
// the listing shows, and the only ones read from that folder without a dialog.
const std::vector<std::string> kAcquisitionImageExtensions = {"png", "jpg", "jpeg"};

using Fd = platform::UniqueFd;

}  // namespace

std::string mime_for_file_name(const std::string& file_name) {
    auto ext = extension_of(file_name);
    if (ext)
        for (const auto& m : kMimeTable)
            if (*ext == m.ext) return m.type;
    return "application/octet-stream";
}

core::Json read_picked_file(const std::string& path) {
    auto name = last_component(path);
    std::string file_name = name && valid_utf8(*name) ? *name : "file";
    // Opened once, beneath what was granted and without following links, and
    // for reading only when it is a regular file; every check below looks at
    // what was opened, not at what the path names now.
    auto picked = platform::open_picked_file(path, kAcquisitionImageExtensions);
    if (!picked.granted)
        throw core::refusal("COULD_NOT_READ_FILE",
                            {"it was not chosen in a file dialog, so Talvenora does not open it. Choose the file "
                             "again with the file picker."});
    if (picked.file.fd.get() < 0) throw core::refusal("COULD_NOT_READ_FILE", {platform::errno_text(picked.file.error)});
    const Fd fd = std::move(picked.file.fd);
    const std::uint64_t size = picked.file.size;
    auto too_large = [](std::uint64_t n) {
        return core::refusal("FILE_TOO_LARGE_BYTES_LIMIT", {std::to_string(n), std::to_string(kMaxPickedFileBytes)});
    };
    if (size > kMaxPickedFileBytes) throw too_large(size);
    if (size == 0) throw core::refusal("SELECTED_FILE_EMPTY_THERE_NOTHING");

    // Read straight into the one buffer the answer carries; one byte past the
    // measured size tells a file that grew since.
    std::vector<std::uint8_t> bytes(size + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            // A file that grew after it was measured is held to the same limit.
            if (bytes.size() > kMaxPickedFileBytes) throw too_large(bytes.size());
            bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxPickedFileBytes + 1));
        }
        const long n = platform::read_some(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0) throw core::refusal("COULD_NOT_READ_FILE", {platform::errno_text(errno)});
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > kMaxPickedFileBytes) throw too_large(filled);
    bytes.resize(filled);
    core::Json out = core::Json::object();
    out["file_name"] = file_name;
    out["mime"] = mime_for_file_name(file_name);
    // Base64 text in the JSON answer; raw bytes to a request that accepts them.
    out["base64"] = core::byte_value(std::move(bytes), core::BytesForm::Base64Text);
    out["byte_len"] = static_cast<std::uint64_t>(filled);
    return out;
}

void write_text_file_to_path(const std::string& path, const std::string& contents) {
    // Opened beneath what was granted without following links, so a link put
    // in its place cannot send the text elsewhere. A pipe without a reader
    // fails instead of waiting.
    auto opened = platform::open_granted(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
    if (!opened.granted)
        throw core::refusal("COULD_NOT_WRITE_FILE",
                            {"the place was not chosen in a save dialog, so Talvenora does not write there. Choose "
                             "where to save it again."});
    if (opened.fd < 0) throw core::refusal("COULD_NOT_WRITE_FILE", {platform::errno_text(opened.error)});
    Fd fd(opened.fd);
    try {
        platform::write_all(fd.get(), contents);
    } catch (const platform::FileError& e) {
        throw core::refusal("COULD_NOT_WRITE_FILE", {e.what()});
    }
}

core::Json list_acquisition_images(const std::string& folder, std::optional<std::int64_t> since_ms) {
    auto opened = platform::open_granted(folder, O_RDONLY | O_DIRECTORY);
    if (!opened.granted) opened = platform::open_acquisition_folder(folder);
    if (!opened.granted)
        throw core::refusal("COULD_NOT_READ_ACQUISITION_FOLDER",
                            {"it is not the acquisition folder set for this computer and was not chosen in a folder "
                             "dialog. Choose it in the branding settings."});
    if (opened.fd < 0) throw core::refusal("COULD_NOT_READ_ACQUISITION_FOLDER", {platform::errno_text(opened.error)});
    platform::FolderEntries dir{Fd(opened.fd)};
    if (!dir.ok()) throw core::refusal("COULD_NOT_READ_ACQUISITION_FOLDER", {platform::errno_text(errno)});
    struct Found {
        std::string path, file_name;
        std::int64_t modified_ms;
        std::uint64_t size_bytes;
    };
    std::vector<Found> found;
    const int dfd = dir.fd();
    while (auto entry = dir.next()) {
        const std::string& name = *entry;
        if (name == "." || name == "..") continue;
        const auto st = platform::entry_status_at(dfd, name.c_str(), false);
        if (!st) continue;
        if (st->folder || st->link) continue;
        if (!valid_utf8(name)) continue;
        auto ext = extension_of(name);
        if (!ext || std::find(kAcquisitionImageExtensions.begin(), kAcquisitionImageExtensions.end(), *ext) ==
                        kAcquisitionImageExtensions.end())
            continue;
        std::int64_t ms = st->modified_seconds * 1000 + st->modified_nanoseconds / 1000000;
        if (st->modified_seconds < 0) ms = 0;
        found.push_back({lossy_utf8((std::filesystem::path(folder) / name).string()), name, ms, st->size});
    }
    if (since_ms) std::erase_if(found, [&](const Found& f) { return f.modified_ms < *since_ms; });
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.modified_ms != b.modified_ms) return a.modified_ms > b.modified_ms;
        return a.file_name < b.file_name;
    });
    core::Json out = core::Json::array();
    for (const auto& f : found) {
        core::Json j = core::Json::object();
        j["path"] = f.path;
        j["file_name"] = f.file_name;
        j["modified_ms"] = f.modified_ms;
        j["size_bytes"] = f.size_bytes;
        out.push_back(std::move(j));
    }
    return out;
}

}  // namespace talvenora::app
