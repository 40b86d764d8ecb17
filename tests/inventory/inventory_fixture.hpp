// The command fixture with a few inventory helpers: items, lots and
// appointments written straight into the migrated database.
#pragma once
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {

// Gives the inventory tests a fixed time zone, a clock that can be pinned and short helpers over
// commands and SQL. item and adjust go through the dispatcher and so obey its rules, while lot
// writes its row directly and real, stock, movements, version and ledger read the database past
// the commands. A test that pins the day changes the shared clock source, which TearDown clears.
class InventoryTest : public CommandFixture {
protected:
    void SetUp() override {
        // Set before the base set-up, so that whatever it does with local time already runs in
        // UTC; tzset makes the C library take up the change.
        setenv("TZ", "UTC", 1);
        tzset();
        CommandFixture::SetUp();
    }
    void TearDown() override {
        // Drops a source set by pin_day, so that a fixed time does not carry over into the next
        // test.
        core::Clock::set_source({});
        CommandFixture::TearDown();
    }
    // An item through the command, answering its id.
    std::string item(const core::Json& input) {
        return ok("create_inventory_item", {{"input", input}})["id"].get<std::string>();
    }
    double real(const std::string& sql_text) {
        auto conn = pool().acquire();
        auto st = conn->prepare(sql_text);
        // A query without a row answers -1, so a mistyped id shows up as a wrong number rather
        // than as a zero stock.
        return st.step() ? st.real(0) : -1.0;
    }
    double stock(const std::string& id) {
        return real("SELECT quantity_in_stock FROM inventory_items WHERE id = '" + id + "'");
    }
    std::int64_t movements(const std::string& id) {
        return sql_int("SELECT COUNT(*) FROM inventory_transactions WHERE item_id = '" + id + "'");
    }
    std::int64_t version(const std::string& table, const std::string& id) {
        return sql_int("SELECT sync_version FROM " + table + " WHERE id = '" + id + "'");
    }
    // An empty expiry is stored as NULL. The statement writes the lot alone and sets neither the
    // item's quantity nor a movement, so a test has to keep those in step itself.
    void lot(const std::string& id, const std::string& item_id, double quantity, const std::string& expiry,
             const std::string& created_at = "2026-01-01T00:00:00Z") {
        sql("INSERT INTO inventory_lots (id, item_id, lot_number, expiry_date, quantity, created_at) VALUES ('" + id +
            "', '" + item_id + "', 'L-" + id + "', " + (expiry.empty() ? "NULL" : "'" + expiry + "'") + ", " +
            std::to_string(quantity) + ", '" + created_at + "')");
    }
    double lot_quantity(const std::string& id) {
        return real("SELECT quantity FROM inventory_lots WHERE id = '" + id + "'");
    }
    // Answers the value whether or not the command succeeded, so a refusal comes back as its
    // message.
    core::Json adjust(const std::string& id, const std::string& kind, double quantity) {
        return call("adjust_stock", {{"input", {{"item_id", id}, {"quantity", quantity}, {"transaction_type", kind}}}})
            .value;
    }
    // "<kind> <quantity> <lot or ->" of the item's live movements, oldest first.
    std::vector<std::string> ledger(const std::string& item_id) {
        auto conn = pool().acquire();
        // Under a pinned clock movements can share one created_at; rowid then keeps them in the
        // order they were written.
        auto st = conn->prepare(
            "SELECT transaction_type, quantity, COALESCE(lot_id, '-') FROM inventory_transactions WHERE item_id = ? "
            "AND COALESCE(is_deleted, 0) = 0 ORDER BY created_at, rowid");
        st.bind(1, item_id);
        std::vector<std::string> out;
        while (st.step()) out.push_back(st.text(0) + " " + core::shortest_decimal(st.real(1)) + " " + st.text(2));
        return out;
    }
    // Pins the clock (and so the local date, under TZ=UTC) to a day at noon.
    static void pin_day(const std::string& day) {
        core::TimePoint t;
        // A failed assertion returns from this helper only; the calling test goes on with the
        // clock unpinned.
        ASSERT_TRUE(core::parse_time(day + "T12:00:00Z", t));
        // Captured by value because the source outlives this call. The time stands still until it
        // is set again.
        core::Clock::set_source([t] { return t; });
    }
};

}  // namespace talvenora::testing
