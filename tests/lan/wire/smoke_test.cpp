/*
 * Reads a Ping without its idle field and expects it written back with idle false.
 */
#include <gtest/gtest.h>
#include "lan/wire/messages.hpp"
using namespace talvenora::lan::wire;
TEST(Smoke, Ping) {
    auto m = parse_sync_message(R"({"type":"Ping","payload":{"timestamp":"x"}})");
    EXPECT_EQ(write_sync_message(m), R"({"type":"Ping","payload":{"timestamp":"x","idle":false}})");
}
