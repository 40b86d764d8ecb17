// Catch-up pages built from a migrated database file's change log: the
// window and its limits, deletions with their bodies, restorations, rows set
// aside by a convergence, a lot's base quantity, withheld chat rows, and the
// page as it crosses the network.
#include "lan/data/catch_up_page.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "db/write_path.hpp"
#include "fixture.hpp"
#include "lan/data/cursor.hpp"
#include "lan/data/outgoing.hpp"

namespace talvenora::testing {
namespace {

namespace wire = lan::wire;
using lan::data::build_catch_up_page;

// 2^30 bytes, far above any page built here, so a page shrinks only when a test passes its own
// limit. The window of 2048 positions applies all the same.
constexpr std::size_t kNoLimit = 1u << 30;

// Fixture whose pages are all built from the database `a_`, answering as "dev-a". Tests either
// write log rows by hand, when they need exact positions, or go through the insert, update, delete
// and restore helpers, which leave the log rows themselves.
class CatchUpPage : public TwoComputers {
protected:
    void SetUp() override {
        TwoComputers::SetUp();
        // An empty log lets the first row of each test take position 1. The tests rely on this
        // when they expect "c2048" at position 2048.
        a_->execute("DELETE FROM sync_changelog");
    }
    // `count` patients "p<n>" (n from 1) whose first name is `name_size`
    // characters, and `positions` change-log rows "c<n>" naming them in turn.
    void bulk(int count, int positions, int name_size = 8) {
        // hex() of n zero bytes gives 2n zeros, which become x's and are cut back to n: for 8,
        // sixteen zeros end as eight x's. The name length sets how many bytes each patient adds to
        // a page, which the byte limit tests depend on.
        a_->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(count) +
                    ") INSERT INTO patients (id, first_name, last_name) SELECT 'p' || i, "
                    "substr(replace(hex(zeroblob(" +
                    std::to_string(name_size) + ")), '0', 'x'), 1, " + std::to_string(name_size) + "), 'Ruiz' FROM n");
        // The patients are named round robin: with 1000 patients, position 1000 names p1000 and
        // position 1001 names p1 again. With as many positions as patients, each position names
        // its own patient.
        a_->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                    std::to_string(positions) +
                    ") INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, "
                    "device_id) SELECT 'c' || i, 'patient', 'p' || (1 + (i - 1) % " +
                    std::to_string(count) + "), 'update', '{}', 1, 'dev-a' FROM n");
    }
    // An empty `since_id` means the position is taken as asked, with no check against the log.
    // Leaving `types` unset asks for everything, which differs from an empty list, which selects
    // nothing.
    wire::SyncResponsePayload page(std::int64_t since, const std::string& since_id = "", std::size_t limit = kNoLimit,
                                   std::optional<std::vector<std::string>> types = std::nullopt) {
        wire::SyncRequestPayload request;
        request.since_version = since;
        request.since_change_id = since_id;
        request.entity_types = std::move(types);
        return build_catch_up_page(*a_, request, "dev-a", limit);
    }
    void soft_delete(const std::string& table, const std::string& id) {
        db::soft_delete_in_transaction(*a_, table, id, "dev-a");
    }
    // Clears the flag and logs a "restore" change in one transaction, so the row and its log entry
    // appear together. Clearing the flag alone would leave a delete as the row's newest change,
    // the case "p-since" sets up by hand below.
    void restore(const std::string& table, const std::string& id) {
        auto conn = a_->acquire();
        db::Transaction tx(*conn);
        conn->execute("UPDATE " + table + " SET is_deleted = 0 WHERE id = '" + id + "'");
        db::record_row_update(*conn, table, id, "dev-a", core::Json{{"notes", "back"}}, "restore");
        tx.commit();
    }
};

