/*
 * Derives the extension, type and stored name of a document from the name the user's file had, and
 * judges whether a stored name may be used in the documents folder. The stored name joins the
 * document's id, a filtered piece of the original name and the extension. The check is separate
 * from the building, so names read back from rows can be put through it as well. Apart from
 * locating the folder, the functions work on text alone and touch no file.
 */
#include "documents/file_names.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/error.hpp"
#include "core/unicode.hpp"
#include "db/db_error.hpp"
#include "platform/paths.hpp"

namespace talvenora::documents {
namespace {

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares without regard to ASCII case. "com1" and "LPT9" match, while "COM0" fails on the digit
// range and "COM10" on the length.
bool is_reserved_device_name(std::string_view stem) {
    std::string upper(stem);
    std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
    static const std::array<std::string_view, 6> fixed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (std::find(fixed.begin(), fixed.end(), upper) != fixed.end()) return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

// Alphabetic, or a number of any kind (decimal digits, letter numbers such
// as Roman numerals, other numbers such as superscripts).
bool is_letter_or_digit(std::int32_t c) {
    return core::unicode::is_alphabetic(c) || core::unicode::is_number(c);
}

// A Windows absolute path: "C:\", "C:/" or a UNC prefix "\\" or "//".
bool is_windows_absolute(std::string_view name) {
    if (name.size() >= 3 && is_ascii_alnum(name[0]) && name[1] == ':' && (name[2] == '\\' || name[2] == '/'))
        return true;
    return name.size() >= 2 && (name[0] == '\\' || name[0] == '/') && (name[1] == '\\' || name[1] == '/');
}

}  // namespace

// Accepts a single path component that Windows can also hold under exactly that name. The length
// is counted in bytes, not characters, so accented letters use up the 255 faster.
bool is_safe_stored_filename(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
    if (name.find("..") != std::string_view::npos) return false;
    if (is_windows_absolute(name)) return false;
    // With no separator and no "..", the name is one component unless it is ".".
    if (name == ".") return false;
    // On Windows a colon marks a drive or an alternate data stream, so "a.txt:b" would not name a
    // plain file.
    if (name.find(':') != std::string_view::npos) return false;
    // Windows drops trailing spaces and dots, so such a name would reach a different file than the
    // one written in the row.
    if (name.back() == ' ' || name.back() == '.') return false;
    if (std::all_of(name.begin(), name.end(), [](char c) { return c == '.'; })) return false;
    // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and get refused as
    // control characters.
    for (unsigned char c : name) {
        if (c < 0x20) return false;
        if (c == '"' || c == '*' || c == '<' || c == '>' || c == '?' || c == '|') return false;
    }
    // Windows reserves device names even with an extension, so only the part before the first dot
    // is compared: "nul.tar.gz" is tested as "nul".
    return !is_reserved_device_name(name.substr(0, name.find('.')));
}

// Takes what follows the last dot, or the whole name if there is none, and keeps up to ten ASCII
// letters and digits in lower case. "Scan.PDF" gives "pdf", "README" gives "readme", and "scan."
// gives "bin".
std::string document_file_extension(std::string_view original_name) {
    std::size_t dot = original_name.rfind('.');
    std::string_view tail = dot == std::string_view::npos ? original_name : original_name.substr(dot + 1);
    std::string ext;
    for (char c : tail) {
        if (!is_ascii_alnum(c)) continue;
        ext += ascii_lower(c);
        if (ext.size() == 10) break;
    }
    return ext.empty() ? "bin" : ext;
}

// The extension wins over the MIME type: "pdf" with "image/png" is still "pdf". It is compared as
// given, so it must already be in lower case. The MIME type decides only for extensions outside
// the table, and matching by prefix lets "application/pdf; x=y" count.
std::string document_file_type(std::string_view extension, const std::optional<std::string>& mime_type) {
    struct Kind {
        std::string_view ext;
        const char* type;
    };
    static const Kind kinds[] = {
        {"pdf", "pdf"},      {"jpg", "image"},     {"jpeg", "image"},      {"png", "image"},        {"gif", "image"},
        {"bmp", "image"},    {"tif", "image"},     {"tiff", "image"},      {"webp", "image"},       {"heic", "image"},
        {"doc", "document"}, {"docx", "document"}, {"xls", "spreadsheet"}, {"xlsx", "spreadsheet"}, {"txt", "text"},
        {"rtf", "text"},     {"dcm", "dicom"},     {"dicom", "dicom"},
    };
    for (const auto& k : kinds) {
        if (k.ext == extension) return k.type;
    }
    if (mime_type) {
        if (mime_type->starts_with("image/")) return "image";
        if (mime_type->starts_with("application/pdf")) return "pdf";
    }
    return "other";
}

std::filesystem::path documents_dir() {
    try {
        return platform::app_data_dir() / "documents";
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_GET_APP_DATA_FOLDER", e);
    }
}

// Keeps at most 50 letters, digits, "-" and "_" of the original name. "X-ray 1.png" under id D
// becomes "D_X-ray1png.png": the dot is dropped, but the extension's letters stay in the middle
// part. With a 36-byte id and four-byte characters the longest result is 36 + 1 + 200 + 1 + 10 =
// 248 bytes, within the 255 limit.
std::string stored_document_filename(std::string_view document_id, std::string_view original_name) {
    std::string part;
    int kept = 0;
    std::size_t i = 0;
    while (i < original_name.size() && kept < 50) {
        const std::size_t start = i;
        // Moves `i` past the sequence it reads, so the bytes from `start` to `i` are one whole
        // character and the cut at 50 never splits one.
        const std::int32_t c = core::unicode::next_code_point(original_name, i);
        if (c == core::unicode::kIllFormed) continue;  // a malformed sequence is no letter
        if (is_letter_or_digit(c) || c == '-' || c == '_') {
            part.append(original_name.substr(start, i - start));
            ++kept;
        }
    }
    return std::string(document_id) + "_" + part + "." + document_file_extension(original_name);
}

}  // namespace talvenora::documents
