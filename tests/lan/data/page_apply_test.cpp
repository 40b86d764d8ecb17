// Applying a catch-up page on B that A built: passes, failing entries, the
// transactions entries share, the cursor toward A and the events; and the
// host's verdicts on pulled entries. On two migrated database files.
#include "lan/data/page_apply.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "lan/data/cursor.hpp"
#include "lan/data/merge.hpp"
#include "patients/patient_store.hpp"

namespace talvenora::testing {
namespace {

using lan::wire::ChangeKey;
using lan::wire::EntitySyncPayload;
using lan::wire::SyncResponsePayload;

class PageApply : public TwoComputers {
protected:
    // A's row with its stamps, as an entry of A's page.
    EntitySyncPayload entry(const std::string& table, const std::string& id) {
        const std::string type = db::sync_table_by_name(table)->entity_type;
        auto row = lan::data::read_local_row(*a_, type, id);
        EXPECT_TRUE(row) << table << " " << id;
        EntitySyncPayload e;
        e.entity_type = type;
        e.entity_id = id;
        e.entity_data = row ? *row : Json::object();
        e.sync_version = row ? (*row)["sync_version"].get<std::int64_t>() : 0;
        for (const auto& [field, stamp] : lan::data::load_field_timestamps(*a_, type, id))
            e.field_timestamps[field] = {stamp.updated_at, stamp.device_id};
        return e;
    }
    // A page from dev-a with `changes` covering positions (since, current].
    static SyncResponsePayload page(std::vector<EntitySyncPayload> changes, std::int64_t since = 0,
                                    std::int64_t current = 10) {
        SyncResponsePayload p;
        p.changes = std::move(changes);
        p.since_version = since;
        p.current_version = current;
        p.sender_device_id = "dev-a";
        p.current_change_id = "chg-" + std::to_string(current);
        return p;
    }
    void apply(const SyncResponsePayload& p, const std::vector<ChangeKey>& held_back = {}) {
        lan::data::apply_sync_response(*b_, p, held_back, "dev-b", &events_b_, &lock_);
    }
    std::string cursor() {
        return std::to_string(lan::data::read_peer_sync_version(*b_, "dev-a")) + " '" +
               lan::data::read_peer_change_cursor(*b_, "dev-a") + "'";
    }
    // `n` patients written on A, as page entries.
    std::vector<EntitySyncPayload> patients(int n, const std::string& prefix = "p-") {
        std::vector<EntitySyncPayload> out;
        for (int i = 0; i < n; ++i) {
            const std::string id = prefix + std::to_string(i);
            insert_a("patients", id, {{"first_name", "Ana" + std::to_string(i)}, {"last_name", "Ruiz"}});
            out.push_back(entry("patients", id));
        }
        return out;
    }
    // Any write of a patient named `name` on B makes the database roll back
    // the whole transaction it runs in.
    void poison_b(const std::string& name) {
        for (const char* on : {"INSERT", "UPDATE"})
            b_->execute(std::string("CREATE TRIGGER poison_") + on + " AFTER " + on +
                        " ON patients WHEN NEW.first_name = '" + name +
                        "' BEGIN SELECT RAISE(ROLLBACK, 'poisoned row'); END");
    }
    static EntitySyncPayload unknown_type(const std::string& id) {
        EntitySyncPayload e;
        e.entity_type = "no_such_thing";
        e.entity_id = id;
        e.entity_data = Json::object();
        return e;
    }
    std::string stuck() {
        return on_b(
            "SELECT group_concat(entity_type || '/' || entity_id || '@' || peer_device_id || ' ' || "
            "failed_passes, ', ') FROM sync_stuck_changes");
    }
    std::mutex lock_;
};

TEST_F(PageApply, AFailingEntryIsSkippedAndStuckWhileTheOthersLand) {
    auto changes = patients(3);
    changes.insert(changes.begin() + 1, unknown_type("x-1"));
    ::testing::internal::CaptureStderr();
    apply(page(changes));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM patients WHERE id IN ('p-0', 'p-1', 'p-2')"), 3);
    EXPECT_NE(err.find("[sync] catch-up: skipping change no_such_thing x-1 - apply failed, batch continues: "
                       "Unknown entity type: no_such_thing\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(stuck(), "no_such_thing/x-1@dev-a 1");
    EXPECT_EQ(cursor(), "0 ''");
    const auto ev = events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[ev.size() - 2], "sync://version-updated {\"version\":10,\"appliedChanges\":3}");
    EXPECT_EQ(ev.back(),
              "sync://batch-complete {\"entityTypes\":[\"patient\"],\"changeCount\":3,\"currentVersion\":10}");
}

// An entry failing after it wrote its row and stamps (its change-log row is
// refused) is rolled back alone: the batch it spoiled runs again entry by
// entry, and the others land once each, with one event each.
TEST_F(PageApply, AnEntryFailingAfterItsWritesLeavesNothingAndTheOthersLandOnce) {
    auto changes = patients(3);
    b_->execute(
        "CREATE TRIGGER refuse_log AFTER INSERT ON sync_changelog WHEN NEW.entity_id = 'p-1' BEGIN SELECT "
        "RAISE(ABORT, 'refused log row'); END");
    ::testing::internal::CaptureStderr();
    apply(page(changes));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("refused log row"), std::string::npos) << err;
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM patients WHERE id = 'p-1'"), 0);
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = 'p-1'"), 0);
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM patients_search WHERE patient_id = 'p-1'"), 0);
    EXPECT_EQ(on_b("SELECT group_concat(entity_id || ':' || n, ' ') FROM (SELECT entity_id, COUNT(*) AS n FROM "
                   "sync_changelog WHERE entity_id LIKE 'p-%' GROUP BY entity_id ORDER BY entity_id)"),
              "p-0:1 p-2:1");
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM patients WHERE id IN ('p-0', 'p-2')"), 2);
    EXPECT_EQ(stuck(), "patient/p-1@dev-a 1");
    std::vector<std::string> updated;
    for (const auto& e : events())
        if (e.rfind("sync://data-updated", 0) == 0) updated.push_back(e.substr(e.find("entityId") + 11, 3));
    EXPECT_EQ(updated, (std::vector<std::string>{"p-0", "p-2"}));
}

// A row whose stamps lie a year ahead of this computer's clock fails like any
// other entry: skipped and stuck, the cursor held so that it is offered again.
TEST_F(PageApply, AStampAYearAheadIsStuckAndOfferedAgain) {
    auto changes = patients(2);
    EntitySyncPayload ahead = patients(1, "q-")[0];
    const std::string year_ahead = db::format_hlc({db::wall_clock_millis() + 365LL * 86'400'000, 0});
    for (auto& [field, stamp] : ahead.field_timestamps) stamp.updated_at = year_ahead;
    changes.insert(changes.begin(), ahead);
    ::testing::internal::CaptureStderr();
    apply(page(changes));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Field stamp more than 24 hours ahead of this computer's clock: "), std::string::npos) << err;
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM patients WHERE id IN ('p-0', 'p-1')"), 2);
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM patients WHERE id = 'q-0'"), 0);
    EXPECT_EQ(stuck(), "patient/q-0@dev-a 1");
    EXPECT_EQ(cursor(), "0 ''");
}

TEST_F(PageApply, AChildBeforeItsParentLandsInTheSecondPass) {
    insert_a("patients", "p-1", {{"first_name", "Ana"}, {"last_name", "Ruiz"}});
    insert_a("appointments", "ap-1",
             {{"patient_id", "p-1"}, {"date", "2026-03-07"}, {"start_time", "09:00"}, {"end_time", "10:00"}});
    apply(page({entry("appointments", "ap-1"), entry("patients", "p-1")}));
    EXPECT_EQ(on_b("SELECT patient_id FROM appointments WHERE id = 'ap-1'"), "p-1");
    EXPECT_EQ(stuck(), "NULL");
    EXPECT_EQ(cursor(), "10 'chg-10'");
}

// Stamps a batch holds until its commit land with their own rows only: an
// entry that fails after its stamps were held leaves none, an entry of a
// type whose apply touches other rows failing in its savepoint keeps the
// earlier rows' stamps, and a row listed twice merges against what its
// first listing wrote.
TEST_F(PageApply, HeldStampsLandWithTheirRowsOnly) {
    auto changes = patients(3);
    insert_a("appointments", "ap-1",
             {{"patient_id", "p-0"}, {"date", "2026-03-07"}, {"start_time", "09:00"}, {"end_time", "10:00"}});
    const EntitySyncPayload older = patients(1, "d-")[0];
    update_a("patients", "d-0", {{"first_name", "Newer"}});
    const EntitySyncPayload newer = entry("patients", "d-0");
    changes.insert(changes.begin() + 1, entry("appointments", "ap-1"));
    changes.push_back(newer);
    changes.push_back(older);
    // p-1 and ap-1 fail when their change-log entry is written: after p-1's
    // stamps were taken, and after the stamps held for p-0 were written.
    b_->execute(
        "CREATE TRIGGER refuse_log BEFORE INSERT ON sync_changelog WHEN NEW.entity_id IN ('p-1', 'ap-1') BEGIN "
        "SELECT RAISE(ABORT, 'refused here'); END");
    ::testing::internal::CaptureStderr();
    apply(page(changes));
    ::testing::internal::GetCapturedStderr();

    // The stamps of writes made (B also keeps the zero time for fields A sent unstamped).
    auto stamps = [](db::Pool& pool, const std::string& id) {
        return text(pool,
                    "SELECT group_concat(field_name || '=' || updated_at || '/' || device_id || '/' || "
                    "COALESCE(value_hash, '-'), ' ') FROM (SELECT * FROM field_timestamps WHERE entity_type = "
                    "'patient' AND entity_id = '" +
                        id + "' AND updated_at > '1970-01-02' ORDER BY field_name)");
    };
    for (const char* id : {"p-0", "p-2", "d-0"}) {
        EXPECT_NE(stamps(*a_, id), "NULL") << id;
        EXPECT_EQ(stamps(*b_, id), stamps(*a_, id)) << id;
    }
    EXPECT_EQ(on_b("SELECT first_name FROM patients WHERE id = 'd-0'"), "Newer");
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM patients WHERE id = 'p-1'"), 0);
    EXPECT_EQ(stamps(*b_, "p-1"), "NULL");
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = 'ap-1'"), 0);
    EXPECT_EQ(stuck(), "appointment/ap-1@dev-a 1, patient/p-1@dev-a 1");
}

// A later page changes some fields of rows B already holds, and restamps a
// field with the value it had: B's search finds each patient by what it now
// holds and never by what it held, by the word index, the folded text and
// the one-letter count alike; every value and stamp is A's.
TEST_F(PageApply, ALaterPageKeepsTheSearchAndTheStampsOfEveryField) {
    insert_a("patients", "p-0",
             {{"first_name", "Ana"}, {"last_name", "Quiroga"}, {"phone", "555 0101"}, {"notes", "n"}});
    insert_a("patients", "p-1", {{"first_name", "Beatriz"}, {"last_name", "Ruiz"}, {"phone", "555 0202"}});
    insert_a("patients", "p-2", {{"first_name", "Carla"}, {"last_name", "Ruiz"}, {"phone", "555 0303"}});
    apply(page({entry("patients", "p-0"), entry("patients", "p-1"), entry("patients", "p-2")}));

    update_a("patients", "p-0", {{"last_name", "Quiroga"}, {"notes", "llamar el lunes"}});  // same name, new stamp
    update_a("patients", "p-1", {{"first_name", "Wendy"}});
    update_a("patients", "p-2", {{"phone", "555 0909"}, {"email", "carla@example.com"}});
    apply(page({entry("patients", "p-0"), entry("patients", "p-1"), entry("patients", "p-2")}, 10, 20));
    ASSERT_EQ(cursor(), "20 'chg-20'");

    struct Case {
        const char* query;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"quiroga", {"p-0"}},     {"ana quir", {"p-0"}}, {"wendy", {"p-1"}},    {"beatriz", {}},
        {"w", {"p-1"}},           {"5550909", {"p-2"}},  {"0303", {}},          {"carla@ex", {"p-2"}},
        {"ruiz", {"p-1", "p-2"}}, {"q", {"p-0"}},        {"z", {"p-1", "p-2"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> ids;
        for (const auto& p : patients::search_patients(*b_, c.query)) ids.push_back(p.id);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.ids) << c.query;
        EXPECT_EQ(patients::count_search_patients(*b_, c.query), static_cast<std::int64_t>(c.ids.size())) << c.query;
    }

    const std::string row =
        "SELECT group_concat(first_name || '|' || last_name || '|' || phone || '|' || "
        "COALESCE(email, '-') || '|' || COALESCE(notes, '-'), ' ') FROM (SELECT * FROM patients "
        "WHERE id LIKE 'p-%' ORDER BY id)";
    EXPECT_EQ(on_b(row), text(*a_, row));
    // Stamps of writes made (B also keeps the zero time for fields A sent unstamped).
    const std::string stamps =
        "SELECT group_concat(entity_id || '.' || field_name || '=' || updated_at || '/' || device_id || '/' || "
        "COALESCE(value_hash, '-'), ' ') FROM (SELECT * FROM field_timestamps WHERE entity_type = 'patient' AND "
        "updated_at > '1970-01-02' ORDER BY entity_id, field_name)";
    EXPECT_NE(text(*a_, stamps), "NULL");
    EXPECT_EQ(on_b(stamps), text(*a_, stamps));
}

TEST_F(PageApply, TheCursorMovesOnlyPastAWholePageThatContinuesIt) {
    struct Case {
        const char* name;
        std::int64_t stored, since, current;
        bool restarted, failing, held_back;
        const char* after;
    } cases[] = {
        {"whole page from the stored cursor", 4, 4, 10, false, false, false, "10 'chg-10'"},
        {"a failed entry keeps the cursor", 4, 4, 10, false, true, false, "4 'chg-4'"},
        {"a held-back entry keeps the cursor", 4, 4, 10, false, false, true, "4 'chg-4'"},
        {"a page ahead of the stored cursor", 4, 6, 10, false, false, false, "4 'chg-4'"},
        {"a restarted page starts over and lands", 4, 0, 3, true, false, false, "3 'chg-3'"},
        {"a shorter log resets the cursor", 4, 6, 3, false, false, false, "0 ''"},
        {"a restarted page that fails resets only", 4, 0, 3, true, true, false, "0 ''"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lan::data::store_peer_sync_cursor(*b_, "dev-a", c.stored, "chg-" + std::to_string(c.stored));
        auto changes = patients(1, "c" + std::to_string(n++) + "-");
        if (c.failing) changes.push_back(unknown_type("x"));
        auto p = page(changes, c.since, c.current);
        p.restarted = c.restarted;
        apply(p, c.held_back ? std::vector<ChangeKey>{{"patient", "held"}} : std::vector<ChangeKey>{});
        EXPECT_EQ(cursor(), c.after);
    }
}

TEST_F(PageApply, EntriesShareTransactionsOf256AndALostOneFailsWhole) {
    // The poisoned entry sits last of the first transaction, or first of the
    // second: the database throws away the transaction it is in, and only
    // that transaction's entries fail.
    struct Case {
        int poisoned;
        std::int64_t landed;
    } cases[] = {{255, 1}, {256, 256}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.poisoned);
        b_->execute(
            "DELETE FROM patients; DELETE FROM sync_stuck_changes; DROP TRIGGER IF EXISTS poison_INSERT; "
            "DROP TRIGGER IF EXISTS poison_UPDATE");
        const std::string prefix = "r" + std::to_string(round++) + "-";
        auto changes = patients(257, prefix);
        const std::string poison = "Ana" + std::to_string(c.poisoned);
        poison_b(poison);
        {
            std::lock_guard g(mutex_);
            events_.clear();
        }
        ::testing::internal::CaptureStderr();
        apply(page(changes));
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(count_b("SELECT COUNT(*) FROM patients"), c.landed);
        EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_stuck_changes"), 257 - c.landed);
        EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_changelog WHERE entity_id LIKE '" + prefix + "%'"), c.landed);
        EXPECT_EQ(cursor(), "0 ''");
        std::int64_t updated = 0;
        for (const auto& e : events()) updated += e.rfind("sync://data-updated", 0) == 0;
        EXPECT_EQ(updated, c.landed);

        // The next catch-up lands the rest.
        b_->execute("DROP TRIGGER poison_INSERT; DROP TRIGGER poison_UPDATE");
        apply(page(changes));
        EXPECT_EQ(count_b("SELECT COUNT(*) FROM patients"), 257);
        EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_stuck_changes"), 0);
        EXPECT_EQ(cursor(), "10 'chg-10'");
        lan::data::store_peer_sync_cursor(*b_, "dev-a", 0, "");
    }
}

TEST_F(PageApply, EventsGoOutOnlyAfterTheirTransactionCommitted) {
    auto changes = patients(300);
    // Seen from a second connection, the row an event names is already there.
    std::vector<std::string> unseen;
    events_b_.subscribe([&](const std::string& name, const Json& payload) {
        if (name != "sync://data-updated") return;
        const std::string id = payload.value("entityId", std::string());
        auto conn = b_->acquire();
        auto st = conn->prepare("SELECT 1 FROM patients WHERE id = ?");
        st.bind(1, id);
        if (!st.step()) unseen.push_back(id);
    });
    apply(page(changes));
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM patients"), 300);
    std::int64_t updated = 0;
    for (const auto& e : events()) updated += e.rfind("sync://data-updated", 0) == 0;
    EXPECT_EQ(updated, 300);
    EXPECT_TRUE(unseen.empty()) << unseen.size() << " events before their commit, first " << unseen.front();
}

// A batch commits without waiting for the disk, but the connection goes back
// to the pool as it came: waiting on each commit (synchronous FULL), whether
// the batch committed or the database threw it away.
TEST_F(PageApply, BatchConnectionsGoBackWaitingForTheDisk) {
    ASSERT_EQ(on_b("PRAGMA journal_mode"), "wal");
    auto synchronous_of_idle = [&] {
        std::vector<db::PooledConnection> held;
        std::string out;
        for (int i = 0; i < 3; ++i) {
            held.push_back(b_->acquire());
            out += held.back()->prepare("PRAGMA synchronous").step_text();
        }
        return out;
    };
    std::vector<std::string> after_commit;
    events_b_.subscribe([&](const std::string& name, const Json&) {
        if (name == "sync://data-updated" && after_commit.size() < 4) after_commit.push_back(synchronous_of_idle());
    });
    apply(page(patients(300)));
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM patients"), 300);
    EXPECT_EQ(after_commit, std::vector<std::string>(4, "222"));

    auto more = patients(10, "q-");
    poison_b("Ana3");
    ::testing::internal::CaptureStderr();
    apply(page(more, 10, 20));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM patients WHERE id LIKE 'q-%'"), 0);
    EXPECT_EQ(synchronous_of_idle(), "222");
}

TEST_F(PageApply, EchoesOversizedChangesAndRemovedRows) {
    // An echo of B's own write lands uncounted, with no batch-complete.
    write(*b_, "patients", "p-own", {{"first_name", "Eva"}, {"last_name", "Luna"}}, true, "dev-b");
    EntitySyncPayload echo;
    echo.entity_type = "patient";
    echo.entity_id = "p-own";
    echo.entity_data = *lan::data::read_local_row(*b_, "patient", "p-own");
    for (const auto& [field, stamp] : lan::data::load_field_timestamps(*b_, "patient", "p-own"))
        echo.field_timestamps[field] = {stamp.updated_at, stamp.device_id};
    apply(page({echo}));
    EXPECT_EQ(events(), std::vector<std::string>{"sync://version-updated {\"version\":10,\"appliedChanges\":0}"});
    EXPECT_EQ(cursor(), "10 'chg-10'");

    // 512 stamps apply; 513 are refused.
    auto fields = [](int n) {
        EntitySyncPayload e;
        e.entity_type = "patient";
        e.entity_id = "p-wide" + std::to_string(n);
        e.entity_data = {{"first_name", "W"}, {"last_name", "Ide"}};
        for (int i = 0; i < n; ++i) e.field_timestamps["f" + std::to_string(1000 + i)] = {db::hlc_now(), "dev-a"};
        e.field_timestamps["first_name"] = e.field_timestamps["last_name"] = {db::hlc_now(), "dev-a"};
        return e;
    };
    ::testing::internal::CaptureStderr();
    apply(page({fields(510), fields(511)}, 10, 20));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM patients WHERE id = 'p-wide510'"), 1);
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM patients WHERE id = 'p-wide511'"), 0);
    EXPECT_NE(err.find("p-wide511 - apply failed, batch continues: oversized change (limit 512 fields)"),
              std::string::npos)
        << err;

    // A deletion with a body: the missing row arrives deleted, then the deletion applies.
    insert_a("patients", "p-gone", {{"first_name", "Old"}, {"last_name", "Row"}});
    const auto gone = entry("patients", "p-gone");
    lan::wire::EntityDeletePayload del;
    del.entity_type = "patient";
    del.entity_id = "p-gone";
    del.device_id = "dev-a";
    del.deleted_at = db::hlc_now();
    del.sync_version = gone.sync_version + 1;
    Json body = gone.entity_data;
    body["is_deleted"] = 1;
    del.body = lan::wire::EntityDeleteBody{body, gone.field_timestamps};
    auto p = page({}, 10, 30);  // the page before failed: the cursor stayed at 10
    p.deletions.push_back(del);
    apply(p);
    EXPECT_EQ(on_b("SELECT is_deleted FROM patients WHERE id = 'p-gone'"), "1");
    EXPECT_EQ(cursor(), "30 'chg-30'");
}

TEST_F(PageApply, PulledChangesAreJudgedBeforeTheyApply) {
    using Kind = lan::wire::PulledChange::Kind;
    using lan::wire::Admission;
    b_->execute(
        "INSERT INTO chat_rooms (id, kind, title) VALUES ('room-org', 'org', 'All'), ('room-dm', 'direct', NULL)");
    struct Case {
        Kind kind;
        const char* type;
        const char* id;
        Json data;
        Admission verdict;
        const char* line;
    } cases[] = {
        {Kind::Write, "patient", "p-1", Json{{"first_name", "A"}}, Admission::Admitted, ""},
        {Kind::Write, "org_device_key", "dev-other", Json::object(), Admission::Refused,
         "[LocalSync] pulled org_device_key dev-other from dev-f not taken (a device may only write its own key row, "
         "and a restore comes only from the leader)\n"},
        {Kind::Restore, "org_device_key", "dev-f", Json(), Admission::Refused,
         "[LocalSync] pulled org_device_key dev-f from dev-f not taken (a device may only write its own key row, and "
         "a restore comes only from the leader)\n"},
        {Kind::Write, "chat_room", "room-dm", Json::object(), Admission::Refused,
         "[LocalSync] pulled chat_room room-dm from dev-f not taken (a member-scoped private chat row never rides "
         "the org-wide channel)\n"},
        {Kind::Write, "chat_room", "room-new", Json::object(), Admission::Refused,
         "[LocalSync] pulled chat_room room-new from dev-f not taken (it came with no room to judge it by and the "
         "leader holds no such row, so there is nothing here for it to change)\n"},
        {Kind::Write, "chat_room", "room-org", Json::object(), Admission::Admitted, ""},
        {Kind::Write, "chat_room", "room-new2", Json{{"kind", "org"}}, Admission::Admitted, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.id);
        ::testing::internal::CaptureStderr();
        const auto verdict = lan::data::admit_pulled_change(*b_, {c.kind, c.type, c.id, c.data}, "dev-f");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(verdict, c.verdict);
    }
    // A failed check holds the change back.
    b_->close();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lan::data::admit_pulled_change(*b_, {Kind::Write, "chat_room", "room-org", Json::object()}, "dev-f"),
              Admission::HeldBack);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "[LocalSync] pulled chat_room room-org from dev-f held back; the next pull offers it again: "),
              std::string::npos);
}

}  // namespace
}  // namespace talvenora::testing