// Gives each entry as "entity_type/entity_id" in page order, so a comparison checks the order of
// the entries as well as which ones are there.
std::vector<std::string> ids(const std::vector<wire::EntitySyncPayload>& changes) {
    std::vector<std::string> out;
    for (const auto& c : changes) out.push_back(c.entity_type + "/" + c.entity_id);
    return out;
}
std::vector<std::string> ids(const std::vector<wire::EntityDeletePayload>& deletions) {
    std::vector<std::string> out;
    for (const auto& d : deletions) out.push_back(d.entity_type + "/" + d.entity_id);
    return out;
}

// Follows the log the way a receiver would: each request sends back the end position and change id
// of the page before, until a page says there is no more.
TEST_F(CatchUpPage, ALongLogIsAnsweredInPagesOfTheLimit) {
    bulk(1000, 5000);
    struct Seen {
        std::int64_t since, end;
        bool more;
        std::string change_id;
        std::size_t changes;
    };
    // One record per page, compared only after the loop, so that a wrong page count is reported
    // before any of the pages is indexed.
    std::vector<Seen> seen;
    std::int64_t since = 0;
    std::string since_id;
    // The bound of 5 ends the loop if `has_more` never turns false; the size check after it then
    // fails instead of the test hanging.
    do {
        const auto p = page(since, since_id);
        EXPECT_FALSE(p.restarted);
        EXPECT_EQ(p.sender_device_id, "dev-a");
        seen.push_back({p.since_version, p.current_version, p.has_more, p.current_change_id, p.changes.size()});
        // Both values must move together. A position sent with the change id of another one
        // restarts the answer from 0, as shown further down.
        since = p.current_version;
        since_id = p.current_change_id;
    } while (seen.back().more && seen.size() < 5);
    ASSERT_EQ(seen.size(), 3u);
    // An entity is listed once per page however often its window names it, so 2048 positions over
    // 1000 patients give 1000 changes. The last window, 4097 to 5000, names p97 to p1000 once
    // each, which is 904.
    const Seen expected[] = {
        {0, 2048, true, "c2048", 1000}, {2048, 4096, true, "c4096", 1000}, {4096, 5000, false, "c5000", 904}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].since, expected[i].since) << i;
        EXPECT_EQ(seen[i].end, expected[i].end) << i;
        EXPECT_EQ(seen[i].more, expected[i].more) << i;
        EXPECT_EQ(seen[i].change_id, expected[i].change_id) << i;
        EXPECT_EQ(seen[i].changes, expected[i].changes) << i;
    }

    // A change id that is not the one this log holds at the asked position
    // (or a position with no change at or below it) answers from 0.
    for (const auto& [at, id] : std::vector<std::pair<std::int64_t, std::string>>{{2048, "c2047"}, {4096, "other"}}) {
        // "c2047" is a real change id but sits one position below the one asked, and "other" is
        // not in the log at all. Both requests get the first page again, so even the one from 4096
        // ends at 2048.
        const auto restarted = page(at, id);
        EXPECT_TRUE(restarted.restarted) << at;
        EXPECT_EQ(restarted.since_version, 0) << at;
        EXPECT_EQ(restarted.current_version, 2048) << at;
    }
    // Without a change id the position is taken as asked; beyond the newest
    // position the page is empty and ends below what was asked.
    const auto beyond = page(6000);
    // The log ends at 5000, so a receiver asking from 6000 is told a position below its own. With
    // no change id sent, this is not reported as a restart.
    EXPECT_FALSE(beyond.restarted);
    EXPECT_EQ(beyond.current_version, 5000);
    EXPECT_FALSE(beyond.has_more);
    EXPECT_TRUE(beyond.changes.empty());

    // The request's entity types select by table name or entity type alike.
    using Types = std::vector<std::string>;
    // These four requests cover the last window again, so a matching filter keeps all 904
    // patients. An empty list and a type that the window does not hold both give an empty page.
    EXPECT_EQ(page(4096, "c4096", kNoLimit, Types{"patients"}).changes.size(), 904u);
    EXPECT_EQ(page(4096, "c4096", kNoLimit, Types{"patient"}).changes.size(), 904u);
    EXPECT_TRUE(page(4096, "c4096", kNoLimit, Types{}).changes.empty());
    EXPECT_TRUE(page(4096, "c4096", kNoLimit, Types{"appointment"}).changes.empty());
}

