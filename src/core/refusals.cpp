#include "core/refusals.hpp"

#include <regex>
#include <unordered_map>

#include "core/error.hpp"

namespace talvenora::core {

namespace {

std::string escape_regex(std::string_view text) {
    static constexpr std::string_view kSpecial = R"(.^$|()[]{}*+?\/)";
    std::string out;
    for (char c : text) {
        if (kSpecial.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// "{1} of {2:digits}" as an anchored expression with one group per placeholder.
std::regex compile_pattern(std::string_view pattern) {
    static const std::regex placeholder(R"(\{\d+(:digits)?\})");
    std::string text(pattern);
    std::vector<std::pair<std::size_t, std::size_t>> spots;
    std::vector<bool> digits;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder); it != std::sregex_iterator(); ++it) {
        spots.emplace_back(static_cast<std::size_t>(it->position()), static_cast<std::size_t>(it->length()));
        digits.push_back((*it)[1].matched);
    }
    std::string source = "^";
    std::size_t at = 0;
    for (std::size_t i = 0; i < spots.size(); ++i) {
        source += escape_regex(std::string_view(text).substr(at, spots[i].first - at));
        const char* lazy = i + 1 < spots.size() ? "?" : "";
        source += digits[i] ? std::string("(\\d+") + lazy + ")" : std::string("([\\s\\S]+") + lazy + ")";
        at = spots[i].first + spots[i].second;
    }
    source += escape_regex(std::string_view(text).substr(at));
    source += "$";
    return std::regex(source, std::regex::ECMAScript);
}

struct Compiled {
    std::unordered_map<std::string_view, std::string_view> exact;  // text -> code
    std::vector<std::pair<std::regex, std::string_view>> patterns;
    std::vector<std::pair<std::string_view, std::string_view>> prefixes;
};

const Compiled& compiled() {
    static const Compiled c = [] {
        Compiled out;
        for (const auto& e : refusal_catalogue()) {
            switch (e.match) {
                case RefusalMatch::Exact:
                    out.exact.emplace(e.english, e.code);
                    break;
                case RefusalMatch::Pattern:
                    out.patterns.emplace_back(compile_pattern(e.english), e.code);
                    break;
                case RefusalMatch::Prefix:
                    out.prefixes.emplace_back(e.english, e.code);
                    break;
            }
        }
        return out;
    }();
    return c;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string_view constraint_sentence(std::string_view code) {
    if (code == kConstraintUnique) return "This would repeat a record that already exists, so it was not saved.";
    if (code == kConstraintForeignKey)
        return "This refers to a record that no longer exists (it may have been deleted), so it was not saved. Reload "
               "and try again.";
    if (code == kConstraintValue) return "A required value is missing or not allowed, so this was not saved.";
    return {};
}

RefusalCode classify_refusal(std::string_view text) {
    if (text == kFaultText) return {std::string(kFaultCode), {}};
    static const std::regex permission(R"(^PERMISSION_DENIED: ([a-z]+:[a-z]+)$)");
    std::string owned(text);
    std::smatch m;
    if (std::regex_match(owned, m, permission)) return {std::string(kPermissionDenied), {m[1].str()}};
    if (contains(text, "RESTORE_PENDING: ")) return {std::string(kRestorePending), {}};
    if (contains(text, "UNIQUE constraint failed")) return {std::string(kConstraintUnique), {}};
    if (contains(text, "FOREIGN KEY constraint failed")) return {std::string(kConstraintForeignKey), {}};
    if (contains(text, "NOT NULL constraint failed") || contains(text, "CHECK constraint failed"))
        return {std::string(kConstraintValue), {}};

    const Compiled& c = compiled();
    if (auto it = c.exact.find(text); it != c.exact.end()) return {std::string(it->second), {}};
    for (const auto& [re, code] : c.patterns) {
        if (std::regex_match(owned, m, re)) {
            RefusalCode out{std::string(code), {}};
            for (std::size_t i = 1; i < m.size(); ++i) out.params.push_back(m[i].str());
            return out;
        }
    }
    for (const auto& [prefix, code] : c.prefixes) {
        if (text.starts_with(prefix)) return {std::string(code), {std::string(text.substr(prefix.size()))}};
    }
    static const std::regex leading_code(R"(^([A-Z][A-Z0-9_]+): ([\s\S]*)$)");
    if (std::regex_match(owned, m, leading_code)) return {m[1].str(), {m[2].str()}};
    return {std::string(kUncodedRefusal), {}};
}

}  // namespace talvenora::core
