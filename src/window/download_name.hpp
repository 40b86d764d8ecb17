// The file name a download is offered under. The name comes from the page
// (a stored document's original name, which may have come from another
// computer), so it is reduced to one plain path component before it goes
// near the file system: no folder part, no control characters, never "." or
// "..", never empty. Header-only and free of GTK, so the core's tests can
// hold it to its word.
#pragma once
#include <string>

namespace talvenora::window {

inline std::string safe_download_name(const std::string& suggested) {
    // Only what follows the last separator of either kind is a name.
    const auto cut = suggested.find_last_of("/\\");
    std::string base = cut == std::string::npos ? suggested : suggested.substr(cut + 1);
    std::string out;
    out.reserve(base.size());
    for (unsigned char c : base) {
        if (c < 0x20 || c == 0x7f) continue;
        out.push_back(static_cast<char>(c));
    }
    // Leading and trailing blanks and dots hide or confuse a name.
    const auto first = out.find_first_not_of(" .");
    if (first == std::string::npos) return "download";
    const auto last = out.find_last_not_of(" ");
    out = out.substr(first, last - first + 1);
    return out.empty() ? "download" : out;
}

}  // namespace talvenora::window
