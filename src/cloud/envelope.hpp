// The reply envelopes of the cloud account service.
//
// Both read strictly: the reply is one JSON object (white space around it is
// allowed, nothing else), a key given twice, a missing required key, a null
// where a string or boolean is required or a value of another JSON type makes
// the whole reply unreadable (DecodeError / JsonError with the reason).
// Unknown keys are ignored.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace talvenora::cloud {

// The key relay's error object: `code` absent reads as the empty text.
struct ApiError {
    std::string code;
    std::string message;
};

// The key relay's envelope {success, data, error}. `data` is kept as JSON after
// the caller's check has accepted its shape; absent and null both read as none.
struct ApiEnvelope {
    bool success = false;
    std::optional<core::Json> data;
    std::optional<ApiError> error;
};

// `check_data` throws core::DecodeError when the data object has the wrong shape.
using DataCheck = std::function<void(const core::Json&)>;

ApiEnvelope read_api_envelope(std::string_view text, const DataCheck& check_data);

// The account commands' envelope: the same three members, with the one-member
// account error object {message} (a `code`, if sent, is not read).
struct AccountEnvelope {
    bool success = false;
    std::optional<core::Json> data;
    std::optional<std::string> error_message;
};

AccountEnvelope read_account_envelope(std::string_view text, const DataCheck& check_data);

}  // namespace talvenora::cloud
