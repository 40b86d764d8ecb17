// The writer against the tree writer it stands in for: every value must come
// out byte for byte as nlohmann's own dump (compact, UTF-8 kept, bad UTF-8
// replaced) writes it.
#include "core/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "core/command.hpp"
#include "core/json.hpp"
#include "core/json_fields.hpp"
#include "core/json_list.hpp"

namespace talvenora::core {
namespace {

std::string reference(const Json& v) {
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST(JsonWriter, StringsMatchTheTreeWriter) {
    const std::string cases[] = {
        "",
        "plain ascii",
        "quote \" backslash \\ slash /",
        std::string("nul \0 inside", 12),
        "\b\f\n\r\t \x01\x1f \x7f",
        "Jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",  // 2, 3 and 4 byte sequences
        "lone continuation \x80 end",
        "overlong \xc0\x80 and \xe0\x80\x80",
        "surrogate \xed\xa0\x80 beyond \xf4\x90\x80\x80",
        "cut short \xe2\x82",
        "\xc3",
        "mixed \xff\n\"",
    };
    for (const auto& s : cases) {
        std::string written;
        append_json_string(written, s);
        EXPECT_EQ(written, reference(Json(s))) << "for " << reference(Json(s));
        EXPECT_EQ(dump_compact(Json(s)), reference(Json(s)));
    }
}

TEST(JsonWriter, NumbersMatchTheTreeWriter) {
    const double floats[] = {0.0,
                             -0.0,
                             1.0,
                             -1.5,
                             0.1,
                             1e20,
                             1e21,
                             1e-7,
                             123456789012345678.0,
                             5e-324,
                             std::numeric_limits<double>::max(),
                             std::nan(""),
                             std::numeric_limits<double>::infinity()};
    for (double d : floats) {
        JsonWriter w;
        w.number(d);
        EXPECT_EQ(w.text(), reference(Json(d))) << d;
    }
    const std::int64_t ints[] = {0, -1, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max()};
    for (auto i : ints) {
        JsonWriter w;
        w.integer(i);
        EXPECT_EQ(w.text(), reference(Json(i)));
    }
    JsonWriter u;
    u.unsigned_integer(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(u.text(), reference(Json(std::numeric_limits<std::uint64_t>::max())));
}

TEST(JsonWriter, RecordsWrittenFieldByFieldMatchTheirTree) {
    Json tree = parse_strict(
        R"({"id":"p1","n":null,"list":[1,2.5,[],{}],"nested":{"a":true,"b":false,"c":"x\ny"},"empty":""})");
    JsonWriter w;
    w.begin_array();
    for (int i = 0; i < 2; ++i) {
        w.begin_object();
        w.key("id").string(std::string("p1"));
        w.key("n").string(std::optional<std::string>());
        w.key("list").begin_array().integer(1).number(2.5).begin_array().end_array().value(Json::object()).end_array();
        w.key("nested").value(tree["nested"]);
        w.key("empty").string("");
        w.end_object();
    }
    w.end_array();
    EXPECT_EQ(w.text(), reference(Json::array({tree, tree})));
    EXPECT_EQ(dump_compact(tree), reference(tree));
}

struct Row {
    std::string name;
    std::optional<std::int64_t> count;
};
Json to_json(const Row& r) {
    return Json{{"name", r.name}, {"count", r.count ? Json(*r.count) : Json()}};
}

struct SelfWritten {
    std::string name;
};
Json to_json(const SelfWritten& r) {
    return Json{{"name", r.name}};
}
void write_json(JsonWriter& w, const SelfWritten& r) {
    w.begin_object().key("name").string(r.name).end_object();
}

TEST(JsonWriter, ByteArraysMatchTheTreeWriter) {
    std::string every;
    for (int v = 0; v < 256; ++v) every.push_back(static_cast<char>(v));
    for (const std::string& bytes : {std::string(), std::string(1, '\0'), std::string(1, '\xff'), every}) {
        Json tree = Json::array();
        for (unsigned char c : bytes) tree.push_back(static_cast<unsigned>(c));
        JsonWriter w;
        w.begin_object().key("before").integer(1).key("data");
        write_bytes(w, bytes);
        w.key("after").boolean(true).end_object();
        EXPECT_EQ(w.text(), reference(Json{{"before", 1}, {"data", tree}, {"after", true}}));
    }
}

TEST(JsonWriter, ListTextIsTheListTreeAsText) {
    std::vector<Row> rows{{"a", 1}, {"b\"", std::nullopt}};
    EXPECT_EQ(list_text(rows).text, dump_compact(list_json(rows)));
    std::vector<SelfWritten> self{{"x"}, {"\xe2\x82\xac"}};
    EXPECT_EQ(list_text(self).text, dump_compact(list_json(self)));
    EXPECT_EQ(list_text(std::vector<Row>{}).text, "[]");
}

TEST(Reply, TextAndTreeAnswersReadTheSame) {
    Reply tree(Json{{"a", 1}});
    Reply text(JsonText{R"({"a":1})"});
    EXPECT_FALSE(tree.is_text());
    EXPECT_TRUE(text.is_text());
    EXPECT_EQ(Json(text), Json(tree));

    Answer from_text = Answer::of(text);
    Answer from_tree = Answer::of(tree);
    EXPECT_TRUE(from_text.text.has_value());
    EXPECT_EQ(answer_body(from_text), R"({"ok":{"a":1}})");
    EXPECT_EQ(answer_body(from_text), answer_body(from_tree));
    EXPECT_EQ(from_text.with_value().value, from_tree.value);
    EXPECT_EQ(answer_body(Answer::refused(CommandError(std::string(kUncodedRefusal), "No \"such\" thing"))),
              R"({"error":"No \"such\" thing","code":"REFUSED"})");
    EXPECT_EQ(answer_body(Answer::refused(CommandError("SOME_CODE", "Words.", {"a", "b"}))),
              R"({"error":"Words.","code":"SOME_CODE","params":["a","b"]})");
}

// ---- byte arrays read as bytes -----------------------------------------------

std::string byte_array_text(std::size_t n, const char* last = nullptr) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) text += ',';
        text += std::to_string(i % 256);
    }
    if (last) text += std::string(n ? "," : "") + last;
    return text + "]";
}

