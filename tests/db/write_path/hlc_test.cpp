// The hybrid logical clock, stamp order and value fingerprints.
#include "db/hlc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

using namespace talvenora;
using core::Json;

namespace {

// Pins core::Clock at a given instant for the life of the object.
struct PinnedClock {
    explicit PinnedClock(std::int64_t millis) { set(millis); }
    // Clearing the source in the destructor also covers a test that leaves early on a failed
    // ASSERT, so a later test does not run on the pinned instant.
    ~PinnedClock() { core::Clock::set_source(nullptr); }
    void set(std::int64_t millis) {
        // The lambda holds its own copy of millis because it outlives this call. A second set()
        // installs a new lambda, which is how a test moves time forward or back.
        core::Clock::set_source([millis] { return core::TimePoint(std::chrono::milliseconds(millis)); });
    }
};

constexpr std::int64_t kT = 1'741'944'413'123;  // 2025-03-14T09:26:53.123Z

TEST(Hlc, SameMillisecondCountsAndCarries) {
    PinnedClock clock(kT);
    // The generator's state (milliseconds, counter) outlives a test, so each test sets it first.
    // Zero lies behind the pinned clock, so the first reading adopts kT and starts its counter at
    // 0.
    db::testing::hlc_set_state(0, 0);
    EXPECT_EQ(db::hlc_now(), "2025-03-14T09:26:53.123000000Z");
    EXPECT_EQ(db::hlc_now(), "2025-03-14T09:26:53.123000001Z");
    // The counter fills the last six of the nine fraction digits, so 999999 is its highest value.
    // From 999998 one reading reaches it, and the next moves .123 to .124 and restarts at 0
    // although the wall clock stands still.
    db::testing::hlc_set_state(kT, 999'998);
    EXPECT_EQ(db::hlc_now(), "2025-03-14T09:26:53.123999999Z");
    EXPECT_EQ(db::hlc_now(), "2025-03-14T09:26:53.124000000Z");  // carried into the next millisecond
    EXPECT_EQ(db::hlc_now(), "2025-03-14T09:26:53.124000001Z");
}

TEST(Hlc, WallClockGoingBackKeepsRising) {
    PinnedClock clock(kT);
    db::testing::hlc_set_state(0, 0);
    const std::string before = db::hlc_now();
    // Five seconds back: the generator stays on the highest millisecond it has issued and only
    // counts, so the next reading is .123 with counter 1.
    clock.set(kT - 5000);
    const std::string a = db::hlc_now(), b = db::hlc_now();
    EXPECT_EQ(a, "2025-03-14T09:26:53.123000001Z");
    EXPECT_TRUE(db::hlc_is_newer(b, a));
    EXPECT_TRUE(db::hlc_is_newer(a, before));
    // Once the wall clock passes the held millisecond, it is adopted again and the counter returns
    // to 0.
    clock.set(kT + 1);
    EXPECT_EQ(db::hlc_now(), "2025-03-14T09:26:53.124000000Z");
}

TEST(Hlc, StrictlyIncreasingFromSixteenThreads) {
    db::testing::hlc_set_state(0, 0);
    constexpr int kThreads = 16, kEach = 5000;
    std::vector<std::vector<std::string>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread appends only to its own list in a vector sized beforehand, so the lists
            // need no lock. The index t is captured by value because the loop goes on changing it.
            seen[t].reserve(kEach);
            for (int i = 0; i < kEach; ++i) seen[t].push_back(db::hlc_now());
        });
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& list : seen) {
        // Order is checked within one thread's list; between threads only uniqueness can be
        // checked, which the set does below with 16 * 5000 = 80000 entries.
        for (std::size_t i = 1; i < list.size(); ++i)
            ASSERT_TRUE(db::hlc_is_newer(list[i], list[i - 1])) << list[i - 1] << " then " << list[i];
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(all.size(), std::size_t(kThreads) * kEach);  // no time was handed out twice
    for (const auto& t : all) ASSERT_TRUE(db::hlc_is_newer(t, db::kHlcZeroTime));
}

