/*
 * Turns random bytes into a mnemonic of English words, checks a typed mnemonic, and stretches a
 * checked one into a 32-byte key. Both directions use one bit layout: the entropy, then the
 * leading bits of its SHA-256, cut into 11-bit indices into a word list that is built once and
 * shared. Key derivation goes through parse_mnemonic, so only text with a good checksum reaches
 * the two hashing steps. parse_mnemonic does not fold case, so text that needs it has to pass
 * normalize_phrase first.
 */
#include "crypto/phrase.hpp"

#include <sodium.h>

#include <algorithm>

#include "core/refusals.hpp"
#include "core/unicode.hpp"
#include "crypto/labels.hpp"

namespace talvenora::crypto {

namespace generated {
extern const std::string_view kBip39EnglishText;
}

namespace {

// The salt BIP-39 sets for a seed without a passphrase; a passphrase would be appended to it.
constexpr std::string_view kSeedSalt = "mnemonic";
constexpr unsigned kSeedRounds = 2048;

// Words split at white space; with `unicode`, every code point with the
// White_Space property separates, otherwise ASCII white space only.
std::vector<std::string> split_words(std::string_view text, bool unicode) {
    std::vector<std::string> words;
    std::string current;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const std::int32_t c = core::unicode::next_code_point(text, i);
        const bool space = unicode ? core::unicode::is_white_space(c)
                                   : (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v');
        if (space) {
            // Leading separators and runs of them give no empty words. clear() follows because a
            // moved-from string has no promised value.
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            current.append(text.substr(start, i - start));
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

// Empties its argument: each word is wiped once it is copied, which leaves the returned text for
// the caller to wipe.
std::string join(std::vector<std::string>& words) {
    std::string out;
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (k) out += ' ';
        out += words[k];
        wipe(words[k]);
    }
    return out;
}

// Exact, case-sensitive binary search; it depends on the sorted order that bip39_english_words
// checks. -1 means not in the list.
int word_index(std::string_view word) {
    const auto& list = bip39_english_words();
    auto it = std::lower_bound(list.begin(), list.end(), word);
    if (it == list.end() || *it != word) return -1;
    return static_cast<int>(it - list.begin());
}

}  // namespace

void wipe(std::string& secret) {
    // Zeroed before clear(), which may leave the characters in the buffer; the compiler does not
    // optimise sodium_memzero away.
    if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
    secret.clear();
}

std::string_view bip39_english_text() {
    return generated::kBip39EnglishText;
}

const std::vector<std::string_view>& bip39_english_words() {
    static const std::vector<std::string_view> words = [] {
        std::vector<std::string_view> out;
        std::string_view text = generated::kBip39EnglishText;
        while (!text.empty()) {
            auto nl = text.find('\n');
            // The views point into the embedded text. On a last line without a newline nl is npos,
            // so substr takes the rest.
            out.push_back(text.substr(0, nl));
            if (nl == std::string_view::npos) break;
            text.remove_prefix(nl + 1);
        }
        // 11 bits address 0 to 2047, so another count would break the indexing, and word_index
        // needs the order.
        if (out.size() != 2048 || !std::is_sorted(out.begin(), out.end()))
            throw std::logic_error("the embedded BIP-39 word list is damaged");
        return out;
    }();
    return words;
}

std::string mnemonic_from_entropy(const std::uint8_t* entropy, std::size_t size) {
    if (size < 16 || size > 32 || size % 4 != 0)
        throw std::invalid_argument("BIP-39 entropy must be 16 to 32 bytes, a multiple of 4");
    core::Bytes hash = core::sha256(as_view(entropy, size));
    // 16 bytes give 128 + 4 = 132 bits, hence 12 words; 32 bytes give 256 + 8 = 264 bits, hence
    // 24.
    const std::size_t bits = size * 8 + size / 4;  // entropy then checksum
    auto bit = [&](std::size_t k) {
        // Past the entropy the bits come from the hash: with 16 bytes, k = 128 is the top bit of
        // hash[0].
        std::uint8_t byte = k < size * 8 ? entropy[k / 8] : hash[(k - size * 8) / 8];
        return (byte >> (7 - k % 8)) & 1;
    };
    const auto& list = bip39_english_words();
    std::string out;
    for (std::size_t w = 0; w < bits / 11; ++w) {
        unsigned index = 0;
        for (std::size_t k = 0; k < 11; ++k) index = (index << 1) | static_cast<unsigned>(bit(w * 11 + k));
        if (w) out += ' ';
        out += list[index];
    }
    sodium_memzero(hash.data(), hash.size());
    return out;
}

std::string generate_recovery_phrase() {
    core::Bytes entropy = core::random_bytes(16);
    std::string phrase = mnemonic_from_entropy(entropy.data(), entropy.size());
    sodium_memzero(entropy.data(), entropy.size());
    return phrase;
}

std::string parse_mnemonic(std::string_view phrase) {
    std::vector<std::string> words = split_words(phrase, false);
    const std::size_t count = words.size();
    if (count != 12 && count != 15 && count != 18 && count != 21 && count != 24) {
        for (auto& w : words) wipe(w);
        throw PhraseError("mnemonic has an invalid word count: " + std::to_string(count) +
                              ". Word count must be 12, 15, 18, 21, or 24",
                          core::refusal("INVALID_RECOVERY_PHRASE_MNEMONIC_INVALID_2", {std::to_string(count)}));
    }
    std::vector<int> indices;
    for (std::size_t k = 0; k < count; ++k) {
        int index = word_index(words[k]);
        if (index < 0) {
            for (auto& w : words) wipe(w);
            throw PhraseError("mnemonic contains an unknown word (word " + std::to_string(k) + ")",
                              core::refusal("INVALID_RECOVERY_PHRASE_MNEMONIC_CONTAINS", {std::to_string(k)}));
        }
        indices.push_back(index);
    }
    // 11 bits per word: entropy first, then count/3 checksum bits.
    const std::size_t total = count * 11, checksum_bits = count / 3, entropy_bytes = (total - checksum_bits) / 8;
    // Starts at zero because the loop only ORs bits in. 12 words give 132 bits, 4 of them
    // checksum, which leaves 16 bytes.
    core::Bytes entropy(entropy_bytes, 0);
    unsigned checksum = 0;
    for (std::size_t k = 0; k < total; ++k) {
        const unsigned b = (static_cast<unsigned>(indices[k / 11]) >> (10 - k % 11)) & 1u;
        if (k < entropy_bytes * 8)
            entropy[k / 8] = static_cast<std::uint8_t>(entropy[k / 8] | (b << (7 - k % 8)));
        else
            checksum = (checksum << 1) | b;
    }
    core::Bytes hash = core::sha256(as_view(entropy));
    // checksum_bits is 4 to 8, so the first hash byte is enough: for 12 words, a first byte of
    // 0xB7 gives 0xB.
    const unsigned expected = hash[0] >> (8 - checksum_bits);
    sodium_memzero(entropy.data(), entropy.size());
    sodium_memzero(hash.data(), hash.size());
    std::fill(indices.begin(), indices.end(), 0);
    if (expected != checksum) {
        for (auto& w : words) wipe(w);
        throw PhraseError("the mnemonic has an invalid checksum",
                          core::refusal("INVALID_RECOVERY_PHRASE_MNEMONIC_INVALID"));
    }
    return join(words);
}

std::string normalize_phrase(std::string_view phrase) {
    std::vector<std::string> words = split_words(phrase, true);
    std::string joined = join(words);
    std::string result = core::unicode::to_lower(joined);
    wipe(joined);
    return result;
}

Key32 recovery_phrase_key(std::string_view phrase) {
    std::string words = parse_mnemonic(phrase);
    // The words come back single-spaced, so the spacing typed does not change the key.
    auto seed = pbkdf2_sha512_64(words, kSeedSalt, kSeedRounds);
    wipe(words);
    try {
        Key32 key = argon2id_key(as_view(seed), labels::kPhraseSalt);
        sodium_memzero(seed.data(), seed.size());
        return key;
    } catch (...) {
        // The seed is enough to derive the key, so it is wiped on failure too.
        sodium_memzero(seed.data(), seed.size());
        throw;
    }
}

}  // namespace talvenora::crypto
