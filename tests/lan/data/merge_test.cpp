// The field-by-field decision and the echo test, over values in memory.
#include "lan/data/merge.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace talvenora::lan::data {
namespace {

using core::Json;
using core::parse_strict;

const std::string kT = "2026-03-01T10:00:00.000000000Z";
const std::string kT1 = "2026-03-01T10:00:00.000000001Z";  // one counter step later
// The three device ids sort as text e9 < f0 < f1. At equal times the greater id wins, so a
// received f0 beats a local e9 but loses to a local f1.
const std::string kF0 = "f0000000000000000000000000000000";
const std::string kE9 = "e9000000000000000000000000000000";
const std::string kF1 = "f1000000000000000000000000000000";

// Each case merges one field, phone, and states both the winner and whether the losing value is
// reported. Times decide first, as instants rather than as text: 11:00 at +01:00 ties with 10:00Z
// and falls to the device ids. Identical stamps leave the local value in place.
TEST(Merge, LastWriterWinsPerField) {
    struct Case {
        const char* name;
        // An empty received stamp counts as the zero time, but gets no tie-break by id: against a
        // local stamp of zero time it loses, although "sender-device" sorts after the e9 id.
        std::optional<FieldTimestamp> received, local;
        const char* received_value;
        const char* local_value;  // nullptr: the local row lacks the field
        bool remote_wins;
        // A losing value is reported only when it differs from the local one. 5 against 5 loses
        // nothing, 5 against 5.0 counts as a difference, and so does a field the local row lacks.
        bool discarded;
    };
    const Case cases[] = {
        {"no local stamp", FieldTimestamp{kT, kE9}, std::nullopt, "1", "2", true, false},
        {"one counter step later", FieldTimestamp{kT1, kE9}, FieldTimestamp{kT, kF1}, "1", "2", true, false},
        {"one counter step earlier", FieldTimestamp{kT, kF1}, FieldTimestamp{kT1, kE9}, "1", "2", false, true},
        {"equal times, f0 over e9", FieldTimestamp{kT, kF0}, FieldTimestamp{kT, kE9}, "1", "2", true, false},
        {"equal times, f0 under f1", FieldTimestamp{kT, kF0}, FieldTimestamp{kT, kF1}, "1", "2", false, true},
        {"identical stamps", FieldTimestamp{kT, kF0}, FieldTimestamp{kT, kF0}, "1", "2", false, true},
        {"same instant, other offset", FieldTimestamp{"2026-03-01T11:00:00.000+01:00", kF0}, FieldTimestamp{kT, kE9},
         "1", "2", true, false},
        {"unstamped against zero-time local", std::nullopt, FieldTimestamp{"1970-01-01T00:00:00.000000000Z", kE9}, "1",
         "2", false, true},
        {"unstamped, no local stamp", std::nullopt, std::nullopt, "1", "2", true, false},
        {"losing 5 against local 5", FieldTimestamp{kT, kE9}, FieldTimestamp{kT1, kE9}, "5", "5", false, false},
        {"losing 5 against local 5.0", FieldTimestamp{kT, kE9}, FieldTimestamp{kT1, kE9}, "5", "5.0", false, true},
        {"losing null against null", FieldTimestamp{kT, kE9}, FieldTimestamp{kT1, kE9}, "null", "null", false, false},
        {"losing null against text", FieldTimestamp{kT, kE9}, FieldTimestamp{kT1, kE9}, "null", "\"x\"", false, true},
        {"local row lacks the field", FieldTimestamp{kT, kE9}, FieldTimestamp{kT1, kE9}, "1", nullptr, false, true},
        {"winning null", FieldTimestamp{kT1, kE9}, FieldTimestamp{kT, kE9}, "null", "\"x\"", true, false},
        // A local stamp more than a day ahead of this computer's clock (made
        // while it ran ahead) beats nothing.
        {"older stamp against a local stamp far ahead", FieldTimestamp{kT, kE9},
         FieldTimestamp{"2100-01-01T00:00:00.000000000Z", kF1}, "1", "2", true, false},
        {"unstamped against a local stamp far ahead", std::nullopt,
         FieldTimestamp{"2100-01-01T00:00:00.000000000Z", kF1}, "1", "2", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StampMap received, local;
        // A missing stamp is a missing key in the map, not an entry with an empty time.
        if (c.received) received["phone"] = *c.received;
        if (c.local) local["phone"] = *c.local;
        Json row = Json::object();
        // A null pointer leaves the key out, while the text "null" stores a JSON null. The cases
        // need both: a losing null matches a stored null.
        if (c.local_value) row["phone"] = parse_strict(c.local_value);
        const Json data = {{"phone", parse_strict(c.received_value)}, {"id", "p-1"}, {"sync_version", 4}};
        MergeReport r = merge_remote_row(data, received, local, row, "sender-device");
        ASSERT_EQ(r.fields.size(), 1u);  // bookkeeping columns are never merged
        const FieldMergeResult& f = r.fields.at("phone");
        EXPECT_EQ(f.remote_wins, c.remote_wins);
        // The result carries the received value even when it lost, so a caller has to check
        // remote_wins before writing it.
        EXPECT_EQ(f.value, data["phone"]);
        ASSERT_EQ(r.discarded.size(), c.discarded ? 1u : 0u);
        if (c.discarded) {
            // Reads the local stamp without a check, so a case that expects a discard must supply
            // one.
            EXPECT_EQ(r.discarded[0].kept_updated_at, c.local->updated_at);
            // Without a received stamp, the discarded value is attributed to the sender passed to
            // the merge.
            EXPECT_EQ(r.discarded[0].discarded_from_device, c.received ? c.received->device_id : "sender-device");
        }
        // Win or lose, an unstamped field comes out with the zero time and the sender's id, so a
        // winner stored with that stamp yields to a later stamped write.
        if (!c.received) {
            EXPECT_EQ(f.stamp.updated_at, "1970-01-01T00:00:00.000000000Z");
            EXPECT_EQ(f.stamp.device_id, "sender-device");
        }
    }
    // Row data that is not an object yields an empty report instead of an error.
    EXPECT_TRUE(merge_remote_row(Json::array({1}), {}, {}, std::nullopt, "d").fields.empty());
}

// A change is an echo when each received stamp names this device, dev-b, and is no newer than the
// local stamp of its field. With a local stamp the value plays no part: "1" under an older stamp
// is an echo, "555" under a newer one is not. A single stamp from another device is enough to say
// no, and so is having no stamps.
TEST(Merge, OwnEcho) {
    // Only phone is stamped, so the qty cases fall back to comparing values with the local row.
    const StampMap local = {{"phone", {kT, "dev-b"}}};
    // Here 5.0 equals the stored 5, unlike in the discard check above, while the text "5" does
    // not.
    const Json local_row = {{"phone", "555"}, {"qty", 5}};
    struct Case {
        const char* name;
        StampMap received;
        const char* data;
        // False passes no row at all; an unstamped field then has nothing to be compared with and
        // is not an echo.
        bool local_row;
        bool echo;
    };
    const Case cases[] = {
        {"same stamps, own device", {{"phone", {kT, "dev-b"}}}, R"({"phone":"555"})", true, true},
        {"older stamp, own device",
         {{"phone", {"2026-03-01T09:00:00.000000000Z", "dev-b"}}},
         R"({"phone":"1"})",
         true,
         true},
        {"newer stamp", {{"phone", {kT1, "dev-b"}}}, R"({"phone":"555"})", true, false},
        {"another device",
         {{"phone", {kT, "dev-b"}}, {"qty", {kT, "dev-a"}}},
         R"({"phone":"555","qty":5})",
         true,
         false},
        {"unstamped locally, 5 against 5.0", {{"qty", {kT, "dev-b"}}}, R"({"qty":5.0})", true, true},
        {"unstamped locally, \"5\" against 5", {{"qty", {kT, "dev-b"}}}, R"({"qty":"5"})", true, false},
        {"unstamped locally, no local row", {{"qty", {kT, "dev-b"}}}, R"({"qty":5})", false, false},
        {"no stamps at all", {}, R"({"phone":"555"})", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Json> row;
        if (c.local_row) row = local_row;
        EXPECT_EQ(is_own_echo(c.received, parse_strict(c.data), local, row, "dev-b"), c.echo);
    }
}

}  // namespace
}  // namespace talvenora::lan::data
