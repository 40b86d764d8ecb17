// The command registry, argument extraction and the context a command runs in.
#pragma once
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/state.hpp"

namespace talvenora::core {

// The payload of one invocation: a JSON value (every command but one reads
// keyed arguments from an object) or raw bytes with request headers.
struct Payload {
    Json value = Json::object();
    bool is_raw = false;
    std::string raw;                             // raw body when is_raw
    std::map<std::string, std::string> headers;  // lower-case names, when is_raw
};

// Reads a command's arguments by camelCase key and produces the system's exact
// refusal texts: "invalid args `<key>` for command `<name>`: <reason>".
class Args {
public:
    Args(std::string command, const Payload& payload);
    // Arguments the command owns for the time it runs (the dispatcher's own
    // copy): a command may take a large value over instead of copying it.
    Args(std::string command, Payload& payload);

    const std::string& command() const { return command_; }
    const Payload& payload() const { return payload_; }
    // The payload's value, for a command that lets a large argument go once it
    // has read it; null when the arguments are only lent.
    Json* takeable() const { return takeable_; }

    // Required value; absent key -> "command <name> missing required key <key>".
    // A key present with null is decoded like any other value: a text argument
    // refuses it with the decoder's reason, an any-value argument takes it.
    template <class T>
    T required(const std::string& key) const;
    // Optional value; absent or null -> std::nullopt.
    template <class T>
    std::optional<T> optional(const std::string& key) const;
    // Raw JSON of a required/optional key (no decoding), with the same refusals.
    Json required_json(const std::string& key) const;
    std::optional<Json> optional_json(const std::string& key) const;

    // A record argument decoded by `decode`, which throws DecodeError (or
    // CommandError) with the decoder's reason; the reason is wrapped into the
    // invalid-args text for `key`.
    template <class T, class F>
    T record(const std::string& key, F&& decode) const {
        Json v = required_json(key);
        try {
            return decode(v);
        } catch (const std::exception& e) {
            throw invalid_args(key, e.what());
        }
    }

    std::string invalid(const std::string& key, const std::string& reason) const;
    // The refusal of an argument: the invalid-args text, code kInvalidArgs,
    // parts the key and the reason.
    CommandError invalid_args(const std::string& key, const std::string& reason) const;

private:
    const Json* find(const std::string& key) const;  // nullptr when absent
    std::string command_;
    const Payload& payload_;
    Json* takeable_ = nullptr;
};

// Thrown by record decoders; what() is the reason ("missing field `x`", "invalid type: ...").
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Strict decoding of one JSON value into a C++ type, with serde-like reasons.
// Supported: bool, std::int64_t, int, double, std::string, Json, std::vector<of these>.
template <class T>
T decode_value(const Json& v);

// A byte array argument (one element per byte, or the byte run the reader
// made of a long one) as its bytes; anything else is refused with the
// decoder's reason ("invalid type: ..., expected a sequence" / "... expected u8",
// "invalid value: integer `256`, expected u8").
std::string decode_bytes(const Json& v);
// Bytes written out as the array of numbers callers receive.
void write_bytes(JsonWriter& w, std::string_view bytes);

// Reads the fields of a record input object strictly: each field read by name;
// missing required -> "missing field `name`"; wrong type -> "invalid type: ...".
class Fields {
public:
    explicit Fields(const Json& object);  // throws DecodeError when not an object
    template <class T>
    T required(const std::string& name) const;
    template <class T>
    std::optional<T> optional(const std::string& name) const;  // absent or null -> nullopt
    bool has(const std::string& name) const;
    const Json& object() const { return object_; }

private:
    const Json& object_;
};

class EventBus;

// What a running command can reach: the shared state objects and events.
class CommandContext {
public:
    CommandContext(SharedStates& states, EventBus& events, const std::string& command)
        : states_(states), events_(events), command_(command) {}

    // The registered object of type T; while none is registered yet (the
    // program is still starting) throws the refusal TALVENORA_STILL_STARTING.
    // `key` names the object in the log, never in the answer.
    template <class T>
    std::shared_ptr<T> state(const char* key = "state") const {
        auto p = states_.try_get<T>();
        if (!p) throw not_managed(key);
        return p;
    }
    SharedStates& states() const { return states_; }
    void emit(const std::string& name, const Json& payload) const { events_.emit(name, payload); }
    EventBus& events() const { return events_; }
    const std::string& command() const { return command_; }

private:
    CommandError not_managed(const char* key) const;
    SharedStates& states_;
    EventBus& events_;
    const std::string& command_;
};

enum class ExecutionKind { Synchronous, Asynchronous };

// What a command answers: a tree, or JSON text it wrote itself (large lists
// written straight from their rows). Anything a Json can be made from is a
// Reply; a Reply read as a Json is the same value either way.
class Reply {
public:
    // The constraint leaves a Reply to the copy and move constructors, which
    // clang-tidy's check does not read.
    // NOLINTBEGIN(bugprone-forwarding-reference-overload)
    template <class T>
    requires(std::constructible_from<Json, T> && !std::same_as<std::remove_cvref_t<T>, Reply> &&
             !std::same_as<std::remove_cvref_t<T>, JsonText>) Reply(T&& value)
        : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design
    // NOLINTEND(bugprone-forwarding-reference-overload)
    Reply(JsonText text) : text_(std::move(text.text)), is_text_(true) {}  // NOLINT

