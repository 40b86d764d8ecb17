// Writes that race another writer: every appointment write judges the row as
// it stands inside its own transaction, after the other writer committed.
//
// Each race holds "BEGIN IMMEDIATE" on a second connection, starts the
// command on a thread, waits until that command is blocked on the write
// lock, then has the holder cancel the appointment and commit.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json.hpp"
#include "scheduling/fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;
using namespace std::chrono_literals;

class Races : public SchedulingFixture {
protected:
    void SetUp() override {
        SchedulingFixture::SetUp();
        add_patient();
        record_slots();
        sql("INSERT INTO staff (id, first_name, last_name) VALUES ('s-a', 'Eva', 'A')");
    }

    // Until the command holds a connection of its own for 100 ms on end
    // (beside the holder's): it is then waiting for the write lock, having
    // done whatever it does before asking for it.
    void wait_for_blocked_writer() {
        // Gives up after four seconds, so a command that never blocks fails the test instead of
        // hanging it.
        auto deadline = std::chrono::steady_clock::now() + 4s;
        auto since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < deadline) {
            auto now = std::chrono::steady_clock::now();
            // Size minus idle is the number of connections in use: one is the holder's, so two
            // means the command has its own. Any dip below two restarts the 100 ms, so a brief
            // read that returns its connection doesn't count as waiting.
            if (pool().size() - pool().idle() < 2) since = now;
            if (now - since >= 100ms) return;
            std::this_thread::sleep_for(2ms);
        }
        // Records the failure without throwing, so race() still commits and joins its thread.
        ADD_FAILURE() << "the command never waited for the write lock";
    }

    // Returns the command's answer after the holder's change was committed ahead of it. The holder
    // takes the lock before the thread starts; otherwise the command could finish first and there
    // would be no race.
    core::Answer race(const std::string& command, const Json& args, const std::string& holder_sql) {
        auto holder = pool().acquire();
        // In SQLite, IMMEDIATE takes the write lock at once; a plain BEGIN would wait until the
        // first write.
        holder->execute("BEGIN IMMEDIATE");
        core::Answer answer;
        std::thread t([&] { answer = call(command, args); });
        wait_for_blocked_writer();
        holder->execute(holder_sql);
        // Releases the lock, so the waiting command goes on and finds the changed row.
        holder->execute("COMMIT");
        // The thread writes answer by reference, so it may be read only after the join. A thread
        // still joinable when destroyed would end the program.
        t.join();
        return answer;
    }
    std::string cancel_sql(const std::string& id) {
        return "UPDATE appointments SET status = 'cancelled', cancellation_reason = 'by phone' WHERE id = '" + id + "'";
    }
};

// Covers both kinds of edit. One that leaves the status alone succeeds and must not write back a
// status read before the lock; one that sets a status is refused because of the cancellation.
TEST_F(Races, AnEditNeverReopensACancellation) {
    std::string id = book_id();
    core::Answer a = race("update_appointment", Json{{"id", id}, {"input", {{"notes", "moved"}}}}, cancel_sql(id));
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value["status"], "cancelled");
    EXPECT_EQ(column(id, "status"), "cancelled");
    EXPECT_EQ(column(id, "cancellation_reason"), "by phone");
    EXPECT_EQ(column(id, "notes"), "moved");

    // A fresh appointment is needed, since the first is already cancelled and would be refused
    // without any race.
    std::string other = book_id();
    a = race("update_appointment", Json{{"id", other}, {"input", {{"status", "confirmed"}}}}, cancel_sql(other));
    EXPECT_EQ(a.value,
              "A cancelled appointment cannot be reopened by editing status. Create a new appointment instead so "
              "reservations are placed cleanly.");
    EXPECT_EQ(column(other, "status"), "cancelled");
}

// The edit touches only the end time. It is accepted on the completed appointment, and the
// completion made meanwhile must survive it.
TEST_F(Races, AnEditNeverUndoesACompletion) {
    std::string id = book_id();
    core::Answer a = race("update_appointment", Json{{"id", id}, {"input", {{"end_time", "10:30"}}}},
                          "UPDATE appointments SET status = 'completed' WHERE id = '" + id + "'");
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(column(id, "status"), "completed");
    EXPECT_EQ(column(id, "end_time"), "10:30");
}

