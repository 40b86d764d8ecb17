#include "core/refusals.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace talvenora::core {

namespace {

const std::unordered_map<std::string_view, const RefusalEntry*>& by_code() {
    static const auto table = [] {
        std::unordered_map<std::string_view, const RefusalEntry*> out;
        for (const auto& e : kRefusalCatalogue) out.emplace(e.code, &e);
        return out;
    }();
    return table;
}

// The entry's English with "{k}" / "{k:digits}" replaced by params[k-1].
std::string fill_pattern(const RefusalEntry& entry, const std::vector<std::string>& params) {
    std::string_view text = entry.english;
    std::string out;
    std::size_t used = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t open = text.find('{', at);
        if (open == std::string_view::npos) break;
        std::size_t close = text.find('}', open);
        if (close == std::string_view::npos) break;
        std::string_view inside = text.substr(open + 1, close - open - 1);
        if (inside.ends_with(":digits")) inside.remove_suffix(7);
        std::size_t k = 0;
        for (char c : inside) {
            if (c < '0' || c > '9') throw std::logic_error("refusal " + std::string(entry.code) + ": bad placeholder");
            k = k * 10 + static_cast<std::size_t>(c - '0');
        }
        if (k == 0 || k > params.size())
            throw std::logic_error("refusal " + std::string(entry.code) + " given too few parameters");
        out.append(text.substr(at, open - at));
        out += params[k - 1];
        used = std::max(used, k);
        at = close + 1;
    }
    out.append(text.substr(at));
    if (used != params.size())
        throw std::logic_error("refusal " + std::string(entry.code) + " given too many parameters");
    return out;
}

}  // namespace

std::span<const RefusalEntry> refusal_catalogue() {
    return kRefusalCatalogue;
}

const RefusalEntry* find_refusal(std::string_view code) {
    const auto& table = by_code();
    auto it = table.find(code);
    return it == table.end() ? nullptr : it->second;
}

CommandError refusal(RefusalCodeName code, std::vector<std::string> params) {
    return refusal_of_code(code.text, std::move(params));
}

CommandError refusal_of_code(std::string_view code, std::vector<std::string> params) {
    const RefusalEntry* entry = find_refusal(code);
    if (!entry) throw std::logic_error("no refusal has the code " + std::string(code));
    std::string text;
    switch (entry->match) {
        case RefusalMatch::Exact:
            if (!params.empty()) throw std::logic_error("refusal " + std::string(code) + " takes no parameters");
            text = entry->english;
            break;
        case RefusalMatch::Pattern:
            text = fill_pattern(*entry, params);
            break;
        case RefusalMatch::Prefix:
            if (params.size() != 1) throw std::logic_error("refusal " + std::string(code) + " takes one parameter");
            text = std::string(entry->english) + params[0];
            break;
    }
    return CommandError(std::string(code), text, std::move(params));
}

CommandError coded_refusal(std::string_view code, std::string_view detail) {
    std::string text(code);
    text += ": ";
    text += detail;
    return CommandError(std::string(code), text, {std::string(detail)});
}

CommandError permission_refusal(std::string_view permission) {
    return coded_refusal(kPermissionDenied, permission);
}

std::string_view constraint_sentence(std::string_view code) {
    if (code == kConstraintUnique) return "This would repeat a record that already exists, so it was not saved.";
    if (code == kConstraintForeignKey)
        return "This refers to a record that no longer exists (it may have been deleted), so it was not saved. Reload "
               "and try again.";
    if (code == kConstraintValue) return "A required value is missing or not allowed, so this was not saved.";
    return {};
}

}  // namespace talvenora::core
