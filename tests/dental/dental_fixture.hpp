// The real dispatcher on a freshly migrated database, with the patients and
// the small SQL fixtures the dental commands need.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {

using core::Json;

inline constexpr const char* kNoRows = "no rows returned by a query that expected to return at least one row";

// Pins the clock for one scope.
class PinnedClock {
public:
    explicit PinnedClock(const std::string& rfc3339) { set(rfc3339); }
    ~PinnedClock() { core::Clock::set_source(nullptr); }
    void set(const std::string& rfc3339) {
        core::TimePoint t;
        EXPECT_TRUE(core::parse_time(rfc3339, t)) << rfc3339;
        core::Clock::set_source([t] { return t; });
    }
};

class DentalFixture : public CommandFixture {
protected:
    std::string patient(const std::string& last = "Ruiz") {
        return ok("create_patient", Json{{"input", {{"first_name", "Ana"}, {"last_name", last}}}})["id"];
    }
    // Charts a finding; `extra` adds or overrides input fields.
    Json chart(const std::string& patient_id, std::int64_t tooth, const std::string& code,
               Json extra = Json::object()) {
        Json input = {{"patient_id", patient_id}, {"tooth_fdi", tooth}, {"condition_code", code}};
        input.update(extra);
        return ok("set_dental_condition", Json{{"input", input}});
    }
    std::string chart_error(const std::string& patient_id, std::int64_t tooth, const std::string& code,
                            Json extra = Json::object()) {
        Json input = {{"patient_id", patient_id}, {"tooth_fdi", tooth}, {"condition_code", code}};
        input.update(extra);
        return error("set_dental_condition", Json{{"input", input}});
    }
    std::string item(const std::string& patient_id, Json extra = Json::object()) {
        Json input = {{"patient_id", patient_id}};
        input.update(extra);
        return ok("add_treatment_item", Json{{"input", input}})["id"];
    }
    std::string exam(const std::string& patient_id) {
        return ok("create_perio_exam", Json{{"patientId", patient_id}})["id"];
    }
    // Makes every field stamp fail, so that every recorded write fails.
    void refuse_stamps() {
        sql("CREATE TRIGGER refuse_stamp_insert BEFORE INSERT ON field_timestamps BEGIN "
            "SELECT RAISE(ABORT, 'stamp refused'); END;"
            "CREATE TRIGGER refuse_stamp_update BEFORE UPDATE ON field_timestamps BEGIN "
            "SELECT RAISE(ABORT, 'stamp refused'); END;");
    }
};

}  // namespace talvenora::testing