TEST(ByteRuns, ALongByteArrayIsReadAsBytesAndWrittenBackAsTheArray) {
    std::string array = byte_array_text(kByteRunMin);
    std::string text = R"({"input":{"name":"f","file_data":)" + array + "}}";
    Json v = parse_strict(text);
    const Json& data = v["input"]["file_data"];
    ASSERT_TRUE(data.is_binary());
    std::string bytes = decode_bytes(data);
    ASSERT_EQ(bytes.size(), kByteRunMin);
    EXPECT_EQ(static_cast<unsigned char>(bytes[255]), 255);
    EXPECT_EQ(static_cast<unsigned char>(bytes[256]), 0);
    EXPECT_EQ(dump_compact(v), text);
    EXPECT_EQ(describe_value(data), "sequence");
    auto as_ints = decode_value<std::vector<std::int64_t>>(data);
    EXPECT_EQ(as_ints.size(), kByteRunMin);
    EXPECT_EQ(as_ints[300], 300 % 256);
}

TEST(ByteRuns, AnythingButBytesKeepsTheArrayAsElements) {
    const char* breakers[] = {"256", "-1", "1.0", "\"x\"", "null", "[1]", "{}"};
    for (const char* last : breakers) {
        std::string text = byte_array_text(kByteRunMin, last);
        Json v = parse_strict(text);
        ASSERT_TRUE(v.is_array()) << last;
        EXPECT_EQ(v.size(), kByteRunMin + 1);
        EXPECT_EQ(v[kByteRunMin - 1], (kByteRunMin - 1) % 256);
        EXPECT_EQ(dump_compact(v), text) << last;
    }
    // A short array stays an array, and its bytes read the same.
    Json small = parse_strict("[0,1,255]");
    ASSERT_TRUE(small.is_array());
    EXPECT_EQ(decode_bytes(small), std::string("\x00\x01\xff", 3));
    // A duplicate key after a byte run is still found.
    EXPECT_THROW(parse_strict(R"({"a":)" + byte_array_text(kByteRunMin) + R"(,"a":1})"), JsonError);
}

