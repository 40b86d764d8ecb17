// Input from a peer is untrusted: every prefix of a valid frame and thousands
// of random mutations of valid frames must be refused or read cleanly, never
// crash, leak or yield part of a message. Run under the sanitizer build too.
#include <gtest/gtest.h>

#include <random>

#include "lan/wire/messages.hpp"
#include "samples.hpp"

namespace talvenora::lan::wire {
namespace {

// The frames to cut and mutate: a few variants with nested records, lists,
// maps and JSON values, in both member orders.
std::vector<std::string> seed_frames(std::initializer_list<std::size_t> variants) {
    std::vector<std::string> out;
    const auto samples = testing::full_samples();
    for (std::size_t i : variants) {
        const std::string text = write_sync_message(samples[i]);
        out.push_back(text);
        // The same frame with "payload" before "type".
        const std::size_t payload_at = text.find(",\"payload\":");
        const std::string type_member = text.substr(1, payload_at - 1);
        const std::string payload_member = text.substr(payload_at + 1, text.size() - payload_at - 2);
        out.push_back("{" + payload_member + "," + type_member + "}");
    }
    out.push_back(R"(["SyncRequest",[5,null,true,"c"]])");
    return out;
}

// Reads `text`; a text that reads must write and read back to the same message.
void read_or_refuse(const std::string& text) {
    SyncMessage m;
    try {
        m = parse_sync_message(text);
    } catch (const WireError& e) {
        EXPECT_NE(std::string(e.what()).find(" at line "), std::string::npos) << e.what();
        return;
    }
    const std::string again = write_sync_message(m);
    EXPECT_EQ(parse_sync_message(again), m) << text;
}

TEST(WireHostileInput, EveryPrefixOfAValidFrameIsRefused) {
    for (const std::string& frame : seed_frames({1, 5, 13, 28})) {
        ASSERT_NO_THROW(parse_sync_message(frame)) << frame;
        for (std::size_t n = 0; n < frame.size(); ++n) {
            EXPECT_THROW(parse_sync_message(std::string_view(frame).substr(0, n)), WireError) << frame.substr(0, n);
        }
    }
}

TEST(WireHostileInput, RandomMutationsAreRefusedOrReadWhole) {
    const std::vector<std::string> frames = seed_frames({1, 3, 5, 11, 13, 22, 28, 29});
    // Bytes that change JSON structure most often, beside random ones.
    const std::string structural = "{}[]\",:\\0123456789-.eEtrufalsn \n\x01\xff";
    std::mt19937 random(20261215);
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    for (int round = 0; round < 3000; ++round) {
        std::string text = frames[pick(frames.size())];
        const int edits = 1 + static_cast<int>(pick(4));
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = pick(text.size());
            const char c = pick(2) ? structural[pick(structural.size())] : static_cast<char>(pick(256));
            switch (pick(4)) {
                case 0:
                    text[at] = c;
                    break;
                case 1:
                    text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
                    break;
                case 2:
                    text.erase(at, 1 + pick(8));
                    break;
                default: {
                    // Repeat a stretch, which makes repeated members and deeper nesting.
                    const std::size_t len = 1 + pick(std::min<std::size_t>(40, text.size() - at));
                    text.insert(at, text.substr(at, len));
                }
            }
        }
        read_or_refuse(text);
    }
}

}  // namespace
}  // namespace talvenora::lan::wire
