/*
 * Turns the JSON payload of a call into checked C++ values, looks up the handler for a command
 * name, and writes the outcome as the answer's body. Args fetches a value by key and a
 * decode_value specialization checks its type and range; a DecodeError from there becomes a
 * refusal naming the key and the command. Fields reads records one level down and leaves that
 * wrapping to Args. The registry takes no lock, so it must be filled before lookups run on other
 * threads.
 */
#include "core/command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/log.hpp"
#include "core/refusals.hpp"

namespace talvenora::core {
namespace {

// Being [[noreturn]], a call to it ends the branch, so callers read the value right after their
// check. `true` where i64 is wanted gives "invalid type: boolean `true`, expected i64".
[[noreturn]] void mismatch(const Json& v, const char* expected) {
    throw DecodeError(fmt::format("invalid type: {}, expected {}", describe_value(v), expected));
}

template <class T>
std::vector<T> decode_list(const Json& v) {
    // The reader keeps a long array of small numbers as a byte run. Each byte is decoded as the
    // number it was, so a list of strings refuses a 7 here with the same reason as in an ordinary
    // array.
    if (v.is_binary()) {
        std::vector<T> out;
        out.reserve(v.get_binary().size());
        for (std::uint8_t b : v.get_binary()) out.push_back(decode_value<T>(Json(std::uint64_t{b})));
        return out;
    }
    if (!v.is_array()) mismatch(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(decode_value<T>(e));
    return out;
}

}  // namespace

template <>
bool decode_value<bool>(const Json& v) {
    if (!v.is_boolean()) mismatch(v, "a boolean");
    return v.get<bool>();
}

template <>
std::int64_t decode_value<std::int64_t>(const Json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // Compared while still unsigned, because the cast would turn 9223372036854775808 into a
        // negative number.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw DecodeError(fmt::format("invalid value: integer `{}`, expected i64", u));
        }
        return static_cast<std::int64_t>(u);
    }
    if (!v.is_number_integer()) mismatch(v, "i64");
    return v.get<std::int64_t>();
}

template <>
int decode_value<int>(const Json& v) {
    if (!v.is_number_integer()) mismatch(v, "i32");
    // A number past the i64 range is refused inside this call, so its text says i64; 3000000000
    // gets through and fails the i32 check below.
    std::int64_t x = decode_value<std::int64_t>(v);
    if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max()) {
        throw DecodeError(fmt::format("invalid value: integer `{}`, expected i32", x));
    }
    return static_cast<int>(x);
}

template <>
double decode_value<double>(const Json& v) {
    // Integers are accepted too, so 3 reads as 3.0.
    if (!v.is_number()) mismatch(v, "f64");
    return v.get<double>();
}

template <>
std::string decode_value<std::string>(const Json& v) {
    if (!v.is_string()) mismatch(v, "a string");
    return v.get<std::string>();
}

template <>
Json decode_value<Json>(const Json& v) {
    return v;
}

template <>
std::vector<std::string> decode_value<std::vector<std::string>>(const Json& v) {
    return decode_list<std::string>(v);
}

template <>
std::vector<std::int64_t> decode_value<std::vector<std::int64_t>>(const Json& v) {
    return decode_list<std::int64_t>(v);
}

template <>
std::vector<Json> decode_value<std::vector<Json>>(const Json& v) {
    // Iterating a binary value would yield the whole run as one element, so it is expanded to one
    // number per byte.
    if (v.is_binary()) return decode_list<Json>(v);
    if (!v.is_array()) mismatch(v, "a sequence");
    return std::vector<Json>(v.begin(), v.end());
}

std::string decode_bytes(const Json& v) {
    if (v.is_binary()) {
        const auto& bytes = v.get_binary();
        return std::string(bytes.begin(), bytes.end());
    }
    if (!v.is_array()) mismatch(v, "a sequence");
    std::string out;
    out.reserve(v.size());
    for (const auto& e : v) {
        if (!e.is_number_integer()) mismatch(e, "u8");
        // Each number is compared in the signedness it is stored in, so none is converted before
        // its check: -1 and 256 are refused, 255 passes.
        const bool in_range = e.is_number_unsigned() ? e.get<std::uint64_t>() <= 255
                                                     : e.get<std::int64_t>() >= 0 && e.get<std::int64_t>() <= 255;
        if (!in_range) throw DecodeError("invalid value: integer `" + e.dump() + "`, expected u8");
        out.push_back(static_cast<char>(e.get<std::int64_t>()));
    }
    return out;
}

void write_bytes(JsonWriter& w, std::string_view bytes) {
    w.byte_array(bytes);
}

// The payload is held by reference and must outlive the Args. Its constness picks the constructor:
// only a mutable one makes takeable() non-null.
Args::Args(std::string command, const Payload& payload) : command_(std::move(command)), payload_(payload) {}
Args::Args(std::string command, Payload& payload)
    : command_(std::move(command)), payload_(payload), takeable_(&payload.value) {}

