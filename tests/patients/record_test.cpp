// Patient inputs and records, due-time normalisation and the branding record:
// the pure functions, without a database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "branding/branding_record.hpp"
#include "core/command.hpp"
#include "core/json.hpp"
#include "patients/followups.hpp"
#include "patients/patient.hpp"

namespace talvenora {
namespace {

using core::Json;

// Checks the patient input decoders, the patient's JSON forms, due-time normalisation and the
// branding readers and writers by comparing exact results. Refusals are compared as text:
// decode_error runs a callable and returns the message of the exception it throws, or "(no error)"
// when it returns normally, so input accepted by mistake fails the comparison instead of passing
// quietly. The due-time cases also depend on the process's TZ variable, which ScopedTz sets before
// each case and puts back after it.
std::string decode_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(PatientInput, CreateInputRules) {
    using patients::decode_create_input;
    EXPECT_EQ(decode_error([] { decode_create_input(Json{{"first_name", "Ana"}}); }), "missing field `last_name`");
    // A required name that is null is refused by its type, not reported as missing as an absent
    // key is.
    EXPECT_EQ(decode_error([] {
                  decode_create_input(Json{{"first_name", nullptr}, {"last_name", "R"}});
              }),
              "invalid type: null, expected a string");
    EXPECT_EQ(decode_error([] {
                  decode_create_input(Json{{"first_name", "A"}, {"last_name", "R"}, {"email", 5}});
              }),
              "invalid type: integer `5`, expected a string");
    EXPECT_EQ(decode_error([] { decode_create_input(Json("x")); }),
              "invalid type: string \"x\", expected struct CreatePatientInput");
    // Three elements would cover both names and one detail, yet the array form is refused: it must
    // have all 25 positions.
    EXPECT_EQ(decode_error([] {
                  decode_create_input(Json::array({"A", "B", "C"}));
              }),
              "invalid length 3, expected struct CreatePatientInput with 25 elements");

    // Keys outside the input are ignored; an empty name is a name.
    auto in = decode_create_input(
        Json{{"first_name", ""}, {"last_name", "Ruiz"}, {"id", "x"}, {"is_active", 0}, {"country", nullptr}});
    EXPECT_EQ(in.first_name, "");
    EXPECT_EQ(in.last_name, "Ruiz");
    // An optional text given as null decodes to an empty optional, the same state as a key left
    // out.
    EXPECT_FALSE(in.details.country.has_value());

    // The array form reads by position.
    Json arr = Json::array();
    arr.push_back("Ana");
    arr.push_back("Ruiz");
    // The two names take positions 0 and 1, these 22 nulls take 2 to 23, and the note pushed last
    // lands at 24. That makes the 25 elements the decoder demands; one more or fewer null would
    // shift or break the note.
    for (int i = 0; i < 22; ++i) arr.push_back(nullptr);
    // Overwrites the first of the nulls, since the email is the first detail after the two names.
    arr[2] = "ana@example.com";
    arr.push_back("note");
    auto by_position = decode_create_input(arr);
    EXPECT_EQ(by_position.details.email, "ana@example.com");
    EXPECT_EQ(by_position.notes, "note");
}

TEST(PatientInput, UpdateInputIsActive) {
    using patients::decode_update_input;
    auto empty = decode_update_input(Json::object());
    EXPECT_FALSE(empty.first_name || empty.is_active || empty.notes || empty.details.email);
    // Zero is a given value and not an absent one: an empty optional would not compare equal to 0.
    // Deactivating a patient relies on this difference.
    EXPECT_EQ(decode_update_input(Json{{"is_active", 0}}).is_active, 0);
    EXPECT_EQ(decode_error([] {
                  decode_update_input(Json{{"is_active", true}});
              }),
              "invalid type: boolean `true`, expected i32");
    // The number's written form decides, not its value: 1.0 equals 1 but is still a floating point
    // number and is refused.
    EXPECT_EQ(decode_error([] { decode_update_input(core::parse_strict(R"({"is_active": 1.0})")); }),
              "invalid type: floating point `1.0`, expected i32");
    // 2147483648 is 2^31, one above the largest i32 (2147483647). It is an integer, so the refusal
    // speaks of its value and not of its type.
    EXPECT_EQ(decode_error([] {
                  decode_update_input(Json{{"is_active", 2147483648LL}});
              }),
              "invalid value: integer `2147483648`, expected i32");
    // One element more than the create input's 25; is_active is read here, while the create input
    // ignores it.
    EXPECT_EQ(decode_error([] { decode_update_input(Json::array({1})); }),
              "invalid length 1, expected struct UpdatePatientInput with 26 elements");
}

TEST(PatientRecord, ChangeJsonHoldsAll29KeysInByteOrder) {
    patients::Patient p;
    p.id = "p1";
    p.first_name = "Ana";
    p.last_name = "Ruiz";
    p.is_active = 1;
    p.created_at = p.updated_at = "2025-01-01T00:00:00+00:00";
    Json change = patients::patient_change_json(p);
    ASSERT_EQ(change.size(), 29u);
    std::string previous;
    int nulls = 0;
    for (auto it = change.begin(); it != change.end(); ++it) {
        // The empty string sorts before every non-empty key, so the first comparison holds.
        // Strictly less, not less or equal, also rules out a repeated key.
        EXPECT_LT(previous, it.key());
        previous = it.key();
        nulls += it.value().is_null();
    }
    // Six of the 29 keys were set above (id, two names, is_active, two times), which leaves 29 - 6
    // = 23 nulls.
    EXPECT_EQ(nulls, 23);  // every optional text but none of id, names, is_active, times
    Json record = patients::to_json(p);
    // Unlike the change form, the record form is not in byte order: there "created_at" would come
    // before "id".
    EXPECT_EQ(record.begin().key(), "id");
    EXPECT_EQ((--record.end()).key(), "updated_at");
    EXPECT_EQ(record["is_active"], 1);
}

// Sets TZ for one scope and restores it.
class ScopedTz {
public:
    explicit ScopedTz(const char* zone) {
        // The old value is copied into a string before setenv runs, because getenv's pointer
        // refers to the environment that setenv changes.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", zone, 1);
    }
    ~ScopedTz() {
        // An empty optional means TZ was not set at all. It must then be unset again, since a TZ
        // holding an empty string is a different setting.
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
    }

private:
    std::optional<std::string> saved_;
};

TEST(DueTime, NormalisedToUtcInTheLocalZone) {
    struct Case {
        const char* zone;
        const char* input;
        const char* stored;
    };
    // A time without an offset is read in the case's zone: 09:30 in Mexico City plus six hours is
    // 15:30 UTC. Input with its own offset ignores the zone, so 09:30-06:00 gives the same
    // instant. Fractions keep their digits. Text that is no valid time, or a local time that
    // occurs twice or not at all, comes back unchanged; adding an offset settles the overlap, as
    // 01:30-04:00 becomes 05:30 UTC.
    const Case cases[] = {
        // Six hours behind UTC all year.
        {"America/Mexico_City", "2025-03-01T09:30", "2025-03-01T15:30:00+00:00"},
        {"America/Mexico_City", "2025-03-01T09:30:00", "2025-03-01T15:30:00+00:00"},
        {"America/Mexico_City", "2025-03-01T09:30:00-06:00", "2025-03-01T15:30:00+00:00"},
        {"America/Mexico_City", "2025-03-01t15:30:00.250z", "2025-03-01T15:30:00.250+00:00"},
        {"America/Mexico_City", "2025-03-01 15:30:00.123456789+00:00", "2025-03-01T15:30:00.123456789+00:00"},
        {"America/Mexico_City", "2025-03-01", "2025-03-01"},
        {"America/Mexico_City", "2025-03-01 09:30:00", "2025-03-01 09:30:00"},  // no offset: not RFC 3339
        {"America/Mexico_City", "2025-02-30T09:30", "2025-02-30T09:30"},
        {"America/Mexico_City", "tomorrow", "tomorrow"},
        // A daylight-saving zone: standard and summer time, the spring gap
        // and the autumn overlap (the last two kept as typed).
        {"America/New_York", "2025-01-15T09:00", "2025-01-15T14:00:00+00:00"},
        {"America/New_York", "2025-07-01T09:00", "2025-07-01T13:00:00+00:00"},
        {"America/New_York", "2025-03-09T02:30", "2025-03-09T02:30"},
        {"America/New_York", "2025-03-09T02:30:00", "2025-03-09T02:30:00"},
        {"America/New_York", "2025-11-02T01:30", "2025-11-02T01:30"},
        {"America/New_York", "2025-11-02T01:30:00-04:00", "2025-11-02T05:30:00+00:00"},
        {"Europe/Madrid", "2025-03-30T02:15", "2025-03-30T02:15"},
        {":Europe/Madrid", "2025-06-30T12:00", "2025-06-30T10:00:00+00:00"},
    };
    for (const auto& c : cases) {
        // Built before the call that reads the zone and destroyed at the end of each pass, so no
        // case sees the zone of the one before it.
        ScopedTz tz(c.zone);
        EXPECT_EQ(patients::normalize_due_at(c.input), c.stored) << c.zone << " " << c.input;
    }
}

// ---- branding record -------------------------------------------------------

using branding::branding_from_json_text;
using branding::branding_from_json_value;

TEST(BrandingRecord, DefaultRecordWritesEveryKey) {
    Json j = branding::branding_to_json_value(branding::default_branding());
    ASSERT_EQ(j.size(), 31u);
    EXPECT_EQ(j["practice_name"], "");
    EXPECT_EQ(j["primary_color"], "");
    EXPECT_EQ(j["card_colors"],
              Json::parse(R"({"patients":"#3b82f6","today":"#22c55e","week":"#a855f7","completed":"#6b7280",)"
                          R"("revenue":"#10b981","profit":"#10b981"})"));
    int nulls = 0;
    for (const auto& v : j) nulls += v.is_null();
    // Of the 31 keys only practice_name, primary_color and card_colors hold a value; the other 28
    // are written as null rather than left out.
    EXPECT_EQ(nulls, 28);
    // Compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(branding::card_colors_to_json_text(branding::default_card_colors()),
              R"({"patients":"#3b82f6","today":"#22c55e","week":"#a855f7","completed":"#6b7280",)"
              R"("revenue":"#10b981","profit":"#10b981"})");
    EXPECT_EQ(branding::card_colors_from_json_text(branding::card_colors_to_json_text(branding::default_card_colors())),
              branding::default_card_colors());
}

TEST(BrandingRecord, TextReaderRefusalsCarryLineAndColumn) {
    struct Case {
        const char* text;
        const char* refusal;
    };
    // The column is that of the last character read when the refusal arises. A missing field shows
    // only at the closing brace: the second text is 22 characters long, hence column 22. A
    // duplicate is refused at the end of the repeated key, before its value, and a wrong type at
    // the end of the value. For a nested object the inner brace counts, column 33 for card_colors.
    const Case cases[] = {
        {"{}", "missing field `practice_name` at line 1 column 2"},
        {"{\"practice_name\": \"A\"}", "missing field `primary_color` at line 1 column 22"},
        {"{\"practice_name\": \"A\",\n \"primary_color\": \"#fff\",\n \"tagline\": \"x\",\n \"tagline\": \"y\"}",
         "duplicate field `tagline` at line 4 column 10"},
        {"[]", "invalid length 0, expected struct Branding with 31 elements at line 1 column 2"},
        {"[\"A\", null, null]", "invalid length 3, expected struct Branding with 31 elements at line 1 column 17"},
        {"{\"practice_name\": null, \"primary_color\": \"#fff\"}",
         "invalid type: null, expected a string at line 1 column 22"},
        {"{\"practice_name\": \"A\", \"primary_color\": \"#fff\", \"default_tax_rate\": \"16\"}",
         "invalid type: string \"16\", expected f64 at line 1 column 72"},
        {"{\"practice_name\": \"A\", \"primary_color\": \"#fff\",\n\"card_colors\": {\"patients\": \"#1\"}}",
         "missing field `today` at line 2 column 33"},
        {"{\"practice_name\": \"A\", \"primary_color\": \"#fff\"} x", "trailing characters at line 1 column 49"},
        {"{\"practice_name\": \"A\",", "EOF while parsing an object at line 1 column 22"},
        {"\"x\"", "invalid type: string \"x\", expected struct Branding at line 1 column 3"},
        {"{\"practice_name\": \"A\", \"primary_color\": \"#fff\", \"default_tax_rate\": 1e400}",
         "number out of range at line 1 column 73"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_error([&] { branding_from_json_text(c.text); }), c.refusal) << c.text;
    }
}

TEST(BrandingRecord, ReadingRules) {
    // Unknown keys are skipped whatever they hold, so practiceName may be a number and extra may
    // be nested. The integer 16 is accepted for a floating point field, and white space after the
    // object is allowed although other trailing text is refused.
    auto b = branding_from_json_text(
        R"({"practice_name": "Clínica", "primary_color": "#123456", "practiceName": 5, "tagline": null,)"
        R"( "city": "", "default_tax_rate": 16, "card_colors": {"patients": "#1", "today": "#2", "week": "#3",)"
        R"( "completed": "#4", "revenue": "#5", "profit": "#6", "extra": [1, {"a": 2}]}} )");
    EXPECT_EQ(b.practice_name, "Clínica");
    EXPECT_FALSE(b.tagline.has_value());
    // An empty text stays a present value; only null or absence leaves the optional empty.
    EXPECT_EQ(b.city, "");
    EXPECT_EQ(b.default_tax_rate, 16.0);
    EXPECT_EQ(b.card_colors.profit, "#6");

    // Four elements suffice because primary_color is the fourth and the fields after it fall back
    // to defaults. The three-element array refused in the text reader's cases ends just before it.
    auto from_array = branding_from_json_value(Json::array({"Name", nullptr, nullptr, "#fff"}));
    EXPECT_EQ(from_array.primary_color, "#fff");
    EXPECT_EQ(from_array.card_colors, branding::default_card_colors());

    // The value reader has no positions.
    EXPECT_EQ(
        decode_error([] {
            // Leaving card_colors out gives the defaults, but an explicit null is refused.
            branding_from_json_value(Json{{"practice_name", "A"}, {"primary_color", "#f"}, {"card_colors", nullptr}});
        }),
        "invalid type: null, expected struct CardColors");
    EXPECT_EQ(decode_error([] {
                  branding_from_json_value(Json{{"practice_name", "A"}});
              }),
              "missing field `primary_color`");
    EXPECT_EQ(decode_error([] {
                  branding::card_colors_from_json_value(Json::array({"#1", "#2"}));
              }),
              "invalid length 2, expected struct CardColors with 6 elements");

    // A rate that is not finite is written as null.
    auto inf = branding::default_branding();
    // Dividing by zero gives infinity in IEEE 754 arithmetic, and JSON has no number for it.
    inf.default_tax_rate = 1.0 / 0.0;
    EXPECT_TRUE(branding::branding_to_json_value(inf)["default_tax_rate"].is_null());
}

TEST(BrandingRecord, StoredCardColorsFallBackToDefaults) {
    auto defaults = branding::default_card_colors();
    EXPECT_EQ(branding::card_colors_from_stored_text(std::nullopt), defaults);
    EXPECT_EQ(branding::card_colors_from_stored_text(""), defaults);
    // None of these may throw. The fallback is all or nothing: an object with only "patients" does
    // not keep its one colour but yields the full default set.
    for (const char* bad :
         {"not json", "null", R"({"patients":"#1"})", R"({"patients":1e999})",
          R"({"patients":"#1","today":"#2","week":"#3","completed":"#4","revenue":"#5","profit":"#6"} x)"}) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(branding::card_colors_from_stored_text(std::string(bad)), defaults) << bad;
        std::string err = ::testing::internal::GetCapturedStderr();
        // rfind with position 0 can match only at the start, so this tests a prefix; the reason in
        // the brackets is left open.
        EXPECT_EQ(err.rfind("branding: card_colors JSON parse failed (", 0), 0u) << err;
    }
    // Surrounding spaces and an unknown key do not count as damage, so the stored colours are
    // used.
    auto own = branding::card_colors_from_stored_text(std::string(
        R"( {"patients":"#1","today":"#2","week":"#3","completed":"#4","revenue":"#5","profit":"#6","x":1} )"));
    EXPECT_EQ(own.week, "#3");
}

}  // namespace
}  // namespace talvenora
