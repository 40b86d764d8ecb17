// The recovery phrase: the embedded word list, the mnemonic reader's refusals
// in order, and what white space and case do to the master key.
#include "crypto/phrase.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "core/text.hpp"

namespace talvenora::crypto {
namespace {

constexpr const char* kPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";

TEST(WordList, IsTheVendoredDebianListByteForByte) {
    EXPECT_EQ(core::sha256_hex(bip39_english_text()),
              "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
    const auto& words = bip39_english_words();
    ASSERT_EQ(words.size(), 2048u);
    EXPECT_EQ(words.front(), "abandon");
    EXPECT_EQ(words.back(), "zoo");
}

TEST(Mnemonic, EncodesEntropyAsBip39Prescribes) {
    struct Case {
        std::uint8_t fill;
        const char* words;
    } cases[] = {
        {0x00, "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about"},
        {0x7f, kPhrase},
        {0x80, "letter advice cage absurd amount doctor acoustic avoid letter advice cage above"},
        {0xff, "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong"},
    };
    for (const Case& c : cases) {
        core::Bytes entropy(16, c.fill);
        EXPECT_EQ(mnemonic_from_entropy(entropy.data(), entropy.size()), c.words);
        EXPECT_EQ(parse_mnemonic(c.words), c.words);
    }
    // A 24-word phrase reads too.
    core::Bytes e32(32, 0);
    std::string long_phrase = mnemonic_from_entropy(e32.data(), e32.size());
    EXPECT_EQ(parse_mnemonic(long_phrase), long_phrase);
}

TEST(Mnemonic, GeneratedPhrasesAreTwelveValidWordsAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        std::string p = generate_recovery_phrase();
        EXPECT_EQ(std::count(p.begin(), p.end(), ' '), 11) << p;
        EXPECT_EQ(parse_mnemonic(p), p);
        seen.insert(p);
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(Mnemonic, RefusalsInCheckOrder) {
    const std::string eleven = "legal winner thank year wave sausage worth useful legal winner thank";
    struct Case {
        std::string phrase;
        std::string text;
    } cases[] = {
        {eleven, "mnemonic has an invalid word count: 11. Word count must be 12, 15, 18, 21, or 24"},
        {"", "mnemonic has an invalid word count: 0. Word count must be 12, 15, 18, 21, or 24"},
        // Thirteen words, one unknown: the count is checked first.
        {std::string(kPhrase) + " qwerty",
         "mnemonic has an invalid word count: 13. Word count must be 12, 15, 18, 21, or 24"},
        {"legal winner thank year wave sausage worth useful legal winner thank qwerty",
         "mnemonic contains an unknown word (word 11)"},
        {"LEGAL winner thank year wave sausage worth useful legal winner thank yellow",
         "mnemonic contains an unknown word (word 0)"},
        // Last word changed to another valid word: the checksum no longer matches.
        {"legal winner thank year wave sausage worth useful legal winner thank zoo",
         "the mnemonic has an invalid checksum"},
    };
    for (const Case& c : cases) {
        try {
            parse_mnemonic(c.phrase);
            ADD_FAILURE() << c.phrase << ": accepted";
        } catch (const PhraseError& e) {
            EXPECT_EQ(std::string(e.what()), c.text) << c.phrase;
        }
        EXPECT_THROW(recovery_phrase_key(c.phrase), PhraseError) << c.phrase;
    }
}

TEST(Mnemonic, NormalizingFoldsCaseAndWhiteSpace) {
    EXPECT_EQ(
        normalize_phrase("  LEGAL\twinner\n\nthank  year wave sausage worth useful legal winner thank Yellow \r\n"),
        kPhrase);
    // Unicode white space separates words too (no-break space, ideographic space).
    EXPECT_EQ(normalize_phrase("Legal\xC2\xA0winner\xE3\x80\x80thank"), "legal winner thank");
    // Lower case by the rules of no one language: a capital sigma ending a
    // word is the final form, a lone one is not; "İ" keeps its dot.
    EXPECT_EQ(normalize_phrase("ΟΔΟΣ ΣΑ Σ ΟΣ'Α İ"), "οδος σα σ οσ'α i\xCC\x87");
}

TEST(RecoveryKey, SameWordsSameKeyWhateverTheSpacing) {
    Key32 a = recovery_phrase_key(kPhrase);
    Key32 b = recovery_phrase_key("legal  winner\nthank year\t wave sausage worth useful legal winner thank yellow ");
    EXPECT_EQ(a.bytes, b.bytes);
    Key32 other =
        recovery_phrase_key("letter advice cage absurd amount doctor acoustic avoid letter advice cage above");
    EXPECT_NE(a.bytes, other.bytes);
}

}  // namespace
}  // namespace talvenora::crypto
