// The host keeps the catch-up page it built for a follower, so that the same
// request again (the follower dialled again before the page reached it) is
// answered without building the page a second time, and never with a page
// that would hide what was written since.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lan/net/server_frames.hpp"
#include "lan/net/server_state.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::testing {
namespace {

namespace wire = lan::wire;

// A cursor is the pair of version and change id, so two requests match only when both do; a case
// passes its own id to differ in that half alone.
wire::SyncRequestPayload request_since(std::int64_t version, std::string change_id = "c-10") {
    wire::SyncRequestPayload r;
    r.since_version = version;
    r.since_change_id = std::move(change_id);
    return r;
}

// The version passed in only tells pages apart; has_more decides whether later writes make the
// kept page unusable.
std::shared_ptr<const wire::SyncResponsePayload> page_up_to(std::int64_t version, bool has_more) {
    auto page = std::make_shared<wire::SyncResponsePayload>();
    page->current_version = version;
    page->has_more = has_more;
    return page;
}

TEST(BuiltCatchUpPages, TheSameRequestGetsThePageBuiltForItAndNoOtherDoes) {
    struct Case {
        const char* what;
        bool has_more;
        std::string device;
        wire::SyncRequestPayload request;
        std::int64_t position_now;
        bool reused;
    };
    // Each page is kept at position 500. With has_more set, the follower will ask again for the
    // rest, so a write that moves the log to 640 hides nothing. A last page tells it there is
    // nothing further, so one write, 501 against 500, already rules it out.
    const Case cases[] = {
        {"a full page asked again", true, "dev-b", request_since(10), 500, true},
        {"a full page asked again after more writes", true, "dev-b", request_since(10), 640, true},
        {"a last page asked again with nothing written since", false, "dev-b", request_since(10), 500, true},
        {"a last page asked again after a write", false, "dev-b", request_since(10), 501, false},
        {"another cursor", true, "dev-b", request_since(11), 500, false},
        {"the same version from another change", true, "dev-b", request_since(10, "c-11"), 500, false},
        {"another follower with the same cursor", true, "dev-c", request_since(10), 500, false},
    };
    for (const Case& c : cases) {
        // A new state for each case, so no page kept by an earlier row can answer a later one.
        auto state = lan::make_server_state(nullptr);
        const auto page = page_up_to(90, c.has_more);
        lan::keep_built_page(*state, "dev-b", request_since(10), page, 500);
        const auto got = lan::built_page_for(*state, c.device, c.request, c.position_now);
        // Shared pointers compare by address, so a match means the very page that was kept, not an
        // equal one built again.
        EXPECT_EQ(got, c.reused ? page : nullptr) << c.what;
    }
}

TEST(BuiltCatchUpPages, OnePageIsKeptPerFollowerAndTheOldestGoesPastTheBound) {
    auto state = lan::make_server_state(nullptr);
    const auto first = page_up_to(1, true);
    lan::keep_built_page(*state, "dev-b", request_since(1), first, 10);
    const auto second = page_up_to(2, true);
    lan::keep_built_page(*state, "dev-b", request_since(2), second, 10);
    // Keeping a second page for the same device replaces the first, even though their cursors
    // differ.
    EXPECT_EQ(lan::built_page_for(*state, "dev-b", request_since(1), 10), nullptr) << "the older page of dev-b";
    EXPECT_EQ(lan::built_page_for(*state, "dev-b", request_since(2), 10), second);

    // These names end in digits and never collide with dev-b, so with its page there is one more
    // than the bound.
    for (std::size_t i = 0; i < lan::kBuiltPagesKept; ++i)
        lan::keep_built_page(*state, "dev-" + std::to_string(i), request_since(2), page_up_to(3, true), 10);
    EXPECT_EQ(state->read()->built_pages.size(), lan::kBuiltPagesKept);
    EXPECT_EQ(lan::built_page_for(*state, "dev-b", request_since(2), 10), nullptr) << "the oldest device's page";
    // dev-0 is the next oldest, so finding its page shows that only one was dropped.
    EXPECT_NE(lan::built_page_for(*state, "dev-0", request_since(2), 10), nullptr);
}

}  // namespace
}  // namespace talvenora::testing
