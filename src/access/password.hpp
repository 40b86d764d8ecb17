// The password rules and the bcrypt hash of a new password.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"

namespace talvenora::access {

// The first rule the password breaks, as its refusal (code and text), or none. Rules in
// order: 8 to 128 characters (Unicode scalar values, not bytes), an upper-case
// letter, a lower-case letter, a number (Unicode properties Uppercase,
// Lowercase, and categories Nd, Nl, No). The text is used as given.
std::optional<core::CommandError> password_rule_failure(std::string_view password);

struct PasswordRefusal {
    core::CommandError refusal;
};

// The rules, then bcrypt "$2b$" at cost 12 over a fresh 16-byte salt from the
// operating system (60-character text; only the first 72 bytes enter the
// hash). Slow by design: run it on the blocking-work pool.
std::variant<std::string, PasswordRefusal> hash_new_password(const std::string& password);

}  // namespace talvenora::access
