// The 12-word recovery phrase and the master key derived from it.
//
// The phrase is a BIP-39 mnemonic in the English word list (vendored in
// data/bip39_english.txt and embedded at build). The master key is
//   Argon2id(v0x13, 64 MiB, 3 passes, 1 lane, 32 bytes)(
//       password = BIP-39 seed (PBKDF2-HMAC-SHA512, salt "mnemonic", 2048 rounds, 64 bytes),
//       salt = labels::kPhraseSalt)
// so one phrase gives the same master key on every computer.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/refusals.hpp"
#include "crypto/cipher.hpp"

namespace talvenora::crypto {

// The embedded word list file, exactly as vendored, and its 2048 words in order.
std::string_view bip39_english_text();
const std::vector<std::string_view>& bip39_english_words();

// A phrase that is not a valid mnemonic; what() is the parser's text:
// "mnemonic has an invalid word count: N. Word count must be 12, 15, 18, 21, or 24",
// "mnemonic contains an unknown word (word I)" (I counted from 0), or
// "the mnemonic has an invalid checksum". `refusal` is the same failure as
// people are told it, with its code: "invalid recovery phrase: <text>".
struct PhraseError : core::CommandError {
    PhraseError(const std::string& text, core::CommandError phrase_refusal)
        : core::CommandError(phrase_refusal.code(), text, phrase_refusal.params()),
          refusal(std::move(phrase_refusal)) {}
    core::CommandError refusal;
};

// The mnemonic of 16, 20, 24, 28 or 32 bytes of entropy, words joined by
// single spaces.
std::string mnemonic_from_entropy(const std::uint8_t* entropy, std::size_t size);
// A new 12-word phrase from 16 bytes of the operating system's random source.
std::string generate_recovery_phrase();

// Reads the phrase as given (no case folding): split at white space, checked
// in the order word count, words, checksum. Returns the words joined by single
// spaces. Throws PhraseError.
std::string parse_mnemonic(std::string_view phrase);

// What the restore command reads: split at Unicode white space, joined by
// single spaces, then lower-cased with the full Unicode mapping.
std::string normalize_phrase(std::string_view phrase);

// The master key of a phrase (read by parse_mnemonic). Throws PhraseError or KdfError.
Key32 recovery_phrase_key(std::string_view phrase);

// Overwrites a text holding a secret (phrase, token) with zeros.
void wipe(std::string& secret);

}  // namespace talvenora::crypto
