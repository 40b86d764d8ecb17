// Clinical records through the real dispatcher on a migrated database.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "records/fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Calls the record commands by name and compares their answers with later reads and with direct
// SQL on the records, audit_log and field_timestamps tables. Each test begins with the live
// patient that SetUp makes, and new_record files under that patient unless told otherwise. Version
// checks count from 2, the value a fresh record holds, and go up by one per accepted update or
// delete. Refused writes are checked from two sides: the error text, and rows that stay as they
// were.
class Records : public RecordsFixture {};

TEST_F(Records, CreateReturnsTheStoredRecordInKeyOrderAndRecordsIt) {
    // No appointment is made here and the field values do not parse as JSON, so success shows that
    // create stores both as given.
    Json r = new_record(
        {{"appointment_id", "appt-not-checked"}, {"template_id", "sys-vitals"}, {"field_values", "{not json"}});
    // The expected order is not alphabetical, so this passes only if the answer keeps its members
    // in a fixed written order. Adding or moving a member must change this list too.
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "patient_id", "appointment_id", "record_type", "title", "content",
                                              "template_id", "field_values", "created_at", "updated_at"}));
    const std::string id = r["id"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(r["appointment_id"], "appt-not-checked");
    EXPECT_EQ(r["field_values"], "{not json");
    EXPECT_EQ(r["created_at"], r["updated_at"]);
    EXPECT_NE(r["created_at"].get<std::string>().find("+00:00"), std::string::npos);

    // A read must give back the whole answer of create, so the two commands cannot drift apart in
    // members or values.
    EXPECT_EQ(ok("get_record", {{"id", id}}), r);
    // A new record stands at version 2, not 1. The later tests rely on this start: one delete
    // gives 3, five edits give 7.
    EXPECT_EQ(version("records", id), 2);
    EXPECT_EQ(sql_text("SELECT last_modified_device FROM records WHERE id = '" + id + "'").size(), 32u);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'record' AND entity_id = '" + id +
                      "' AND action = 'mutate'"),
              1);
    // The number of stamps is left open; what matters is that creating a record stamps at least
    // one field.
    EXPECT_GT(
        sql_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_type = 'record' AND entity_id = '" + id + "'"), 0);
}

TEST_F(Records, MalformedInputIsRefusedBeforeAnythingIsWritten) {
    const Json base = {{"patient_id", patient_}, {"record_type", "notes"}, {"title", "T"}, {"content", "C"}};
    // `expected` is a part of the error text, so the wording around it may change without breaking
    // a case.
    struct Case {
        const char* command;
        Json args;
        const char* expected;
    };
    // Works on a copy of the valid input, so a case built with it has one wrong member and the
    // error can come from nothing else.
    auto with = [&](const char* key, Json value) {
        Json in = base;
        in[key] = std::move(value);
        return in;
    };
    Json missing_title = base;
    missing_title.erase("title");
    // The update cases name a record that does not exist, or no id at all, yet expect a complaint
    // about the input's shape. Arguments are therefore checked before the record is looked up.
    const std::vector<Case> cases = {
        {"create_record", {{"input", missing_title}}, "missing field `title`"},
        {"create_record", {{"input", with("field_values", Json{{"hr", 72}})}}, "invalid type: map"},
        {"create_record", {{"input", with("patient_id", 5)}}, "invalid type: integer `5`"},
        {"create_record", {{"input", with("title", nullptr)}}, "invalid type: null"},
        {"create_record", Json::object(), "missing required key input"},
        {"update_record", {{"id", "x"}, {"input", {{"field_values", Json::array()}}}}, "invalid type: sequence"},
        {"update_record", {{"input", Json::object()}}, "missing required key id"},
        {"get_patients_with_trendable_values", {{"fieldKeys", "hr"}}, "invalid type: string"},
        {"get_patients_with_trendable_values", {{"fieldKeys", Json::array({"hr", 1})}}, "invalid type: integer"},
    };
    for (const auto& c : cases) {
        std::string text = error(c.command, c.args);
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.command << " " << c.args.dump() << ": " << text;
    }
    // SetUp stores a patient but no record, so one count after the loop covers all the refused
    // creates.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM records"), 0);
}

TEST_F(Records, CreateChecksOnlyThePatientRow) {
    EXPECT_NE(
        error("create_record",
              {{"input", {{"patient_id", "no-such-patient"}, {"record_type", "n"}, {"title", "t"}, {"content", "c"}}}})
            .find("no longer exists"),
        std::string::npos);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM records"), 0);
    // Limited to record entries, so whatever SetUp's patient leaves in the log does not matter.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'record'"), 0);

    // A removed patient's file still takes records, and lists keep showing them.
    ok("delete_patient", {{"id", patient_}});
    // The patient row is still there after delete_patient, merely marked as removed, and that is
    // enough for create to accept it.
    Json r = new_record();
    EXPECT_EQ(ok("get_records_by_patient", {{"patientId", patient_}}).size(), 1u);
    EXPECT_EQ(ok("get_records")[0]["id"], r["id"]);
}

