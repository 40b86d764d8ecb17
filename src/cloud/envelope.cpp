/*
 * Turns the text of a cloud reply into an envelope of success flag, data and error. Both readers
 * parse strictly, demand an object and the flag, and let the caller's check judge the data; they
 * differ in how much of the error they keep.
 */
#include "cloud/envelope.hpp"

#include "core/command.hpp"

namespace talvenora::cloud {

namespace {

const core::Json& object_of(const core::Json& v, const char* what) {
    if (!v.is_object())
        throw core::DecodeError(std::string("invalid type: ") + core::describe_value(v) + ", expected " + what);
    return v;
}

// data: absent or null -> none; otherwise checked by the caller.
std::optional<core::Json> read_data(const core::Json& obj, const DataCheck& check) {
    auto it = obj.find("data");
    if (it == obj.end() || it->is_null()) return std::nullopt;
    // The check reports bad data by throwing; for {"success":true,"data":null} it is not called at
    // all.
    if (check) check(*it);
    return *it;
}

}  // namespace

ApiEnvelope read_api_envelope(std::string_view text, const DataCheck& check_data) {
    core::Json v = core::parse_strict(text);
    core::Fields f(object_of(v, "struct ApiEnvelope"));
    ApiEnvelope env;
    // The flag is not compared with the rest, so a reply with success true and an error object
    // yields both.
    env.success = f.required<bool>("success");
    env.data = read_data(v, check_data);
    auto err = v.find("error");
    if (err != v.end() && !err->is_null()) {
        core::Fields e(object_of(*err, "struct ApiError"));
        ApiError out;
        if (e.has("code")) out.code = core::decode_value<std::string>(err->at("code"));  // null refused
        out.message = e.required<std::string>("message");
        env.error = std::move(out);
    }
    return env;
}

AccountEnvelope read_account_envelope(std::string_view text, const DataCheck& check_data) {
    core::Json v = core::parse_strict(text);
    core::Fields f(object_of(v, "a reply object"));
    AccountEnvelope env;
    env.success = f.required<bool>("success");
    env.data = read_data(v, check_data);
    auto err = v.find("error");
    if (err != v.end() && !err->is_null()) {
        core::Fields e(object_of(*err, "struct ApiError"));
        // Only the message is kept here; a code in the error is not looked at.
        env.error_message = e.required<std::string>("message");
    }
    return env;
}

}  // namespace talvenora::cloud
