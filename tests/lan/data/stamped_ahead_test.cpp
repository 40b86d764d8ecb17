// Taking the practice's copy of a change stamped while the clock ran ahead:
// only a row made here while the clock ran ahead, which the practice never
// had, is removed; a row that existed before and was only edited keeps its
// row and loses its stamps.
#include <chrono>
#include <string>

#include "core/clock.hpp"
#include "fixture.hpp"
#include "lan/data/stamped_ahead.hpp"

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
    insert_a("patients", "p-before", {{"first_name", "Ana"}, {"last_name", "Ruiz"}, {"created_at", core::rfc3339_now()}});
    // A row no stamp was ever written for (older data), created long ago.
    a_->execute(
        "INSERT INTO patients (id, first_name, last_name, created_at) VALUES ('p-old', 'Leo', 'Paz', "
        "'2020-01-01T00:00:00Z')");

    clock_ahead(true);
    update_a("patients", "p-before", {{"city", "Cusco"}});
    record_whole("UPDATE patients SET city = 'Cusco' WHERE id = 'p-old'",
                 {{"id", "p-old"}, {"first_name", "Leo"}, {"last_name", "Paz"}, {"city", "Cusco"},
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

}  // namespace
}  // namespace talvenora::testing
