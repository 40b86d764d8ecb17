// The command fixture with one live patient to write records for.
#pragma once
#include <string>

#include "support/command_fixture.hpp"

namespace talvenora::testing {

class RecordsFixture : public CommandFixture {
protected:
    void SetUp() override {
        CommandFixture::SetUp();
        patient_ = new_patient("Ana", "Lopez");
    }

    std::string new_patient(const std::string& first, const std::string& last) {
        return ok("create_patient", {{"input", {{"first_name", first}, {"last_name", last}}}})["id"];
    }

    // A record of the patient; `extra` members are merged into the input.
    core::Json new_record(const core::Json& extra = core::Json::object(), const std::string& patient = "") {
        core::Json input = {{"patient_id", patient.empty() ? patient_ : patient},
                            {"record_type", "consultation"},
                            {"title", "Visit"},
                            {"content", "Seen today"}};
        for (auto it = extra.begin(); it != extra.end(); ++it) input[it.key()] = it.value();
        return ok("create_record", {{"input", input}});
    }

    std::int64_t version(const std::string& table, const std::string& id) {
        return sql_int("SELECT sync_version FROM " + table + " WHERE id = '" + id + "'");
    }

    std::string patient_;
};

}  // namespace talvenora::testing