CommandError Args::invalid_args(const std::string& key, const std::string& reason) const {
    return CommandError(std::string(kInvalidArgs), invalid(key, reason), {key, reason});
}

std::string Args::invalid(const std::string& key, const std::string& reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

const Json* Args::find(const std::string& key) const {
    if (payload_.is_raw || !payload_.value.is_object()) return nullptr;
    auto it = payload_.value.find(key);
    if (it == payload_.value.end()) return nullptr;
    return &*it;
}

Json Args::required_json(const std::string& key) const {
    // Tested before find, which also gives nullptr for raw payloads and would make this read as a
    // missing key.
    if (payload_.is_raw) {
        throw invalid_args(
            key, "command " + command_ + " expected a value for key " + key + " but the IPC call used a bytes payload");
    }
    const Json* v = find(key);
    if (!v) throw invalid_args(key, "command " + command_ + " missing required key " + key);
    return *v;
}

std::optional<Json> Args::optional_json(const std::string& key) const {
    // Even an optional key is refused on a bytes payload, rather than read as absent.
    if (payload_.is_raw) {
        throw invalid_args(
            key, "command " + command_ + " expected a value for key " + key + " but the IPC call used a bytes payload");
    }
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return *v;
}

// Only a reference is kept, so the object must outlive this reader.
Fields::Fields(const Json& object) : object_(object) {
    if (!object.is_object()) mismatch(object, "a map");
}

// True for a key holding null as well, which optional() cannot tell from an absent one.
bool Fields::has(const std::string& name) const {
    return object_.contains(name);
}

CommandError CommandContext::not_managed(const char* key) const {
    log_warn("[commands] `{}` was asked before its `{}` was ready", command_, key);
    return refusal("TALVENORA_STILL_STARTING");
}

void CommandRegistry::add(const std::string& name, CommandHandler handler) {
    // emplace leaves the first entry in place when the name is taken. Both kinds share one table,
    // so a name cannot be synchronous and asynchronous at once.
    if (!entries_.emplace(name, Entry{ExecutionKind::Asynchronous, std::move(handler)}).second) {
        throw std::logic_error("command registered twice: " + name);
    }
}

void CommandRegistry::add_sync(const std::string& name, CommandHandler handler) {
    if (!entries_.emplace(name, Entry{ExecutionKind::Synchronous, std::move(handler)}).second) {
        throw std::logic_error("command registered twice: " + name);
    }
}

const CommandRegistry::Entry* CommandRegistry::find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

Json Reply::json() const& {
    return is_text_ ? parse_strict(text_) : value_;
}

// Moves the tree out instead of copying it; written text is parsed either way.
Json Reply::json() && {
    return is_text_ ? parse_strict(text_) : std::move(value_);
}

Answer Answer::of(Reply reply) {
    if (reply.is_text()) return Answer{true, Json(), std::move(reply).text(), {}, {}};
    return success(std::move(reply).json());
}

Answer& Answer::with_value() {
    // The text stays set, so answer_body still writes it as it stands.
    if (text) value = parse_strict(*text);
    // File bytes given as a binary value read as their JSON form (numbers or
    // base64 text), as the bridge writes them.
    const bool has_bytes =
        value.is_binary() ||
        (value.is_object() && std::any_of(value.begin(), value.end(), [](const Json& m) { return m.is_binary(); }));
    if (!text && has_bytes) {
        JsonWriter w;
        w.value(value);
        value = parse_strict(w.take().text);
    }
    return *this;
}

std::string answer_body(const Answer& answer) {
    if (answer.ok && answer.text) {
        std::string out;
        // The 7 is six characters of {"ok": and the closing brace: the text [1,2] makes a body of
        // 5 + 7 = 12.
        out.reserve(answer.text->size() + 7);
        out += "{\"ok\":";
        out += *answer.text;
        out += '}';
        return out;
    }
    JsonWriter w;
    w.begin_object().key(answer.ok ? "ok" : "error").value(answer.value);
    if (!answer.ok) {
        w.key("code").value(Json(answer.code));
        if (!answer.params.empty()) {
            w.key("params").begin_array();
            for (const auto& p : answer.params) w.value(Json(p));
            w.end_array();
        }
    }
    w.end_object();
    return w.take().text;
}

// Copies the text, code and params, so the answer outlives the caught exception.
Answer Answer::refused(const CommandError& error) {
    return Answer{false, Json(std::string(error.what())), std::nullopt, error.code(), error.params()};
}

Answer Answer::fault() {
    return Answer{false, Json(std::string(kFaultText)), std::nullopt, std::string(kFaultCode), {}};
}

// The order is the hash table's, not that of registration.
std::vector<std::string> CommandRegistry::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [n, e] : entries_) out.push_back(n);
    return out;
}

}  // namespace talvenora::core
