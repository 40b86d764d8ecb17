#include "core/json.hpp"

#include <gtest/gtest.h>

#include "core/json_reader.hpp"

using talvenora::core::Json;
using talvenora::core::JsonError;
using talvenora::core::parse_strict;

TEST(StrictJson, KeepsKeyOrderAndNumberKinds) {
    Json v = parse_strict(R"({"b":1,"a":1.0,"c":[true,null,"x"]})");
    EXPECT_EQ(v.dump(), R"({"b":1,"a":1.0,"c":[true,null,"x"]})");
    EXPECT_TRUE(v["b"].is_number_integer());
    EXPECT_TRUE(v["a"].is_number_float());
}

TEST(StrictJson, RefusesWhatALenientReaderWouldAccept) {
    struct Case {
        const char* text;
        const char* fragment;  // part of the refusal text
    } cases[] = {
        {R"({"a":1,"a":2})", "duplicate field `a`"},
        {R"({"o":{"k":1,"k":1}})", "duplicate field `k`"},
        {R"({"a":1} x)", "parse error"},
        {R"({"a":1)", "parse error"},
        {"", "parse error"},
        {R"([1,])", "parse error"},
    };
    for (const auto& c : cases) {
        try {
            parse_strict(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const JsonError& e) {
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << c.text << " -> " << e.what();
        }
    }
}

TEST(StrictJson, DuplicateKeyReportsLineAndColumn) {
    try {
        parse_strict("{\n  \"a\": 1,\n  \"a\": 2\n}");
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_EQ(std::string(e.what()), "duplicate field `a` at line 3 column 5");
    }
}

TEST(StrictJson, DuplicateKeyIsLocatedWhereverItsTextAlsoAppears) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"name":"a","a":1,"a":2})", "duplicate field `a` at line 1 column 21"},
        {R"({"o":{"a":1},"a":2,"a":3})", "duplicate field `a` at line 1 column 22"},
        {R"({"a":1,"\u0061":2})", "duplicate field `a` at line 1 column 15"},
        {R"({"":1,"":2})", "duplicate field `` at line 1 column 8"},
    };
    for (const auto& c : cases) {
        try {
            parse_strict(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const JsonError& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.text;
        }
    }
}

// An object of tens of thousands of keys (an argument object anyone may
// send) is read in its order, and a repeated key in it is refused with the
// same words and place as in a small one, first key or last.
TEST(StrictJson, ManyKeysKeepTheirOrderAndARepeatedOneIsStillRefused) {
    auto keys = [](int count) {
        std::string t;
        for (int i = 0; i < count; ++i)
            t += (i ? "," : "") + ("\"k" + std::to_string(100000 + i) + "\":" + std::to_string(i));
        return t;
    };
    for (int count : {5, 8, 5000, 60000}) {
        const std::string many = keys(count);
        const std::string object = "{" + many + "}";
        EXPECT_EQ(talvenora::core::dump_compact(parse_strict(object)), object) << count;
        const std::string last = "\"k" + std::to_string(100000 + count - 1) + "\"";
        struct Case {
            std::string text;
            std::string repeated;  // the key refused, as written
        } cases[] = {
            {"{" + many + R"(,"k100000":0})", "\"k100000\""},
            {"{" + many + "," + last + ":0}", last},
            {R"({"o":{)" + many + R"(},"k100000":{"k100000":1,"k100000":2}})", "\"k100000\""},
        };
        for (const auto& c : cases) {
            const std::size_t column = c.text.rfind(c.repeated) + c.repeated.size();
            const std::string name = c.repeated.substr(1, c.repeated.size() - 2);
            try {
                parse_strict(c.text);
                ADD_FAILURE() << "accepted " << count << " keys and " << c.repeated;
            } catch (const JsonError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "duplicate field `" + name + "` at line 1 column " + std::to_string(column))
                    << count;
            }
        }
    }
}

TEST(StrictJson, SameKeyInSiblingObjectsIsFine) {
    Json v = parse_strict(R"([{"a":1},{"a":2}])");
    EXPECT_EQ(v[1]["a"], 2);
}

