// The provenance ledger on a real connection: shares of one cause add up on
// one row, and releases charge the named causes first, then the oldest
// others, never a creation-key service line's share.
#include "visits/ledger.hpp"

#include <limits>

#include "fixture.hpp"
#include "visits/planned_quantity.hpp"

namespace talvenora::testing {
namespace {

// Two ledger calls, upsert_material_source and release_planned_sources, run directly on a pooled
// connection, and their effect is read back from the share rows. SetUp gives each test one
// appointment, one item and one planned row "p-1", and the shares in both tests hang on that row.
// share() writes a row by hand so that a test controls its amount and its age, and quantity()
// reads back what a release left on it.
class Ledger : public VisitFixture {
protected:
    void SetUp() override {
        VisitFixture::SetUp();
        appointment("a-1");
        item("i-1", 100);
        sql("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) VALUES "
            "('p-1', 'a-1', 'i-1', 0)");
    }
    // The values are spliced into the SQL as they are, so they must hold no quotes. fmt's "{}"
    // prints the shortest text that reads back as the same double, which the epsilon case below
    // depends on.
    void share(const std::string& id, const std::string& kind, const std::string& source, double qty,
               const std::string& created) {
        sql("INSERT INTO appointment_material_sources (id, appointment_id, planned_id, item_id, source_kind, "
            "source_id, quantity, created_at) VALUES ('" +
            id + "', 'a-1', 'p-1', 'i-1', '" + kind + "', '" + source + "', " + fmt::format("{}", qty) + ", '" +
            created + "')");
    }
    double quantity(const std::string& id) {
        return real("SELECT quantity FROM appointment_material_sources WHERE id = '" + id + "'");
    }
};

TEST_F(Ledger, UpsertsOfOneCauseAddUpOnOneRowAndReplaceASoftDeletedOne) {
    auto conn = pool().acquire();
    using visits::upsert_material_source;
    // The row id joins kind, source and planned row, so a second upsert of the same cause lands on
    // the same row.
    EXPECT_EQ(upsert_material_source(*conn, "a-1", "p-1", "i-1", "treatment_template", "t-1", "dev", 2),
              std::vector<std::string>{"ams-treatment_template-t-1-p-1"});
    upsert_material_source(*conn, "a-1", "p-1", "i-1", "treatment_template", "t-1", "dev", 1.5);
    EXPECT_EQ(quantity("ams-treatment_template-t-1-p-1"), 3.5);
    EXPECT_EQ(sql_int("SELECT sync_version FROM appointment_material_sources WHERE id = "
                      "'ams-treatment_template-t-1-p-1'"),
              2);
    for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity()}) {
        EXPECT_TRUE(upsert_material_source(*conn, "a-1", "p-1", "i-1", "manual", "x", "dev", bad).empty());
    }
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM appointment_material_sources"), 1);
    // The deleted row still holds 3.5. The next upsert must start over at 4 instead of reaching
    // 7.5.
    sql("UPDATE appointment_material_sources SET is_deleted = 1, sync_version = 7");
    upsert_material_source(*conn, "a-1", "p-1", "i-1", "treatment_template", "t-1", "dev", 4);
    EXPECT_EQ(quantity("ams-treatment_template-t-1-p-1"), 4);
    // 10 means version 1 and is_deleted 0: the version starts again too, instead of going from 7
    // to 8.
    EXPECT_EQ(sql_int("SELECT sync_version * 10 + is_deleted FROM appointment_material_sources"), 10);
}

TEST_F(Ledger, ReleaseChargesNamedCausesThenOldestOthersButNeverCreationKeyLines) {
    share("s-old", "manual", "p-1", 1, "2026-01-01");
    // The oldest share of the five, so going by age alone would charge it first.
    share("s-svc", "service", "sk-2026-line", 5, "2025-01-01");
    share("s-tmpl", "prescription_template", "Y", 2, "2026-02-01");
    share("s-disp", "prescription_dispense", "X", 1, "2026-03-01");
    share("s-plain-svc", "service", "line-1", 1, "2026-04-01");
    auto conn = pool().acquire();
    const std::vector<visits::Cause> named = {{"prescription_dispense", "X"}, {"prescription_template", "Y"}};

    // X gives its 1, then Y gives 1 of its 2. The order follows the named list, not the dates.
    auto r = visits::release_planned_sources(*conn, "p-1", named, 2, "dev", false);
    EXPECT_EQ(r.ids, (std::vector<std::string>{"s-disp", "s-tmpl"}));
    EXPECT_EQ(r.released, 2);
    EXPECT_EQ(quantity("s-tmpl"), 1);

    // More than everything held: the named, then the others oldest first.
    r = visits::release_planned_sources(*conn, "p-1", named, 100, "dev", true);
    // s-disp is already at 0 and is not listed again.
    EXPECT_EQ(r.ids, (std::vector<std::string>{"s-tmpl", "s-old", "s-plain-svc"}));
    EXPECT_EQ(r.released, 3);
    EXPECT_EQ(quantity("s-svc"), 5);
    EXPECT_EQ(quantity("s-old"), 0);

    // Nothing named and no fallback: nothing charged.
    r = visits::release_planned_sources(*conn, "p-1", {}, 1, "dev", false);
    EXPECT_TRUE(r.ids.empty());
    EXPECT_EQ(r.released, 0);

    // A remainder at or below epsilon is stored as 0.
    share("s-eps", "manual", "e", 1 + visits::kQuantityEpsilon, "2026-05-01");  // the next double after 1
    r = visits::release_planned_sources(*conn, "p-1", {{"manual", "e"}}, 1, "dev", false);
    EXPECT_EQ(quantity("s-eps"), 0);
    // The dropped remainder is not counted as released.
    EXPECT_EQ(r.released, 1);
}

}  // namespace
}  // namespace talvenora::testing