    bool is_text() const { return is_text_; }
    // The written text (is_text() only).
    const std::string& text() const& { return text_; }
    std::string text() && { return std::move(text_); }
    // The value as a tree; written text is parsed.
    Json json() const&;
    Json json() &&;
    operator Json() const& { return json(); }               // NOLINT
    operator Json() && { return std::move(*this).json(); }  // NOLINT

private:
    Json value_;
    std::string text_;
    bool is_text_ = false;
};

using CommandHandler = std::function<Reply(CommandContext&, const Args&)>;

// The fixed table of commands, filled once at start by each domain's
// register_*_commands function; read-only afterwards.
class CommandRegistry {
public:
    // Asynchronous command (runs on the runtime's workers).
    void add(const std::string& name, CommandHandler handler);
    // Synchronous command (runs on the thread that delivered the call).
    void add_sync(const std::string& name, CommandHandler handler);

    struct Entry {
        ExecutionKind kind;
        CommandHandler handler;
    };
    // Exact, byte-for-byte lookup; nullptr when no command bears the name.
    const Entry* find(std::string_view name) const;
    std::vector<std::string> names() const;
    std::size_t size() const { return entries_.size(); }

private:
    // Looked up by string_view without building a std::string: no allocation.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> entries_;
};

// Outcome of one invocation: exactly one of result / error is meaningful.
struct Answer {
    bool ok = true;
    Json value;  // result when ok, the error text (a JSON string) otherwise
    // A result the command wrote as text; `value` is then left empty until
    // someone asks for the tree (see with_value).
    std::optional<std::string> text;
    // A failure's stable code and the parts of its text (see refusals.hpp).
    std::string code;
    std::vector<std::string> params;
    static Answer success(Json v) { return Answer{true, std::move(v), std::nullopt, {}, {}}; }
    // A refusal, with the code and parameters it was raised with.
    static Answer refused(const CommandError& error);
    // A fault: the fault sentence; the detail is the caller's to log.
    static Answer fault();
    // A command's reply as it came: written text stays text.
    static Answer of(Reply reply);
    // The same answer with `value` filled from the text (for callers that read trees).
    Answer& with_value();
};

// The bridge's answer body: {"ok":<result>} or {"error":"<text>","code":
// "<code>"} with "params":[...] when the text has parts; a result written as
// text is placed as it stands.
std::string answer_body(const Answer& answer);

// ---- inline definitions -------------------------------------------------

template <>
bool decode_value<bool>(const Json& v);
template <>
std::int64_t decode_value<std::int64_t>(const Json& v);
template <>
int decode_value<int>(const Json& v);
template <>
double decode_value<double>(const Json& v);
template <>
std::string decode_value<std::string>(const Json& v);
template <>
Json decode_value<Json>(const Json& v);
template <>
std::vector<std::string> decode_value<std::vector<std::string>>(const Json& v);
template <>
std::vector<std::int64_t> decode_value<std::vector<std::int64_t>>(const Json& v);
template <>
std::vector<Json> decode_value<std::vector<Json>>(const Json& v);

template <class T>
T Args::required(const std::string& key) const {
    Json v = required_json(key);
    try {
        return decode_value<T>(v);
    } catch (const DecodeError& e) {
        throw invalid_args(key, e.what());
    }
}

template <class T>
std::optional<T> Args::optional(const std::string& key) const {
    std::optional<Json> v = optional_json(key);
    if (!v) return std::nullopt;
    try {
        return decode_value<T>(*v);
    } catch (const DecodeError& e) {
        throw invalid_args(key, e.what());
    }
}

template <class T>
T Fields::required(const std::string& name) const {
    auto it = object_.find(name);
    if (it == object_.end()) throw DecodeError("missing field `" + name + "`");
    return decode_value<T>(*it);
}

template <class T>
std::optional<T> Fields::optional(const std::string& name) const {
    auto it = object_.find(name);
    if (it == object_.end() || it->is_null()) return std::nullopt;
    return decode_value<T>(*it);
}

}  // namespace talvenora::core
