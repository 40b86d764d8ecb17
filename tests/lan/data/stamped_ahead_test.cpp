// Taking the practice's copy of a change stamped while the clock ran ahead:
// only a row made here while the clock ran ahead, which the practice never
// had, is removed; a row that existed before and was only edited keeps its
// row and loses its stamps.
#include "lan/data/stamped_ahead.hpp"

#include <chrono>
#include <string>

#include "core/clock.hpp"
#include "fixture.hpp"
#include "lan/data/page_apply.hpp"

namespace talvenora::testing {
namespace {

using lan::data::StampedAheadChoice;

class PracticesCopy : public TwoComputers {
protected:
    void TearDown() override {
        core::Clock::set_source({});
        db::testing::hlc_set_state(db::wall_clock_millis(), 0);
        TwoComputers::TearDown();
    }
    // This computer's clock five years ahead, or right again.
    void clock_ahead(bool ahead) {
        if (!ahead) {
            core::Clock::set_source({});
            return;
        }
        const core::TimePoint later = core::Clock::now() + std::chrono::hours(5 * 365 * 24);
        core::Clock::set_source([later] { return later; });
    }
    std::string on_a(const std::string& sql) { return text(*a_, sql); }
    // Runs `sql` on A and records the patient row as the commands do: every
    // column given, its id included.
    void record_whole(const std::string& sql, const Json& row) {
        auto conn = a_->acquire();
        db::Transaction tx(*conn);
        conn->execute(sql);
        db::record_row_update(*conn, "patients", row["id"].get<std::string>(), "dev-a", row);
        tx.commit();
    }
};

TEST_F(PracticesCopy, RemovesOnlyARowMadeWhileTheClockRanAhead) {
    insert_a("patients", "p-before",
             {{"first_name", "Ana"}, {"last_name", "Ruiz"}, {"created_at", core::rfc3339_now()}});
    // A row no stamp was ever written for (older data), created long ago.
    a_->execute(
        "INSERT INTO patients (id, first_name, last_name, created_at) VALUES ('p-old', 'Leo', 'Paz', "
        "'2020-01-01T00:00:00Z')");

    clock_ahead(true);
    update_a("patients", "p-before", {{"city", "Cusco"}});
    record_whole("UPDATE patients SET city = 'Cusco' WHERE id = 'p-old'", {{"id", "p-old"},
                                                                           {"first_name", "Leo"},
                                                                           {"last_name", "Paz"},
                                                                           {"city", "Cusco"},
                                                                           {"created_at", "2020-01-01T00:00:00Z"}});
    const std::string made = core::rfc3339_now();
    record_whole("INSERT INTO patients (id, first_name, last_name, created_at) VALUES ('p-new', 'Nora', 'Vidal', '" +
                     made + "')",
                 {{"id", "p-new"}, {"first_name", "Nora"}, {"last_name", "Vidal"}, {"created_at", made}});
    clock_ahead(false);
    // The older row's first stamps were all made ahead too, its id's included:
    // only its creation time tells it from the new one.
    for (const char* id : {"p-new", "p-old"})
        ASSERT_EQ(on_a(std::string("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = '") + id +
                       "' AND field_name = 'id' AND updated_at > '2030'"),
                  "1")
            << id;

    for (const char* id : {"p-before", "p-old", "p-new"})
        lan::data::resolve_stamped_ahead(*a_, "patient", id, StampedAheadChoice::TakePracticeCopy, "dev-a");

    EXPECT_EQ(on_a("SELECT group_concat(id || ':' || COALESCE(city, '-'), ' ') FROM (SELECT id, city FROM patients "
                   "WHERE id IN ('p-before', 'p-old', 'p-new') ORDER BY id)"),
              "p-before:Cusco p-old:Cusco");
    EXPECT_EQ(on_a("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = 'p-new'"), "0");
    EXPECT_EQ(on_a("SELECT COUNT(*) FROM field_timestamps WHERE entity_id IN ('p-before', 'p-old') AND updated_at > "
                   "'2030'"),
              "0");
    EXPECT_EQ(on_a("SELECT COUNT(*) FROM sync_changelog WHERE is_synced = 0"), "0");
}

// A row the practice holds, edited here while the clock ran ahead: once the
// practice's copy is taken it stays listed, as waiting for that copy, until a
// page from the host carrying the row has been applied; the row is then the
// host's.
TEST_F(PracticesCopy, AnEditedRowStaysListedUntilThePracticesCopyHasArrived) {
    insert_a("patients", "p-1",
             {{"first_name", "Ana"}, {"last_name", "Ruiz"}, {"city", "Lima"}, {"created_at", core::rfc3339_now()}});
    insert_a("patients", "p-2", {{"first_name", "Leo"}, {"last_name", "Paz"}, {"created_at", core::rfc3339_now()}});
    ship("patients", "p-1");  // B, the computer whose clock runs ahead, holds the practice's row
    clock_ahead(true);
    write(*b_, "patients", "p-1", {{"city", "Cusco"}}, false, "dev-b");
    clock_ahead(false);
    ASSERT_TRUE(lan::data::hold_if_stamped_ahead(*b_, "patient", "p-1"));
    lan::data::resolve_stamped_ahead(*b_, "patient", "p-1", StampedAheadChoice::TakePracticeCopy, "dev-b");

    auto listed = [&] {
        auto conn = b_->acquire();
        return lan::data::stamped_ahead_entries(*conn);
    };
    auto page_of = [&](const std::string& id) {
        lan::wire::SyncResponsePayload page;
        auto row = lan::data::read_local_row(*a_, "patient", id);
        lan::wire::EntitySyncPayload e;
        e.entity_type = "patient";
        e.entity_id = id;
        e.entity_data = *row;
        e.sync_version = (*row)["sync_version"].get<std::int64_t>();
        for (const auto& [field, stamp] : lan::data::load_field_timestamps(*a_, "patient", id))
            e.field_timestamps[field] = {stamp.updated_at, stamp.device_id};
        page.changes = {e};
        page.since_version = 0;
        page.current_version = 10;
        page.sender_device_id = "dev-a";
        return page;
    };
    const Json waiting = listed();
    ASSERT_EQ(waiting.size(), 1u) << waiting.dump();
    EXPECT_EQ(waiting[0]["entityId"], "p-1");
    EXPECT_EQ(waiting[0]["awaitingPracticeCopy"], true);
    EXPECT_EQ(text(*b_, "SELECT city FROM patients WHERE id = 'p-1'"), "Cusco");

    // A page without the row leaves it listed.
    lan::data::apply_sync_response(*b_, page_of("p-2"), {}, "dev-b", nullptr, nullptr);
    EXPECT_EQ(listed().size(), 1u);

    lan::data::apply_sync_response(*b_, page_of("p-1"), {}, "dev-b", nullptr, nullptr);
    EXPECT_EQ(text(*b_, "SELECT city FROM patients WHERE id = 'p-1'"), "Lima");
    EXPECT_EQ(listed(), Json::array());
}

}  // namespace
}  // namespace talvenora::testing