TEST(Hlc, ObservingPeers) {
    PinnedClock clock(kT);
    db::testing::hlc_set_state(0, 0);
    db::hlc_observe("2025-03-14T09:26:53.125000007Z");  // 2 ms ahead
    // Observing moves the state to the peer's millisecond with counter 7 + 1 = 8, and the reading
    // itself adds one more, giving 9.
    EXPECT_EQ(db::hlc_now(), "2025-03-14T09:26:53.125000009Z");

    db::testing::hlc_set_state(kT, 3);
    // 25 hours ahead: its milliseconds are not adopted (its counter still counts).
    db::hlc_observe("2025-03-15T10:26:53.123000000Z");
    // The local counter goes from 3 to 4 on the observation and to 5 on the reading, still in the
    // local millisecond.
    EXPECT_EQ(db::hlc_now(), "2025-03-14T09:26:53.123000005Z");

    db::testing::hlc_set_state(kT, 0);
    db::hlc_observe("2025-03-14T09:26:53.123999999Z");  // counter stays capped
    // The observation leaves the counter at 999999 instead of letting it outgrow six digits; the
    // carry happens on this reading.
    EXPECT_EQ(db::hlc_now(), "2025-03-14T09:26:53.124000000Z");

    db::testing::hlc_set_state(kT, 5);
    db::hlc_observe("not a time");
    // Text that does not parse leaves the state alone: 5 becomes 6 through the reading only.
    EXPECT_EQ(db::hlc_now(), "2025-03-14T09:26:53.123000006Z");
}

TEST(Hlc, ParsingAndOrder) {
    auto p = db::parse_hlc("2025-03-14T09:26:53.589000042Z");
    ASSERT_TRUE(p);
    // The fraction 589000042 splits into 589 milliseconds and counter 000042.
    EXPECT_EQ(p->counter, 42u);
    EXPECT_EQ(db::format_hlc(*p), "2025-03-14T09:26:53.589000042Z");
    EXPECT_EQ(db::parse_hlc("2025-03-14T09:26:53.589Z")->counter, 0u);
    EXPECT_FALSE(db::parse_hlc("2025-03-14 09:26:53"));
    // The date must exist in the calendar, not just have the right shape.
    EXPECT_FALSE(db::parse_hlc("2025-02-30T00:00:00Z"));

    EXPECT_TRUE(db::hlc_is_newer("2024-01-01T00:00:00.000000001Z", "2024-01-01T00:00:00.000000000Z"));
    // Both texts name the same instant, so neither is newer in either direction. A bytewise
    // comparison would wrongly prefer the one reading 01:00.
    EXPECT_FALSE(db::hlc_is_newer("2024-01-01T01:00:00+01:00", "2024-01-01T00:00:00Z"));
    EXPECT_FALSE(db::hlc_is_newer("2024-01-01T00:00:00Z", "2024-01-01T01:00:00+01:00"));
    EXPECT_TRUE(db::hlc_is_newer("b", "abc"));  // unparsable: bytewise
    EXPECT_TRUE(db::hlc_is_newer("abc", "ab"));

    // With equal times the second key decides bytewise, and a fully equal stamp is not newer. With
    // different times the key has no say: "zzz" loses to "aaa" one millisecond later.
    const char* t = "2024-01-01T00:00:00Z";
    EXPECT_TRUE(db::stamp_is_newer(t, "abd", t, "abc"));
    EXPECT_TRUE(db::stamp_is_newer(t, "abc", t, "ab"));
    EXPECT_FALSE(db::stamp_is_newer(t, "abc", t, "abc"));
    EXPECT_FALSE(db::stamp_is_newer(t, "zzz", "2024-01-01T00:00:00.001Z", "aaa"));
}

TEST(Fingerprint, CanonicalText) {
    // The hash is taken over this text, so its form must stay fixed: sorted object keys, no
    // spaces, a float keeps its ".0", exponents carry no plus sign or padding, and accented
    // letters and slashes stay unescaped.
    struct Case {
        Json value;
        const char* text;
    } cases[] = {
        {Json("abc"), "\"abc\""},
        {Json(1), "1"},
        {Json(-7), "-7"},
        {Json(1.0), "1.0"},
        {Json(100.0), "100.0"},
        {Json(0.1), "0.1"},
        {Json(1.5e-7), "1.5e-7"},
        {Json(1e-7), "1e-7"},
        {Json(1e21), "1e21"},
        {Json(0.00001), "0.00001"},
        {Json(123456.789), "123456.789"},
        {Json(true), "true"},
        {Json(nullptr), "null"},
        {core::parse_strict(R"({"b":1,"a":[2,"x\n\u0001"]})"), "{\"a\":[2,\"x\\n\\u0001\"],\"b\":1}"},
        {Json("é/\""), "\"é/\\\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db::canonical_json(c.value), c.text) << c.value.dump();
        EXPECT_EQ(db::field_value_hash(c.value), core::sha256_hex(c.text));
    }
    // The integer and the float have different texts, "1" and "1.0", and therefore different
    // fingerprints.
    EXPECT_NE(db::field_value_hash(Json(1)), db::field_value_hash(Json(1.0)));
}

}  // namespace