TEST(ByteRuns, DecodeBytesRefusesWhatIsNotAByte) {
    struct Case {
        const char* text;
        const char* reason;
    } cases[] = {
        {R"("abc")", R"(invalid type: string "abc", expected a sequence)"},
        {"[1,256]", "invalid value: integer `256`, expected u8"},
        {"[1,-1]", "invalid value: integer `-1`, expected u8"},
        {"[1,2.0]", "invalid type: floating point `2.0`, expected u8"},
        {R"([1,"2"])", R"(invalid type: string "2", expected u8)"},
    };
    for (const auto& c : cases) {
        try {
            decode_bytes(parse_strict(c.text));
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const DecodeError& e) {
            EXPECT_EQ(std::string(e.what()), c.reason);
        }
    }
}

}  // namespace
}  // namespace talvenora::core

namespace talvenora::core {

// A record listed once through core::fields_tree and core::write_fields: the
// text is dump_compact of the tree for every kind of field, and a float that
// is not finite is null in both.
namespace {

struct Sample {
    std::string text;
    std::optional<std::string> absent, present;
    std::string_view view;
    std::optional<std::string_view> view_absent;
    double whole, fraction, huge, tiny, negative_zero, nan, inf;
    std::optional<double> maybe_nan, maybe_absent;
    std::int32_t small;
    std::optional<std::int32_t> small_absent;
    std::int64_t big;
    std::uint64_t unsigned_big;
    bool yes;
    const char* literal;
};
template <class Out>
void sample_fields(Out& o, const Sample& s) {
    o("text", s.text)("absent", s.absent)("present", s.present)("view", s.view)("view_absent", s.view_absent);
    o("whole", s.whole)("fraction", s.fraction)("huge", s.huge)("tiny", s.tiny)("negative_zero", s.negative_zero);
    o("nan", s.nan)("inf", s.inf)("maybe_nan", s.maybe_nan)("maybe_absent", s.maybe_absent)("small", s.small);
    o("small_absent", s.small_absent)("big", s.big)("unsigned_big", s.unsigned_big)("yes", s.yes);
    o("literal", s.literal)("tree", Json{{"k", 1}});
}

TEST(JsonFields, TextIsTheTreesTextForEveryKindOfField) {
    const std::string bad_utf8 = "a\xC3(\x80";
    const Sample s{"quote \" back \\ tab \t ctl \x01 é 😀",
                   std::nullopt,
                   bad_utf8,
                   "view",
                   std::nullopt,
                   3.0,
                   0.1,
                   1e21,
                   1e-7,
                   -0.0,
                   std::nan(""),
                   -INFINITY,
                   std::nan(""),
                   std::nullopt,
                   -7,
                   std::nullopt,
                   -9223372036854775807LL,
                   18446744073709551615ULL,
                   true,
                   "lit"};
    const Json tree = core::fields_tree([&](auto& o) { sample_fields(o, s); });
    core::JsonWriter w;
    core::write_fields(w, [&](auto& o) { sample_fields(o, s); });
    EXPECT_EQ(w.text(), core::dump_compact(tree));
    EXPECT_TRUE(tree["nan"].is_null());
    EXPECT_TRUE(tree["maybe_nan"].is_null());
    EXPECT_TRUE(tree["small"].is_number_integer());
    EXPECT_TRUE(tree["unsigned_big"].is_number_unsigned());
    EXPECT_NE(w.text().find(R"("whole":3.0,"fraction":0.1,"huge":1e+21,"tiny":1e-07,"negative_zero":-0.0,)"
                            R"("nan":null,"inf":null,"maybe_nan":null,"maybe_absent":null,"small":-7,)"),
              std::string::npos)
        << w.text();
    std::vector<std::string> keys;
    for (const auto& item : tree.items()) keys.push_back(item.key());
    EXPECT_EQ(keys.front(), "text");
    EXPECT_EQ(keys.back(), "tree");
    EXPECT_EQ(keys.size(), 21u);
}

}  // namespace
}  // namespace talvenora::core
