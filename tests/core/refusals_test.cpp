#include "core/refusals.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/error.hpp"

using namespace talvenora::core;

namespace {

// Every entry is raised by its code: its English with the parameters in
// place, carrying the code and the parameters as given.
TEST(Refusals, EveryCatalogueEntryIsRaisedByItsCode) {
    std::set<std::string_view> codes;
    for (const auto& e : refusal_catalogue()) {
        EXPECT_TRUE(codes.insert(e.code).second) << "code used twice: " << e.code;
        ASSERT_EQ(find_refusal(e.code), &e) << e.code;
        std::string expected(e.english);
        std::vector<std::string> params;
        if (e.match == RefusalMatch::Prefix) {
            expected += "DETAIL-42";
            params.push_back("DETAIL-42");
        }
        // Only patterns hold placeholders: a brace in a whole text or a prefix is text.
        for (std::size_t at = e.match == RefusalMatch::Pattern ? expected.find('{') : std::string::npos;
             at != std::string::npos; at = expected.find('{', at)) {
            std::size_t end = expected.find('}', at);
            std::string part = "part" + std::to_string(params.size());
            expected.replace(at, end - at + 1, part);
            params.push_back(part);
            at += part.size();
        }
        CommandError got = refusal_of_code(e.code, params);
        EXPECT_EQ(got.what(), expected) << e.code;
        EXPECT_EQ(got.code(), e.code);
        EXPECT_EQ(got.params(), params) << e.code;
    }
}

TEST(Refusals, ParametersAreCopiedAsGivenWhateverTheyHold) {
    // A parameter that looks like a placeholder, or is very long, is text.
    const std::string long_text(1 << 20, 'x');
    CommandError a = refusal("UNKNOWN_CALENDAR_PROVIDER", {"{1}"});
    EXPECT_STREQ(a.what(), "Unknown calendar provider: {1}");
    CommandError b = refusal("DISCOUNT_CANNOT_EXCEED_SUBTOTAL", {long_text, "{2}"});
    EXPECT_EQ(std::string(b.what()), "Discount (" + long_text + ") cannot exceed subtotal ({2}).");
    CommandError c = refusal("NETWORK_ERROR", {long_text});
    EXPECT_EQ(std::string(c.what()), "Network error: " + long_text);
}

TEST(Refusals, AMisusedCodeIsAFaultOfTheCaller) {
    EXPECT_THROW(refusal_of_code("NO_SUCH_CODE_ANYWHERE"), std::logic_error);
    EXPECT_THROW(refusal("ROLE_NOT_FOUND", {"extra"}), std::logic_error);
    EXPECT_THROW(refusal("DISCOUNT_CANNOT_EXCEED_SUBTOTAL", {"1"}), std::logic_error);
    EXPECT_THROW(refusal("DISCOUNT_CANNOT_EXCEED_SUBTOTAL", {"1", "2", "3"}), std::logic_error);
    EXPECT_THROW(refusal("NETWORK_ERROR"), std::logic_error);
}

TEST(Refusals, KindsAndTextsWithoutCode) {
    CommandError denied = permission_refusal("billing:view");
    EXPECT_STREQ(denied.what(), "PERMISSION_DENIED: billing:view");
    EXPECT_EQ(denied.code(), "PERMISSION_DENIED");
    EXPECT_EQ(denied.params(), std::vector<std::string>{"billing:view"});
}

}  // namespace