TEST_F(CatchUpPage, APageOverTheByteLimitShrinksItsWindow) {
    // One patient per position and exactly one full window, so the number of changes equals the
    // end position and any shrinking shows directly in both.
    bulk(2048, 2048, 600);
    const auto whole = page(0);
    ASSERT_EQ(whole.current_version, 2048);
    // The limit is measured against the serialized page, so the tests derive their limits from
    // this length instead of fixing a number of bytes.
    const std::size_t length = wire::serialize_sync_response(whole).size();

    // Three times the limit: the window becomes limit x 2048 / length.
    const auto shrunk = page(0, "", length / 3);
    // A third of 2048 is 682.67, rounded down to 682. The rounding in `length / 3` is too small to
    // matter, since the names alone make the page over 1.2 million bytes long.
    EXPECT_EQ(shrunk.current_version, 682);
    EXPECT_TRUE(shrunk.has_more);
    // The change id has to belong to the shrunk end. If it still named c2048, the next request
    // from 682 would not match the log and would restart.
    EXPECT_EQ(shrunk.current_change_id, "c682");
    EXPECT_EQ(shrunk.changes.size(), 682u);
    EXPECT_LE(wire::serialize_sync_response(shrunk).size(), length / 3);

    // Just over the limit: at least half goes.
    EXPECT_EQ(page(0, "", length - 1).current_version, 1024);

    // A single position is sent whatever its size.
    for (std::int64_t since : {0, 2046, 2047}) {
        // No page fits in 10 bytes, so shrinking has to stop at one position or the receiver could
        // never move on. From 0 the window starts at 2048 positions, from 2046 at two, and from
        // 2047 it is already a single one.
        const auto one = page(since, "", 10);
        EXPECT_EQ(one.current_version, since + 1) << since;
        ASSERT_EQ(one.changes.size(), 1u) << since;
        EXPECT_EQ(one.changes[0].entity_id, "p" + std::to_string(since + 1));
    }
}

// A rebuilt page judges each entity by the changes of its own, shrunk
// window: a deletion or restoration logged after the new end is not on it.
TEST_F(CatchUpPage, AShrunkPageListsOnlyWhatItsWindowHolds) {
    bulk(4, 4, 600);
    // Only the flag is set here. The matching delete is logged next, as c5, so the log and the row
    // can be judged separately.
    a_->execute("UPDATE patients SET is_deleted = 1 WHERE id = 'p1'");
    a_->execute(
        "INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id) VALUES "
        "('c5', 'patient', 'p1', 'delete', '{}', 1, 'dev-a'), ('c6', 'patient', 'p2', 'restore', '{}', 1, 'dev-a')");
    // p1's newest change in the full window is its delete, so it is listed only as a deletion. p2
    // is live and its newest change is a restore, so it is listed both as a restoration and with
    // its row.
    const auto whole = page(0);
    ASSERT_EQ(whole.current_version, 6);
    EXPECT_EQ(ids(whole.deletions), std::vector<std::string>{"patient/p1"});
    ASSERT_EQ(whole.restorations.size(), 1u);
    EXPECT_EQ(ids(whole.changes), (std::vector<std::string>{"patient/p2", "patient/p3", "patient/p4"}));

    // Half the window: p1's newest change there is an update of a row now
    // deleted (not sent), and p2 has no restoration in it.
    const auto shrunk = page(0, "", wire::serialize_sync_response(whole).size() - 1);
    // The limit is one byte short, so the window of 6 is halved to 3 and holds c1 to c3 only. p4,
    // logged at c4, drops off together with the delete and the restore.
    ASSERT_EQ(shrunk.current_version, 3);
    EXPECT_TRUE(shrunk.deletions.empty());
    EXPECT_TRUE(shrunk.restorations.empty());
    EXPECT_EQ(ids(shrunk.changes), (std::vector<std::string>{"patient/p2", "patient/p3"}));
}