TEST_F(Records, ReadsShowLiveRecordsNewestFirst) {
    const std::string other = new_patient("Luis", "Diaz");
    EXPECT_EQ(ok("get_records_count"), Json(0));
    // The second record belongs to the other patient, so the full list and the list by patient
    // must differ below.
    Json a = new_record({{"title", "first"}});
    Json b = new_record({{"title", "second"}}, other);
    Json c = new_record({{"title", "third"}});
    // Pin the order on the stored text, not on the clock's resolution.
    sql("UPDATE records SET created_at = '2026-01-01T00:00:00+00:00' WHERE title = 'first'");
    sql("UPDATE records SET created_at = '2026-01-02T00:00:00+00:00' WHERE title = 'second'");
    sql("UPDATE records SET created_at = '2026-01-03T00:00:00+00:00' WHERE title = 'third'");
    EXPECT_EQ(ok("get_records_count"), Json(3));
    // Removing the newest record leaves the second, dated January 2, ahead of the first, dated
    // January 1.
    ok("delete_record", {{"id", c["id"]}});

    Json all = ok("get_records");
    ASSERT_EQ(all.size(), 2u);
    // The count is of live records of every patient, as the list is.
    EXPECT_EQ(ok("get_records_count"), Json(2));
    EXPECT_EQ(all[0]["id"], b["id"]);
    EXPECT_EQ(all[1]["id"], a["id"]);
    Json mine = ok("get_records_by_patient", {{"patientId", patient_}});
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0]["id"], a["id"]);
    // A removed record and an id that was never stored read alike: the command succeeds with null
    // and does not fail.
    EXPECT_TRUE(ok("get_record", {{"id", c["id"]}}).is_null());
    EXPECT_TRUE(ok("get_record", {{"id", "never-stored"}}).is_null());
}

TEST_F(Records, UpdateMergesEachKindOfField) {
    Json r = new_record({{"template_id", "tpl-1"}, {"field_values", R"({"hr":72})"}});
    const std::string id = r["id"];
    // `what` labels a failure. `expected` is laid over the record as it stood before the case, so
    // members it does not name must stay unchanged.
    struct Case {
        const char* what;
        Json input;
        Json expected;  // members that must differ from / equal the stored record afterwards
    };
    // Null means different things by field: for record_type it leaves the value alone, for
    // template_id and field_values it clears it. Leaving a member out keeps its value in all of
    // them.
    const std::vector<Case> cases = {
        {"empty input changes only updated_at", Json::object(), Json::object()},
        {"null record_type keeps the type", {{"record_type", nullptr}, {"title", "New"}}, {{"title", "New"}}},
        {"absent three-state fields keep their values", {{"content", "Changed"}}, {{"content", "Changed"}}},
        {"null template_id clears the link", {{"template_id", nullptr}}, {{"template_id", nullptr}}},
        {"text replaces field_values", {{"field_values", "[1]"}}, {{"field_values", "[1]"}}},
        {"null field_values clears them", {{"field_values", nullptr}}, {{"field_values", nullptr}}},
    };
    // The cases run in order on one record and build on each other. The title set to "New" by the
    // second case is still expected in the last.
    Json before = r;
    std::int64_t v = version("records", id);
    for (const auto& c : cases) {
        // A marker that no clock can produce shows that the update wrote a new time, even when two
        // updates fall in the same tick.
        sql("UPDATE records SET updated_at = 'old' WHERE id = '" + id + "'");
        before["updated_at"] = "old";
        Json after = ok("update_record", {{"id", id}, {"input", c.input}});
        Json want = before;
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it) want[it.key()] = it.value();
        // The new time cannot be known beforehand, so it is taken from the answer; the check
        // against "old" below covers it instead.
        want["updated_at"] = after["updated_at"];
        EXPECT_EQ(after, want) << c.what;
        EXPECT_NE(after["updated_at"], "old") << c.what;
        EXPECT_EQ(ok("get_record", {{"id", id}}), after) << c.what;
        // The empty input raises the version as well, so the six cases take it from 2 to 8.
        EXPECT_EQ(version("records", id), ++v) << c.what;
        before = after;
    }
    EXPECT_EQ(before["patient_id"], patient_);
    EXPECT_EQ(before["created_at"], r["created_at"]);
}

TEST_F(Records, UpdateOfAMissingOrRemovedRecordIsRefused) {
    Json r = new_record();
    const std::string id = r["id"];
    ok("delete_record", {{"id", id}});
    // Read after the delete, which raises the version itself, so that any further rise could come
    // only from the refused update.
    std::int64_t v = version("records", id);
    for (const std::string& target : {id, std::string("never-stored")}) {
        EXPECT_EQ(error("update_record", {{"id", target}, {"input", {{"title", "x"}}}}), "Record not found");
    }
    EXPECT_EQ(version("records", id), v);
    EXPECT_EQ(sql_text("SELECT title FROM records WHERE id = '" + id + "'"), "Visit");
}

