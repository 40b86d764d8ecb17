// The word a host sends a computer it restored: only a fresh notice for this
// computer and practice, proven by one of this computer's channel keys,
// moves its next try forward.
#include "lan/net/restoration_notice.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/cipher.hpp"

namespace talvenora::lan {
namespace {

TEST(RestorationNotice, OnlyAFreshNoticeForThisComputerProvenByAHeldKeyCounts) {
    const crypto::Key32 current = crypto::random_key_32();
    const crypto::Key32 previous = crypto::random_key_32();
    const crypto::Key32 stranger = crypto::random_key_32();
    const std::int64_t now = 1'800'000'000;
    const std::string host_keys = format_restoration_notice("org1", "dev-b", now, {current, previous});
    struct Case {
        const char* what;
        std::string text;
        std::vector<crypto::Key32> held;
        bool proven;
    };
    const std::vector<Case> cases = {
        {"under the current key", host_keys, {current}, true},
        {"held only under the previous key (the key was replaced)", host_keys, {previous}, true},
        {"four minutes old", format_restoration_notice("org1", "dev-b", now - 240, {current}), {current}, true},
        {"six minutes old", format_restoration_notice("org1", "dev-b", now - 360, {current}), {current}, false},
        {"another practice's key", format_restoration_notice("org1", "dev-b", now, {stranger}), {current}, false},
        {"for another computer", format_restoration_notice("org1", "dev-c", now, {current}), {current}, false},
        {"for another practice", format_restoration_notice("org2", "dev-b", now, {current}), {current}, false},
        {"no key held here", host_keys, {}, false},
        {"no proof", format_restoration_notice("org1", "dev-b", now, {}), {current}, false},
        {"a time that is no number", "TALVENORA-RESTORED|1|org1|dev-b|soon|x", {current}, false},
        {"a field too many", host_keys + "|extra", {current}, false},
        {"another version",
         "TALVENORA-RESTORED|2" + host_keys.substr(std::string("TALVENORA-RESTORED|1").size()),
         {current},
         false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(proven_restoration_notice(c.text, "dev-b", "org1", now, c.held).has_value(), c.proven) << c.what;
    // A proven notice gives its own time, which tells it from a repeat.
    EXPECT_EQ(proven_restoration_notice(cases[2].text, "dev-b", "org1", now, {current}), now - 240);
}

}  // namespace
}  // namespace talvenora::lan