// Each patient reaches a different end state: deleted with its row kept, deleted and restored,
// deleted with its row gone, and deleted with the flag cleared without a log entry.
TEST_F(CatchUpPage, DeletionsCarryTheRemovedRowAndRestorationsTheRowBack) {
    insert_a("patients", "p-del", {{"first_name", "Ana"}, {"last_name", "Ruiz"}});
    // Changes the name before the deletion, so the body can be checked to hold the row as it last
    // stood and not as it was inserted.
    update_a("patients", "p-del", {{"first_name", "Ana Maria"}});
    soft_delete("patients", "p-del");
    insert_a("patients", "p-back", {{"first_name", "Luis"}, {"last_name", "Mora"}});
    soft_delete("patients", "p-back");
    restore("patients", "p-back");
    insert_a("patients", "p-gone", {{"first_name", "Eva"}, {"last_name", "Paz"}});
    soft_delete("patients", "p-gone");
    // Takes the row itself away after the delete was logged, so the log is all that is left to
    // describe this deletion.
    a_->execute("DELETE FROM patients WHERE id = 'p-gone'");
    // A deletion whose row came back since is left out.
    insert_a("patients", "p-since", {{"first_name", "Ines"}, {"last_name", "Sol"}});
    soft_delete("patients", "p-since");
    // No restore is logged, so the newest change is still the delete while the row is live. The
    // patient then appears in none of the three lists.
    a_->execute("UPDATE patients SET is_deleted = 0 WHERE id = 'p-since'");

    const auto p = page(0);
    EXPECT_EQ(ids(p.changes), std::vector<std::string>{"patient/p-back"});
    // p-back also has a delete in the window, but its later restore decides, so it is not among
    // the deletions.
    ASSERT_EQ(p.restorations.size(), 1u);
    EXPECT_EQ(p.restorations[0].entity_id, "p-back");
    EXPECT_EQ(p.restorations[0].device_id, "dev-a");
    EXPECT_EQ(p.restorations[0].restored_at, text(*a_, "SELECT updated_at FROM patients WHERE id = 'p-back'"));
    ASSERT_EQ(ids(p.deletions), (std::vector<std::string>{"patient/p-del", "patient/p-gone"}));

    // The row still exists, so the time and version of the deletion match its own columns. The
    // body is the whole row, flag included, with the timestamps of its fields.
    const auto& del = p.deletions[0];
    EXPECT_EQ(del.device_id, "dev-a");
    EXPECT_EQ(del.deleted_at, text(*a_, "SELECT updated_at FROM patients WHERE id = 'p-del'"));
    EXPECT_EQ(std::to_string(del.sync_version), text(*a_, "SELECT sync_version FROM patients WHERE id = 'p-del'"));
    ASSERT_TRUE(del.body);
    EXPECT_EQ(del.body->entity_data["first_name"], "Ana Maria");
    EXPECT_EQ(del.body->entity_data["is_deleted"], 1);
    ASSERT_TRUE(del.body->field_timestamps.count("first_name"));
    EXPECT_EQ(del.body->field_timestamps.at("first_name").device_id, "dev-a");
    EXPECT_FALSE(del.authority);

    // With no row to read, the device is empty, the version is 0 and there is no body. The
    // deletion is still listed and still has a time.
    const auto& gone = p.deletions[1];
    EXPECT_EQ(gone.device_id, "");
    EXPECT_EQ(gone.sync_version, 0);
    EXPECT_FALSE(gone.deleted_at.empty());
    EXPECT_FALSE(gone.body);

    // The removal body alone: only a deleted row that may be shared has one.
    EXPECT_TRUE(lan::data::build_removal_body(*a_, "patients", "p-del"));
    EXPECT_FALSE(lan::data::build_removal_body(*a_, "patient", "p-back"));
    EXPECT_FALSE(lan::data::build_removal_body(*a_, "patient", "p-gone"));
    EXPECT_FALSE(lan::data::build_removal_body(*a_, "no_such_type", "p-del"));
}