TEST_F(Records, DeleteTwiceSucceedsAndAnUnknownIdWritesNothing) {
    const std::string id = new_record()["id"];
    EXPECT_TRUE(ok("delete_record", {{"id", id}}).is_null());
    // Create leaves 2 and the first delete makes it 3. The repeat is not skipped as already done:
    // it writes again and gives 4.
    EXPECT_EQ(version("records", id), 3);
    EXPECT_TRUE(ok("delete_record", {{"id", id}}).is_null());
    EXPECT_EQ(version("records", id), 4);
    EXPECT_EQ(sql_int("SELECT is_deleted FROM records WHERE id = '" + id + "'"), 1);

    const std::int64_t audits = sql_int("SELECT COUNT(*) FROM audit_log");
    EXPECT_FALSE(error("delete_record", {{"id", "never-stored"}}).empty());
    // The one row is the removed record: delete marks it and keeps it in the table.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM records"), 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log"), audits);
}

TEST_F(Records, RemovingATemplateLeavesItsRecordsLinked) {
    Json tpl = ok("upsert_record_template", {{"input", {{"name", "Mine"}, {"fields", "[]"}}}});
    Json r = new_record({{"template_id", tpl["id"]}});
    ok("delete_record_template", {{"id", tpl["id"]}});
    // The template is gone from use, but the record still answers with its id; nothing clears the
    // link.
    EXPECT_EQ(ok("get_record", {{"id", r["id"]}})["template_id"], tpl["id"]);
}

// Each thread edits a different field of one record at the same time; the
// merge reads inside the write transaction, so no edit overwrites another.
TEST_F(Records, ConcurrentEditsOfDifferentFieldsAllSurvive) {
    // Five pairs of field and new value, no field twice, so the final record has one right result
    // whatever order the threads finish in.
    const std::vector<std::pair<std::string, std::string>> edits = {{"record_type", "lab"},
                                                                    {"title", "Edited title"},
                                                                    {"content", "Edited content"},
                                                                    {"template_id", "tpl-x"},
                                                                    {"field_values", R"({"hr":"80"})"}};
    // Each round takes a fresh record, which gives the threads more chances to overlap and lets
    // the version be counted from 2 again.
    for (int round = 0; round < 8; ++round) {
        const std::string id = new_record()["id"];
        std::vector<std::thread> threads;
        // Sized before the threads start, so each one writes its own slot and the vector never
        // moves under them.
        std::vector<core::Answer> answers(edits.size());
        for (std::size_t i = 0; i < edits.size(); ++i) {
            // `i` is copied because the loop goes on changing it. The rest is held by reference,
            // which is sound because the threads are joined before these variables go out of
            // scope.
            threads.emplace_back([&, i] {
                answers[i] = call("update_record", {{"id", id}, {"input", {{edits[i].first, edits[i].second}}}});
            });
        }
        // All joins come before the first ASSERT. A failed ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the program.
        for (auto& t : threads) t.join();
        for (const auto& a : answers) ASSERT_TRUE(a.ok) << a.value.dump();
        Json stored = ok("get_record", {{"id", id}});
        for (const auto& [field, value] : edits) EXPECT_EQ(stored[field], value) << "round " << round << " " << field;
        // Five accepted edits on a record at version 2 must give 7; a lower number would mean that
        // two edits started from the same version.
        EXPECT_EQ(version("records", id), 2 + static_cast<std::int64_t>(edits.size()));
    }
}

// A write whose recording fails (here the field stamp) leaves the table as it
// was: the row's statement and its recording are one transaction.
TEST_F(Records, AFailedRecordingLeavesTheRowAsBefore) {
    // Made before the triggers exist, since creating a record writes stamps too and would be
    // refused after them.
    Json r = new_record();
    const std::string id = r["id"];
    // A stamp is inserted for a new field and rewritten in place for one
    // already stamped: both refuse.
    for (const char* event : {"INSERT", "UPDATE"})
        sql(std::string("CREATE TRIGGER refuse_stamps_") + event + " BEFORE " + event +
            " ON field_timestamps BEGIN SELECT RAISE(ABORT, 'stamp refused'); END");

    EXPECT_NE(error("update_record", {{"id", id}, {"input", {{"title", "Lost?"}}}})
                  .find("the details are in the application log"),
              std::string::npos);
    // The whole record is compared, so a changed updated_at would show up here just as a changed
    // title would.
    EXPECT_EQ(ok("get_record", {{"id", id}}), r);
    EXPECT_EQ(version("records", id), 2);

    EXPECT_NE(error("create_record",
                    {{"input", {{"patient_id", patient_}, {"record_type", "n"}, {"title", "New"}, {"content", "c"}}}})
                  .find("the details are in the application log"),
              std::string::npos);
    // The one record is the one made before the triggers; the refused create has left none behind.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM records"), 1);

    // The table already holds the built-in templates, so the count is compared with its earlier
    // value and not with zero.
    const std::int64_t templates = sql_int("SELECT COUNT(*) FROM record_templates");
    EXPECT_NE(error("upsert_record_template", {{"input", {{"name", "T"}, {"fields", "[]"}}}})
                  .find("the details are in the application log"),
              std::string::npos);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM record_templates"), templates);
}

}  // namespace
}  // namespace talvenora::testing
