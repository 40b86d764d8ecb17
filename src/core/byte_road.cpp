/*
 * Moves file bytes in and out of commands as raw data instead of JSON text. On the way in, the
 * content type tells whether the body is a file, and the arguments that came beside it are parsed
 * separately. On the way out, a command wraps its bytes as a binary JSON value; if the Accept
 * header allows raw bytes, they can be lifted out again and the remaining members written as
 * header-ready JSON.
 */
#include "core/byte_road.hpp"

#include <algorithm>
#include <cctype>

#include "core/error.hpp"
#include "core/refusals.hpp"

namespace talvenora::core {

Json byte_value(std::vector<std::uint8_t> bytes, BytesForm form) {
    if (form == BytesForm::Base64Text) return Json::binary(std::move(bytes), kBase64Subtype);
    return Json::binary(std::move(bytes));
}

Json raw_arguments(std::string_view text) {
    Json value;
    try {
        value = parse_strict(text);
    } catch (const JsonError& e) {
        throw refusal("ARGUMENTS_BESIDE_FILE_UNREADABLE", {e.what()});
    }
    if (!value.is_object()) throw refusal("ARGUMENTS_BESIDE_FILE_NOT_OBJECT");
    return value;
}

bool has_raw_body(const Payload& payload) {
    if (payload.is_raw) return false;
    auto type = payload.headers.find("content-type");
    // A prefix match, so a type followed by parameters still counts. The comparison is
    // case-sensitive.
    return type != payload.headers.end() && type->second.starts_with(kBytesType);
}

std::string take_raw_body(const Args& args) {
    // Args owns its payload exactly when its value may be taken: the
    // dispatcher's own copy, which no one reads after the command.
    if (args.takeable()) return std::move(const_cast<Payload&>(args.payload()).raw);
    return args.payload().raw;
}

bool accepts_raw_bytes(std::string_view accept) {
    while (!accept.empty()) {
        auto comma = accept.find(',');
        std::string_view item = accept.substr(0, comma);
        // The item is cut off the list before it is tested, so each `continue` below moves on to
        // the next one.
        accept = comma == std::string_view::npos ? std::string_view{} : accept.substr(comma + 1);
        auto semi = item.find(';');
        std::string_view type = item.substr(0, semi);
        while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
        while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
        if (type.size() != kBytesType.size()) continue;
        if (!std::equal(type.begin(), type.end(), kBytesType.begin(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            continue;
        // "q=0" refuses the type.
        if (semi == std::string_view::npos) return true;
        // The first entry naming the type decides. "; q=0.5" becomes "q=0.5", and the 5 is neither
        // a zero nor a point, so the answer is yes; "q=0.000" holds nothing else and means no.
        std::string params(item.substr(semi + 1));
        std::erase_if(params, [](char ch) { return ch == ' ' || ch == '\t'; });
        auto q = params.find("q=");
        if (q == std::string::npos) return true;
        std::string_view value = std::string_view(params).substr(q + 2);
        value = value.substr(0, value.find(';'));
        return value.find_first_not_of("0.") != std::string_view::npos;
    }
    return false;
}

std::optional<RawBytes> take_raw_bytes(Json& result) {
    auto take = [](Json& binary) {
        auto& held = binary.get_binary();
        // The binary container derives from the vector, so moving through the base takes the bytes
        // without a copy. The value is then set to null rather than left as an emptied binary.
        std::vector<std::uint8_t> out = std::move(static_cast<std::vector<std::uint8_t>&>(held));
        binary = nullptr;
        return out;
    };
    if (result.is_binary()) return RawBytes{take(result), "{}"};
    if (!result.is_object()) return std::nullopt;
    auto found = result.end();
    // The scan finishes before anything is taken, so a result with no binary member or with two is
    // returned untouched.
    for (auto it = result.begin(); it != result.end(); ++it) {
        if (!it->is_binary()) continue;
        if (found != result.end()) return std::nullopt;  // two files: no one raw answer holds them
        found = it;
    }
    if (found == result.end()) return std::nullopt;
    const std::string bytes_key = found.key();
    RawBytes out{take(*found), ""};
    Json fields = Json::object();
    for (auto it = result.begin(); it != result.end(); ++it) {
        // The taken member is null by now and would otherwise appear among the fields. {"name":
        // "a", "data": <bytes>} leaves {"name":"a"}.
        if (it.key() != bytes_key) fields[it.key()] = std::move(*it);
    }
    out.fields = ascii_json(fields);
    return out;
}

std::string ascii_json(const Json& value) {
    // Indent -1 keeps the text on one line, and `replace` turns invalid UTF-8 into U+FFFD where
    // the default handler would throw.
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace talvenora::core
