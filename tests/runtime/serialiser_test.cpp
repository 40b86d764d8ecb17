// Serialisers: turns of one never overlap, turns of different keys do, and a
// turn asked for again by the thread that holds it is refused, not waited for.
#include "runtime/serialiser.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace talvenora::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Serialiser, ATurnWaitsForTheOneBeforeItToEnd) {
    Serialiser s("a test");
    // Kept in an optional so that reset can end the turn in the middle of the test.
    std::optional<Serialiser::Turn> first = s.enter();
    EXPECT_TRUE(s.held_here());

    // Set once the other thread has been refused by try_enter, so the 100ms below are spent
    // waiting in enter and not in starting the thread.
    std::promise<void> asked;
    auto second = std::async(std::launch::async, [&] {
        EXPECT_FALSE(s.held_here());
        EXPECT_FALSE(s.try_enter()) << "try_enter took a turn that was held";
        asked.set_value();
        auto turn = s.enter();
        // Evaluated before turn is destroyed, so it must be true; the turn then ends with the
        // lambda.
        return s.held_here();
    });
    asked.get_future().wait();
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "a second turn began while the first was held";
    first.reset();
    EXPECT_TRUE(second.get());
    EXPECT_FALSE(s.held_here());
    EXPECT_TRUE(s.try_enter()) << "no turn is held once both ended";
}

TEST(Serialiser, ANestedTurnIsAFaultAndLeavesTheHeldTurnAlone) {
    Serialiser s("the nested test");
    auto turn = s.enter();
    try {
        auto again = s.enter();
        ADD_FAILURE() << "a nested turn was granted";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()), "nested turn of the serialiser for the nested test");
    }
    // For the holding thread try_enter throws as enter does. An empty answer is kept for a turn
    // that another thread holds.
    EXPECT_THROW((void)s.try_enter(), std::logic_error);
    EXPECT_TRUE(s.held_here());
    // Asked from another thread, because this one would get the exception instead of an answer.
    auto elsewhere = std::async(std::launch::async, [&] { return s.try_enter().has_value(); });
    EXPECT_FALSE(elsewhere.get()) << "the refused nested turn gave the held one away";
}

TEST(SerialiserSet, KeysHaveTurnsOfTheirOwn) {
    SerialiserSet<std::string> set("a keyed test");
    // The same key must give the same serialiser object; two objects for one key would let its
    // turns overlap.
    EXPECT_EQ(&set["a"], &set["a"]);
    auto a = set["a"].enter();
    // The turn of "a" is held by the test's thread, so both keys are tried from another one. There
    // "a" answers empty instead of throwing.
    auto other_thread = std::async(std::launch::async, [&] {
        const bool a_free = set["a"].try_enter().has_value();
        const bool b_free = set["b"].try_enter().has_value();
        return std::pair(a_free, b_free);
    });
    const auto [a_free, b_free] = other_thread.get();
    EXPECT_FALSE(a_free) << "a held key's turn was granted";
    EXPECT_TRUE(b_free) << "another key waited for a turn it does not share";
}

}  // namespace
}  // namespace talvenora::runtime
