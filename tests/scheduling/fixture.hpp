// The appointment book on a freshly migrated database, called through the
// real dispatcher, with recording stand-ins in the slots that later domains
// fill (visit materials, inventory, calendar sync).
#pragma once
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "scheduling/slots.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {

// What the stand-ins were asked to do, in order ("release:<appointment>",
// "item:<item>", "upsert:<appointment>", "delete:<appointment>",
// "plan:<appointment>:<template>").
struct SlotLog {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(std::string call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(call));
    }
    // Returns copies in call order, made under the lock, so the caller can go through them without
    // holding it.
    std::vector<std::string> with_prefix(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // starts-with test.
        for (const auto& c : calls)
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }
};

// The service slots are shared by the whole process. Each test starts with them empty and puts the
// earlier ones back at the end, so nothing installed here leaks into another test.
class SchedulingFixture : public CommandFixture {
protected:
    void SetUp() override {
        CommandFixture::SetUp();
        saved_ = scheduling::services();
        scheduling::services() = {};
    }
    void TearDown() override {
        scheduling::services() = saved_;
        CommandFixture::TearDown();
    }

    // Stand-ins that record every call: releases give back `released_items`
    // (and lower a stock counter on the caller's transaction, so that a
    // rollback shows), calendar sync reads `calendar_on`.
    void record_slots() {
        auto& s = scheduling::services();
        s.release_appointment_reservations = [this](db::Connection& tx, const std::string& appointment) {
            log.add("release:" + appointment);
            // This runs on the caller's transaction, whereas the log entry above does not. After a
            // rollback the log still shows the attempt but the counter does not move.
            tx.execute("UPDATE slot_stock SET released = released + 1");
            return released_items;
        };
        s.record_item_change = [this](db::Connection&, const std::string& item) { log.add("item:" + item); };
        s.attach_treatment_plan = [this](db::Connection&, const std::string& appointment, const std::string& tmpl) {
            log.add("plan:" + appointment + ":" + tmpl);
        };
        s.is_calendar_sync_enabled = [this](db::Pool&) { return calendar_on; };
        s.enqueue_calendar_upsert = [this](db::Pool&, const std::string& appointment) {
            log.add("upsert:" + appointment);
        };
        s.enqueue_calendar_delete = [this](db::Pool&, const std::string& appointment) {
            log.add("delete:" + appointment);
        };
        sql("CREATE TABLE IF NOT EXISTS slot_stock (released INTEGER); INSERT INTO slot_stock VALUES (0)");
    }
    std::int64_t releases_committed() { return sql_int("SELECT released FROM slot_stock"); }

    std::string add_patient(const std::string& id = "p-1", const std::string& first = "Ana",
                            const std::string& last = "Ruiz") {
        sql(fmt::format("INSERT INTO patients (id, first_name, last_name) VALUES ('{}', '{}', '{}')", id, first, last));
        return id;
    }
    // Fills in only the keys that are missing, so a key passed with a null value stays null. The
    // patient is not created here; call add_patient() first.
    core::Json book(core::Json input) {
        if (!input.contains("patient_id")) input["patient_id"] = "p-1";
        if (!input.contains("date")) input["date"] = "2025-03-07";
        if (!input.contains("start_time")) input["start_time"] = "09:00";
        if (!input.contains("end_time")) input["end_time"] = "10:00";
        return ok("create_appointment", core::Json{{"input", input}});
    }
    std::string book_id(core::Json input = core::Json::object()) {
        return book(std::move(input))["id"].get<std::string>();
    }
    // NULL becomes the text <null>, which keeps it apart from an empty string. Numbers are
    // compared as text too, for example "3".
    std::string column(const std::string& id, const std::string& name) {
        return sql_text(fmt::format("SELECT COALESCE({}, '<null>') FROM appointments WHERE id = '{}'", name, id));
    }
    // Goes around the commands, so no release, calendar entry or status rule comes into play.
    void set_status(const std::string& id, const std::string& status) {
        sql(fmt::format("UPDATE appointments SET status = '{}' WHERE id = '{}'", status, id));
    }

    SlotLog log;
    std::vector<std::string> released_items{"item-a", "item-b"};
    bool calendar_on = false;

private:
    scheduling::SchedulingServices saved_;
};

}  // namespace talvenora::testing
