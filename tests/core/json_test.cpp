#include <gtest/gtest.h>

#include "core/json.hpp"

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