TEST(StrictJson, NestingIsBoundedWhereverItOccurs) {
    auto nested = [](std::size_t depth, const char* prefix, const char* suffix) {
        return std::string(prefix) + std::string(depth, '[') + std::string(depth, ']') + suffix;
    };
    auto repeated = [](const std::string& piece, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) out += piece;
        return out;
    };
    // The deepest nesting read: 512 levels, counting the outer object.
    EXPECT_NO_THROW(parse_strict(nested(511, R"({"id":)", "}")));
    EXPECT_NO_THROW(parse_strict(nested(512, "", "")));
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {nested(513, "", ""), "nesting deeper than 512 levels at line 1 column 513"},
        {nested(512, R"({"id":)", "}"), "nesting deeper than 512 levels at line 1 column 518"},
        {nested(100000, "{\n\"id\":", "}"), "nesting deeper than 512 levels at line 2 column 517"},
        {"[" + repeated(R"({"a":)", 600), "nesting deeper than 512 levels at line 1 column 2557"},
    };
    for (const auto& c : cases) {
        try {
            parse_strict(c.text);
            ADD_FAILURE() << "accepted " << c.text.size() << " bytes";
        } catch (const JsonError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(StrictJson, LongStringsReadTheSameWhereverTheyStand) {
    const std::string big(5000, 'Q');
    const std::string big2 = std::string(4095, 'x') + "/+=";
    const std::string texts[] = {
        "\"" + big + "\"",
        R"({"a":")" + big + R"(","b":"","c":[")" + big2 + R"(","",")" + big + R"("],"d":{"e":")" + big + "\"}}",
        R"({")" + big + R"(":")" + big + R"(" , "k" : ")" + big2 + R"(" })",
        // Not lifted: escapes, control-free non-ASCII, and a text that stays short.
        R"([")" + big + R"(\n",")" + big + "\xc3\xa9" + R"(","short"])",
    };
    for (const auto& text : texts) {
        Json read = parse_strict(text);
        EXPECT_EQ(read, Json::parse(text)) << text.substr(0, 40);
        EXPECT_EQ(read.dump(), Json::parse(text).dump());
    }
    // A refusal after a long string names its place in the text as sent.
    try {
        parse_strict(R"({"a":")" + big + R"(","a":1})");
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_EQ(std::string(e.what()), "duplicate field `a` at line 1 column 5011");
    }
    try {
        parse_strict(R"({"a":")" + big + R"(",})");
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_NE(std::string(e.what()).find("column 5009"), std::string::npos) << e.what();
    }
}
// The fast reader gives exactly the worded reader's value (kinds of numbers
// and byte runs included), and gives up on every text the worded reader
// refuses, so that parse_strict's refusals keep their words.
TEST(StrictJson, TheFastReaderReadsAsTheWordedOne) {
    using talvenora::core::parse_fast;
    using talvenora::core::parse_worded;
    std::string bytes = "[";
    for (int i = 0; i < 5000; ++i) bytes += std::to_string(i % 256) + (i < 4999 ? "," : "]");
    const std::string accepted[] = {
        R"({"b":1,"a":1.0,"c":[true,null,"x"],"d":{}})",
        "-0",
        "0",
        "-0.0",
        "1e2",
        "1E-2",
        "-1",
        "9223372036854775807",
        "9223372036854775808",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "0.1",
        "2.2250738585072014e-308",
        "1.7976931348623157e308",
        "123456789012345678901234567890.5",
        "4.9e-324",
        "  [1, 2]  \n",
        R"("caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t")",
        "\"café 😀\"",
        R"({"":1,"a":{"":2}})",
        bytes,
        "[" + bytes + "," + bytes + ",-1]",
        "{\"file\":" + bytes + "}",
    };
    for (const auto& text : accepted) {
        auto fast = parse_fast(text);
        ASSERT_TRUE(fast.has_value()) << text.substr(0, 80);
        const Json worded = parse_worded(text);
        EXPECT_EQ(*fast, worded) << text.substr(0, 80);
        EXPECT_EQ(fast->type(), worded.type()) << text.substr(0, 80);
        EXPECT_EQ(talvenora::core::dump_compact(*fast), talvenora::core::dump_compact(worded)) << text.substr(0, 80);
    }
    EXPECT_TRUE(parse_fast("-0")->is_number_integer());
    EXPECT_TRUE(parse_fast("0")->is_number_unsigned());
    EXPECT_TRUE(parse_fast(bytes)->is_binary());

    const std::string refused[] = {
        R"({"a":1,"a":2})",
        R"({"a":1} x)",
        R"({"a":1)",
        "",
        "[1,]",
        "01",
        "1.",
        "-",
        "1e400",
        "-1e400",
        "[1] // note",
        "/* c */ 1",
        "\"\\ud800\"",
        "\"\\udc00 x\"",
        "\"\x80\"",
        "\"a\x01\"",
        "nul",
        "[1 2]",
        "{\"a\" 1}",
        "\xEF\xBB\xBF[1]",
        std::string(600, '[') + std::string(600, ']'),
        "'a'",
        "[NaN]",
    };
    for (const auto& text : refused) {
        EXPECT_FALSE(parse_fast(text).has_value()) << text.substr(0, 80);
    }
}

TEST(StrictJson, RefusalsKeepTheirWordsBehindTheFastReader) {
    for (const std::string text : {R"({"a":1,"a":2})", R"({"a":1} x)", "[1,]", "1e400", "\"\\ud800\""}) {
        std::string worded, strict;
        try {
            talvenora::core::parse_worded(text);
        } catch (const JsonError& e) {
            worded = e.what();
        }
        try {
            parse_strict(text);
        } catch (const JsonError& e) {
            strict = e.what();
        }
        EXPECT_FALSE(strict.empty()) << text;
        EXPECT_EQ(strict, worded) << text;
    }
    // What the worded reader accepts and the fast one leaves to it is still read.
    EXPECT_EQ(parse_strict("\xEF\xBB\xBF[1]"), Json::array({1}));
    EXPECT_EQ(parse_strict("4.9e-325"), talvenora::core::parse_worded("4.9e-325"));
}

TEST(JsonTreeBudget, RefusesADocumentWhoseTreeWouldOutgrowItsBudget) {
    using talvenora::core::parse_strict;
    std::string empties = "[";
    for (int i = 0; i < 10000; ++i) empties += "{},";
    empties += "{}]";
    std::string bytes = "[";
    for (int i = 0; i < 20000; ++i) bytes += "7,";
    bytes += "7]";
    const std::string almost_bytes = bytes.substr(0, bytes.size() - 2) + "256]";
    const std::string text = R"({"name":")" + std::string(100000, 'n') + R"("})";
    struct Case {
        const char* what;
        std::string json;
        std::size_t budget;
        bool refused;
    } cases[] = {
        {"ten thousand objects within a roomy budget", empties, 10u << 20, false},
        {"ten thousand objects past a small one", empties, 256u << 10, true},
        {"a byte run costs about its own size", bytes, 64u << 10, false},
        {"the same numbers as elements cost their nodes", almost_bytes, 64u << 10, true},
        {"a long text costs its length", text, 128u << 10, false},
        {"and no less", text, 64u << 10, true},
        {"a malformed text keeps its own refusal", "[1,", 1u << 20, false},
    };
    for (const auto& c : cases) {
        std::string refusal;
        try {
            parse_strict(c.json, c.budget);
        } catch (const talvenora::core::JsonError& e) {
            refusal = e.what();
        }
        const bool over = refusal == "it holds more values than the reader may hold for a text of this size";
        EXPECT_EQ(over, c.refused) << c.what << ": " << refusal;
    }
    // The same reading without a budget takes them all.
    EXPECT_EQ(parse_strict(empties).size(), 10001u);
    EXPECT_EQ(parse_strict(almost_bytes).size(), 20001u);
}
