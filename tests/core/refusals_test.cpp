#include "core/refusals.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"

using namespace talvenora::core;

namespace {

TEST(Refusals, TextsAreGivenTheirCodeAndParts) {
    struct Case {
        const char* text;
        const char* code;
        std::vector<std::string> params;
    } cases[] = {
        {"Something went wrong; the details are in the application log.", "INTERNAL", {}},
        {"PERMISSION_DENIED: billing:view", "PERMISSION_DENIED", {"billing:view"}},
        // Not the permission form: the leading code still names the kind.
        {"PERMISSION_DENIED: billing:view extra", "PERMISSION_DENIED", {"billing:view extra"}},
        {"Saving failed. RESTORE_PENDING: a restore waits for the restart", "RESTORE_PENDING", {}},
        {"Failed to save: UNIQUE constraint failed: users.email", "CONSTRAINT_UNIQUE", {}},
        {"Patient not found", "PATIENT_NOT_FOUND", {}},
        // The exact text wins over the prefix that also matches it.
        {"Record not found", "RECORD_NOT_FOUND", {}},
        {"Record not found: rec-9", "RECORD_NOT_FOUND_2", {"rec-9"}},
        {"Unlocked 3 database(s).", "UNLOCKED_DATABASE", {"3"}},
        // "{k:digits}" takes digits only.
        {"Unlocked some database(s).", "REFUSED", {}},
        // Every part but the last takes as little as it can.
        {"Cannot remove 2 box of Latex gloves, large. Total: 9, Reserved for upcoming appointments: 8, Available to "
         "remove: 1",
         "CANNOT_REMOVE_TOTAL_RESERVED_UPCOMING",
         {"2", "box", "Latex gloves, large", "9", "8", "1"}},
        {"DEVICE_KEY_NOT_READY: this device has no encryption key yet",
         "DEVICE_KEY_NOT_READY",
         {"this device has no encryption key yet"}},
        {"Something entirely new happened", "REFUSED", {}},
        {"", "REFUSED", {}},
    };
    for (const auto& c : cases) {
        RefusalCode got = classify_refusal(c.text);
        EXPECT_EQ(got.code, c.code) << c.text;
        EXPECT_EQ(got.params, c.params) << c.text;
    }
}

TEST(Refusals, EveryCatalogueEntryIsFoundByItsOwnText) {
    std::set<std::string_view> codes;
    for (const auto& e : refusal_catalogue()) {
        EXPECT_TRUE(codes.insert(e.code).second) << "code used twice: " << e.code;
        std::string sample(e.english);
        std::vector<std::string> params;
        if (e.match == RefusalMatch::Prefix) {
            sample += "DETAIL-42";
            params.push_back("DETAIL-42");
        }
        // Placeholders filled with distinct values.
        for (std::size_t at = sample.find('{'); at != std::string::npos; at = sample.find('{', at)) {
            std::size_t end = sample.find('}', at);
            bool digits = sample.substr(at, end - at).find(":digits") != std::string::npos;
            std::string part = digits ? std::to_string(1000 + params.size()) : "part" + std::to_string(params.size());
            sample.replace(at, end - at + 1, part);
            params.push_back(part);
            at += part.size();
        }
        RefusalCode got = classify_refusal(sample);
        EXPECT_EQ(got.code, e.code) << sample;
        EXPECT_EQ(got.params, params) << sample;
    }
}

}  // namespace