TEST_F(Races, ADeleteAfterACancellationReleasesNothing) {
    std::string id = book_id();
    core::Answer a = race("delete_appointment", Json{{"id", id}}, cancel_sql(id));
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(column(id, "is_deleted"), "1");
    // The holder cancelled with plain SQL, which logs nothing, so an entry here could come only
    // from the delete acting on an outdated status.
    EXPECT_TRUE(log.with_prefix("release:").empty());
    // The calendar removal is still queued, even though calendar_on is false in this test.
    EXPECT_EQ(log.with_prefix("delete:"), std::vector<std::string>{"delete:" + id});
}

TEST_F(Races, AnAssignmentSeesTheCancellation) {
    std::string id = book_id();
    // The assigner u has no account, which is no ground for refusal, so only the cancellation can
    // stop this.
    core::Answer a = race("assign_appointment",
                          Json{{"id", id}, {"input", {{"staff_id", "s-a"}, {"assigned_by", "u"}}}}, cancel_sql(id));
    EXPECT_EQ(a.value, "Cannot assign members to a cancelled appointment.");
    EXPECT_EQ(column(id, "staff_id"), "<null>");
}

// Three daily occurrences start on 3 March. The one on 4 March is cancelled while the series edit
// waits, so the edit must reach the other two and leave that one untouched.
TEST_F(Races, ASeriesEditSkipsTheOccurrenceCancelledMeanwhile) {
    Json r = ok("create_recurring_appointments", Json{{"input",
                                                       {{"patient_id", "p-1"},
                                                        {"date", "2025-03-03"},
                                                        {"start_time", "09:00"},
                                                        {"end_time", "10:00"},
                                                        {"recurrence_pattern", "daily"},
                                                        {"recurrence_count", 3}}}});
    std::string root = r["parent_id"], middle = r["appointments"][1]["id"];
    core::Answer a =
        race("update_appointment_series", Json{{"id", root}, {"input", {{"notes", "series"}}}}, cancel_sql(middle));
    ASSERT_TRUE(a.ok) << a.value.dump();
    // In this answer the field carries the number of occurrences edited: three in the series less
    // the cancelled one. The row count at the end confirms it in the database.
    EXPECT_EQ(a.value["created_count"], 2);
    EXPECT_EQ(column(middle, "status"), "cancelled");
    EXPECT_EQ(column(middle, "notes"), "<null>");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointments WHERE notes = 'series'"), 2);
}

// Half the threads accept and half decline, and any of them may win. Either outcome ends the
// pending state, so the five others must get the same refusal.
TEST_F(Races, ManyAnswersToOneAssignmentRecordOne) {
    std::string id = book_id();
    ok("assign_appointment", Json{{"id", id}, {"input", {{"staff_id", "s-a"}, {"assigned_by", "u"}}}});
    constexpr int kThreads = 6;
    // Sized before the threads start, so each writes to its own element and the vector never
    // reallocates; no lock is needed.
    std::vector<core::Answer> answers(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing i while earlier threads
        // run.
        threads.emplace_back([&, i] {
            answers[i] = call(
                "respond_to_assignment",
                Json{{"id", id}, {"input", {{"response", i % 2 ? "accepted" : "declined"}, {"responder_id", "s-a"}}}});
        });
    }
    for (auto& t : threads) t.join();
    int recorded = 0;
    for (const auto& a : answers) {
        if (a.ok) {
            ++recorded;
        } else {
            EXPECT_EQ(a.value, "This assignment no longer needs your answer.");
        }
    }
    EXPECT_EQ(recorded, 1);
    EXPECT_EQ(column(id, "sync_version"), "4");  // create, assign, one answer
}

// Repeating a status is not an error: all six edits succeed, but only the one that really changes
// the appointment to no-show may release its reservations.
TEST_F(Races, ManyNoShowsReleaseOnce) {
    std::string id = book_id();
    constexpr int kThreads = 6;
    std::vector<core::Answer> answers(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            answers[i] = call("update_appointment", Json{{"id", id}, {"input", {{"status", "no-show"}}}});
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& a : answers) EXPECT_TRUE(a.ok) << a.value.dump();
    // The log counts attempts, including rolled-back ones, and the counter below counts what was
    // committed. Both must be one: a single release, and one that lasted.
    EXPECT_EQ(log.with_prefix("release:").size(), 1u);
    EXPECT_EQ(releases_committed(), 1);
    EXPECT_EQ(column(id, "status"), "no-show");
}

}  // namespace
}  // namespace talvenora::testing