TEST_F(CatchUpPage, ARowSetAsideByAConvergenceTravelsAsAChangedRow) {
    // Both lines carry the deleted flag and differ only in the log: l-aside has just an update,
    // while l-del has a delete after its update. That logged delete is what separates a deleted
    // line from one set aside. p-dead has the same shape as l-aside, but in a table without this
    // exception.
    a_->execute(
        "INSERT INTO visit_completion_lines (id, completion_id, appointment_id, used_id, quantity_used, unit_cost, "
        "is_deleted) VALUES ('l-aside', 'vc', 'ap', 'u', 1, 0, 1), ('l-del', 'vc', 'ap', 'u', 2, 0, 1);"
        "INSERT INTO patients (id, first_name, last_name, is_deleted) VALUES ('p-dead', 'Ana', 'Ruiz', 1);"
        "INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id) VALUES "
        "('c1', 'visit_completion_line', 'l-aside', 'update', '{}', 1, 'dev-a'), "
        "('c2', 'visit_completion_line', 'l-del', 'update', '{}', 1, 'dev-a'), "
        "('c3', 'visit_completion_line', 'l-del', 'delete', '{}', 2, 'dev-a'), "
        "('c4', 'patient', 'p-dead', 'update', '{}', 1, 'dev-a')");

    const auto aside = lan::data::resolve_outgoing_change(*a_, "visit_completion_lines", "l-aside");
    ASSERT_TRUE(aside);
    // The flag travels inside the row's data, so the receiver can tell that the line was set
    // aside, although it arrives as a change.
    EXPECT_EQ(aside->data["is_deleted"], 1);
    EXPECT_FALSE(lan::data::resolve_outgoing_change(*a_, "visit_completion_line", "l-del"));
    // A tombstone outside the convergence tables is a deletion, never a change.
    EXPECT_FALSE(lan::data::resolve_outgoing_change(*a_, "patient", "p-dead"));
    EXPECT_FALSE(lan::data::resolve_outgoing_change(*a_, "patient", "p-none"));

    // p-dead is on neither list: its row is flagged, so it is no change, and no delete was logged,
    // so it is no deletion.
    const auto p = page(0);
    EXPECT_EQ(ids(p.changes), std::vector<std::string>{"visit_completion_line/l-aside"});
    EXPECT_EQ(p.changes[0].entity_data["is_deleted"], 1);
    EXPECT_EQ(ids(p.deletions), std::vector<std::string>{"visit_completion_line/l-del"});
}

