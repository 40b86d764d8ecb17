// The casefold() SQL function every connection carries, as searches use it.
#include "db/case_fold.hpp"

#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "temp_folder.hpp"

using namespace talvenora;
using db::testing::TempFolder;

TEST(CaseFold, SqlFunctionFoldsEveryKindOfText) {
    TempFolder dir;
    db::ConnectOptions o;
    o.path = dir / "fold.db";
    o.key = db::SecretBytes(core::Bytes(32, 7));
    auto conn = db::Connection::open(o);

    struct Case {
        const char* input;
        const char* folded;
    };
    const Case cases[] = {
        {"ana@example.com", "ana@example.com"},  // nothing to fold
        {"RUIZ Lopez", "ruiz lopez"},            // ASCII capitals
        {"ÉLODIE Muñoz", "élodie muñoz"},        // capitals beyond ASCII
        {"Straße ÅNGSTRÖM", "straße ångström"},  // one letter for one letter
        // Capitals whose full folding is longer fold to one letter, or stay.
        {"GROẞE ᾈ İ", "große ᾀ İ"},
        {"", ""},
        {"50% a_b \\ Z", "50% a_b \\ z"},
    };
    auto fold = conn.prepare("SELECT casefold(?), typeof(casefold(?))");
    for (const auto& c : cases) {
        fold.reset();
        fold.bind(1, std::string(c.input)).bind(2, std::string(c.input));
        ASSERT_TRUE(fold.step());
        EXPECT_EQ(fold.text(0), c.folded) << c.input;
        EXPECT_EQ(fold.text(1), "text") << c.input;
        // The same as the folding the search applies to the query itself.
        EXPECT_EQ(db::fold_case(c.input), c.folded) << c.input;
    }

    // A number is read as its text; NULL stays NULL; bytes that are not
    // UTF-8 are kept as they were, around the letters folded.
    // A broken sequence ends where a byte could not continue it: a cut-off
    // character or an encoded surrogate does not swallow the letter after it.
    auto other = conn.prepare(
        "SELECT casefold(1234), typeof(casefold(1234)), casefold(NULL) IS NULL, hex(casefold(X'41FF42')), "
        "hex(casefold(X'E28041')), hex(casefold(X'EDA08041'))");
    ASSERT_TRUE(other.step());
    EXPECT_EQ(other.text(0), "1234");
    EXPECT_EQ(other.text(1), "text");
    EXPECT_EQ(other.int64(2), 1);
    EXPECT_EQ(other.text(3), "61FF62");
    EXPECT_EQ(other.text(4), "E28061");
    EXPECT_EQ(other.text(5), "EDA08061");
}

TEST(CaseFold, SearchFoldingDropsCaseAndAccentsAlike) {
    TempFolder dir;
    db::ConnectOptions o;
    o.path = dir / "fold.db";
    o.key = db::SecretBytes(core::Bytes(32, 7));
    auto conn = db::Connection::open(o);

    struct Case {
        const char* input;
        const char* folded;
    };
    const Case cases[] = {
        {"GONZÁLEZ González gonzalez", "gonzalez gonzalez gonzalez"},
        {"Ñoño Güemes", "nono guemes"},
        {"ÉLODIE Ångström", "elodie angstrom"},
        {"Cafe\xCC\x81", "cafe"},      // already decomposed: the mark alone is dropped
        {"Straße", "straße"},          // a letter without a decomposition keeps itself
        {"Ǖ ᾌ", "u α"},                // marks stacked two and three deep all go
        {"한", "\u1112\u1161\u11AB"},  // a Hangul syllable becomes its letters
        {"50% a_b \\ Z", "50% a_b \\ z"},
        {"", ""},
    };
    auto fold = conn.prepare("SELECT searchfold(?)");
    for (const auto& c : cases) {
        fold.reset();
        fold.bind(1, std::string(c.input));
        ASSERT_TRUE(fold.step());
        EXPECT_EQ(fold.text(0), c.folded) << c.input;
        EXPECT_EQ(db::fold_for_search(c.input), c.folded) << c.input;
    }
    auto other = conn.prepare(
        "SELECT searchfold(NULL) IS NULL, hex(searchfold(X'C1FF42')), digitsof('+52 (55) 6953-5953'), "
        "digitsof('no digits'), digitsof(NULL) IS NULL");
    ASSERT_TRUE(other.step());
    EXPECT_EQ(other.int64(0), 1);
    EXPECT_EQ(other.text(1), "C1FF62");  // bytes that are not UTF-8 kept, the letter after them folded
    EXPECT_EQ(other.text(2), "525569535953");
    EXPECT_EQ(other.text(3), "");
    EXPECT_EQ(other.int64(4), 1);
}
