#include "access/password.hpp"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/refusals.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "db/db_error.hpp"

namespace talvenora::access {
namespace {

// Wipes the crypt work area (it holds the password) when it goes.
struct CryptData {
    crypt_data data{};
    ~CryptData() { explicit_bzero(&data, sizeof data); }
};

}  // namespace

std::optional<core::CommandError> password_rule_failure(std::string_view password) {
    std::size_t characters = 0;
    bool upper = false, lower = false, number = false;
    for (std::size_t i = 0; i < password.size();) {
        const std::int32_t c = core::unicode::next_code_point(password, i);
        ++characters;
        if (c == core::unicode::kIllFormed) continue;  // not UTF-8: counts as one character of no class
        upper = upper || core::unicode::is_uppercase(c);
        lower = lower || core::unicode::is_lowercase(c);
        number = number || core::unicode::is_number(c);
    }
    if (characters < 8) return core::refusal("PASSWORD_MUST_LEAST_8_CHARACTERS");
    if (characters > 128) return core::refusal("PASSWORD_MUST_MOST_128_CHARACTERS");
    if (!upper) return core::refusal("PASSWORD_MUST_CONTAIN_LEAST_UPPERCASE");
    if (!lower) return core::refusal("PASSWORD_MUST_CONTAIN_LEAST_LOWERCASE");
    if (!number) return core::refusal("PASSWORD_MUST_CONTAIN_LEAST_NUMBER");
    return std::nullopt;
}

std::variant<std::string, PasswordRefusal> hash_new_password(const std::string& password) {
    if (auto failure = password_rule_failure(password)) return PasswordRefusal{*failure};
    // The hash reads the password up to its first NUL: the rest would be left
    // out of the stored hash, so such a password is refused rather than stored
    // as a shorter one.
    if (password.find('\0') != std::string::npos) {
        return PasswordRefusal{core::refusal("PASSWORD_HOLDS_NUL")};
    }
    core::Bytes salt_bytes;
    try {
        salt_bytes = core::random_bytes(16);
    } catch (const std::exception& e) {
        return PasswordRefusal{db::refusal_behind_code("FAILED_HASH_PASSWORD", e)};
    }
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2b$", 12, reinterpret_cast<const char*>(salt_bytes.data()),
                          static_cast<int>(salt_bytes.size()), setting, sizeof setting)) {
        return PasswordRefusal{core::refusal("FAILED_HASH_PASSWORD", {std::strerror(errno)})};
    }
    explicit_bzero(salt_bytes.data(), salt_bytes.size());
    // bcrypt reads at most 72 bytes of the key; passing more is harmless.
    auto work = std::make_unique<CryptData>();
    const char* hash = crypt_r(password.c_str(), setting, &work->data);
    if (!hash || hash[0] == '*') {
        return PasswordRefusal{core::refusal("FAILED_HASH_PASSWORD", {std::strerror(errno ? errno : EINVAL)})};
    }
    return std::string(hash);
}

}  // namespace talvenora::access