// The quantity sent for a lot is its stored quantity with the effect of its movements taken out
// again, so it is not the figure in the column.
TEST_F(CatchUpPage, ALotTravelsWithItsBaseQuantity) {
    insert_a("inventory_items", "it", {{"name", "Gauze"}, {"unit", "box"}, {"quantity_in_stock", 13}});
    struct Case {
        const char* lot;
        const char* quantity;   // SQL literal
        const char* movements;  // (type, quantity, is_deleted) rows
        core::Json sent;
    };
    // lot-1 sends 10 - (4 - 1) = 7. In lot-2 the deleted add of 50 and the adjustment of 9 do not
    // count, so it is 7 again. lot-3 would come to 10 - 12 = -2 and is held at 0. The quantity of
    // lot-4 is not a number and is sent as it stands.
    const Case cases[] = {
        {"lot-1", "10", "('restock', 4, 0), ('use', 1, 0)", 7.0},
        {"lot-2", "10", "('restock', 4, 0), ('use', 1, 0), ('add', 50, 1), ('adjustment', 9, 0)", 7.0},
        {"lot-3", "10", "('add', 12, 0)", 0.0},
        {"lot-4", "'ten'", "('add', 1, 0)", "ten"},
    };
    int n = 0;
    for (const Case& c : cases) {
        a_->execute(std::string("INSERT INTO inventory_lots (id, item_id, lot_number, quantity) VALUES ('") + c.lot +
                    "', 'it', 'L', " + c.quantity + ")");
        a_->execute(std::string("INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, "
                                "sync_version, device_id) VALUES ('l") +
                    c.lot + "', 'inventory_lot', '" + c.lot + "', 'update', '{}', 1, 'dev-a')");
        // A temp table belongs to one connection, so it is created, cleared, filled and read
        // within a single execute call. The ids combine lot, row number and case number, for
        // example "lot-2-3-2", which keeps them unique across the cases.
        a_->execute(std::string("CREATE TEMP TABLE IF NOT EXISTS mv (t TEXT, q REAL, d INTEGER); DELETE FROM mv; "
                                "INSERT INTO mv VALUES ") +
                    c.movements +
                    "; INSERT INTO inventory_transactions (id, item_id, lot_id, transaction_type, "
                    "quantity, is_deleted) SELECT '" +
                    c.lot + "-' || rowid || '-" + std::to_string(++n) + "', 'it', '" + c.lot + "', t, q, d FROM mv");
        const auto row = lan::data::read_outgoing_row(*a_, "inventory_lot", c.lot);
        ASSERT_TRUE(row) << c.lot;
        EXPECT_EQ(row->row["quantity"], c.sent) << c.lot;
        EXPECT_FALSE(row->tombstoned);
    }
    // The page carries the same base quantity, and an item only its shared columns.
    const auto p = page(0);
    const auto lot =
        std::find_if(p.changes.begin(), p.changes.end(), [](const auto& c) { return c.entity_id == "lot-1"; });
    // Asserted before the iterator is used, because dereferencing the end iterator is undefined.
    ASSERT_NE(lot, p.changes.end());
    EXPECT_EQ(lot->entity_data["quantity"], 7.0);
    const auto item = lan::data::read_outgoing_row(*a_, "inventory_items", "it");
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->row.contains("name"));
    // The item was inserted with 13 in stock, but that column is left out of the row that is sent,
    // while its name is kept.
    EXPECT_FALSE(item->row.contains("quantity_in_stock"));
    EXPECT_EQ(std::to_string(item->sync_version),
              text(*a_, "SELECT sync_version FROM inventory_items WHERE id = 'it'"));
}

TEST_F(CatchUpPage, AChatRowOfAPrivateRoomNeverGoesOnAPage) {
    // Each room kind has a live and a deleted message in the log. c1 logs the direct room itself,
    // and c6 deletes a message that has no row at all.
    a_->execute(
        "INSERT INTO chat_rooms (id, kind) VALUES ('r-org', 'org'), ('r-dm', 'direct');"
        "INSERT INTO chat_messages (id, room_id, sender_user_id, kind, sent_at, is_deleted) VALUES "
        "('m-org', 'r-org', 'u', 'text', 'now', 0), ('m-dm', 'r-dm', 'u', 'text', 'now', 0), "
        "('m-org-del', 'r-org', 'u', 'text', 'now', 1), ('m-dm-del', 'r-dm', 'u', 'text', 'now', 1);"
        "INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id) VALUES "
        "('c1', 'chat_room', 'r-dm', 'create', '{}', 1, 'd'), ('c2', 'chat_message', 'm-dm', 'create', '{}', 1, 'd'), "
        "('c3', 'chat_message', 'm-org', 'create', '{}', 1, 'd'), "
        "('c4', 'chat_message', 'm-org-del', 'delete', '{}', 1, 'd'), "
        "('c5', 'chat_message', 'm-dm-del', 'delete', '{}', 1, 'd'), "
        "('c6', 'chat_message', 'm-vanished', 'delete', '{}', 1, 'd')");
    {
        auto conn = a_->acquire();
        // Checks the rule on its own first, so that a failure below points to the page and not to
        // the rule. The inner scope ends the connection handle before the page is built.
        ASSERT_TRUE(db::is_row_withheld(*conn, "chat_message", "m-dm"));
        ASSERT_TRUE(db::is_row_withheld(*conn, "chat_room", "r-dm"));
        ASSERT_FALSE(db::is_row_withheld(*conn, "chat_message", "m-org"));
    }
    const auto p = page(0);
    EXPECT_EQ(ids(p.changes), std::vector<std::string>{"chat_message/m-org"});
    // m-vanished has no row left to tell which room it was in, so its deletion is left off. A
    // patient whose row is gone, such as p-gone above, is still announced.
    EXPECT_EQ(ids(p.deletions), std::vector<std::string>{"chat_message/m-org-del"});
    ASSERT_TRUE(p.deletions[0].body);
    // The removal body applies the same rule by itself, so a private message cannot be read
    // through it even though its row is deleted.
    EXPECT_FALSE(lan::data::build_removal_body(*a_, "chat_message", "m-dm-del"));
}

// Three patients fill all three lists: p1 is a plain change, p2 a deletion with its body, and p3
// both a change and a restoration.
TEST_F(CatchUpPage, APageCrossesTheNetworkAsSyncMessageText) {
    insert_a("patients", "p1", {{"first_name", "Ana"}, {"last_name", "Ruiz"}});
    insert_a("patients", "p2", {{"first_name", "Luis"}, {"last_name", "Mora"}});
    soft_delete("patients", "p2");
    insert_a("patients", "p3", {{"first_name", "Eva"}, {"last_name", "Paz"}});
    soft_delete("patients", "p3");
    restore("patients", "p3");
    const auto p = page(0);
    ASSERT_EQ(p.changes.size(), 2u);
    ASSERT_EQ(p.deletions.size(), 1u);
    ASSERT_EQ(p.restorations.size(), 1u);
    const std::string text = wire::write_sync_message(wire::SyncMessage{p});
    const wire::SyncMessage back = wire::parse_sync_message(text);
    ASSERT_TRUE(std::holds_alternative<wire::SyncResponsePayload>(back));
    const auto& read = std::get<wire::SyncResponsePayload>(back);
    // Written again, the page reads the same; every row reads back member by member.
    EXPECT_EQ(wire::write_sync_message(back), text);
    // Compares by key, so the order of the members does not matter. Equal sizes together with
    // every sent key being found also rule out extra members on the reading side.
    auto same_row = [](const core::Json& sent, const core::Json& got) {
        if (sent.size() != got.size()) return false;
        for (auto it = sent.begin(); it != sent.end(); ++it)
            if (!got.contains(it.key()) || got.at(it.key()) != it.value()) return false;
        return true;
    };
    // Asserted, not just expected, because the loop indexes both lists with the same counter.
    ASSERT_EQ(read.changes.size(), p.changes.size());
    for (std::size_t i = 0; i < p.changes.size(); ++i) {
        EXPECT_EQ(read.changes[i].entity_id, p.changes[i].entity_id);
        EXPECT_EQ(read.changes[i].field_timestamps, p.changes[i].field_timestamps);
        EXPECT_EQ(read.changes[i].sync_version, p.changes[i].sync_version);
        EXPECT_TRUE(same_row(p.changes[i].entity_data, read.changes[i].entity_data)) << p.changes[i].entity_id;
    }
    // The body is optional, so its presence is asserted before the next lines dereference it.
    ASSERT_TRUE(read.deletions[0].body);
    EXPECT_TRUE(same_row(p.deletions[0].body->entity_data, read.deletions[0].body->entity_data));
    EXPECT_EQ(read.deletions[0].body->field_timestamps, p.deletions[0].body->field_timestamps);
    EXPECT_EQ(read.deletions[0].deleted_at, p.deletions[0].deleted_at);
    EXPECT_EQ(read.restorations, p.restorations);
    EXPECT_EQ(read.current_version, p.current_version);
    EXPECT_EQ(read.current_change_id, p.current_change_id);
    EXPECT_EQ(read.sender_device_id, "dev-a");
}

}  // namespace
}  // namespace talvenora::testing
