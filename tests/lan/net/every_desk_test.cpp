// Every change reaches every desk at once: writes made through the commands
// alone (no interface naming the rows, no flush of the change log) are on
// the practice's other computers within seconds, and the three databases end
// identical table by table.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "computers_fixture.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "db/sqlite.hpp"
#include "db/sync_registry.hpp"
#include "support/fake_cloud.hpp"

namespace talvenora::testing {
namespace {

using namespace std::chrono_literals;

// What one table holds on one computer: its row count and a digest of each
// row's synchronized columns (the allow-list, or every column; the sync
// bookkeeping left out, a row's id and deletion kept), rows in id order. Rows
// the table's predicate keeps to their computer are left out.
struct TableDigest {
    std::int64_t rows = 0;
    std::string digest;
    bool operator==(const TableDigest&) const = default;
};

std::string column_list(db::Connection& conn, const db::SyncTable& t) {
    std::vector<std::string> cols;
    auto info = conn.prepare(std::string("PRAGMA table_info(") + db::quote_identifier(t.table) + ")");
    while (info.step()) {
        const std::string name = info.text(1);
        const bool kept = name == "id" || name == "is_deleted" || !db::is_sync_meta_column(name);
        const bool shared =
            !t.allow_list || name == "id" || name == "is_deleted" ||
            std::find(t.allow_list->begin(), t.allow_list->end(), std::string_view(name)) != t.allow_list->end();
        if (kept && shared) cols.push_back("quote(" + db::quote_identifier(name) + ")");
    }
    std::string list;
    for (const auto& c : cols) list += (list.empty() ? "" : " || '|' || ") + c;
    return list;
}

std::map<std::string, TableDigest> digest_tables(const Computer& c) {
    std::map<std::string, TableDigest> out;
    db::Connection conn = open_practice_file(c);
    EXPECT_TRUE(conn.is_open()) << c.device_id;
    if (!conn.is_open()) return out;
    for (const db::SyncTable& t : db::sync_tables()) {
        if (!conn.has_table(t.table)) {
            out[t.table] = TableDigest{-1, "(no table)"};
            continue;
        }
        std::string sql = "SELECT " + column_list(conn, t) + " FROM " + db::quote_identifier(t.table);
        if (t.predicate) sql += std::string(" WHERE (") + t.predicate + ")";
        sql += " ORDER BY id";
        auto st = conn.prepare(sql);
        TableDigest d;
        std::string all;
        while (st.step()) {
            ++d.rows;
            all += st.text(0);
            all += '\n';
        }
        d.digest = core::sha256_hex(all);
        out[t.table] = d;
    }
    return out;
}

std::string number(const Computer& c, const std::string& sql) {
    return read_practice(c, sql);
}

// Host A and followers B and C, both admitted and holding the host's copy.
struct ThreeDesks {
    Practice practice{2};
    Computer& a = practice.all[0];
    Computer& b = practice.all[1];
    Computer& c = practice.all[2];
    std::vector<Computer*> all{&a, &b, &c};

    ThreeDesks() {
        practice.start();
        for (Computer* f : {&b, &c}) {
            EXPECT_NE(f->line("[LocalSync] Snapshot imported: ", 60s), "") << f->device_id << " " << f->errors();
        }
        // Both followers' links are up (what they write can leave).
        EXPECT_TRUE(
            eventually({&b, &c}, 60s, [](const Computer& f) { return f.status().value("status", "") == "Connected"; }))
            << b.status().dump() << c.status().dump();
    }
    // Whether every desk answers `sql` with `want` within `limit`.
    bool everywhere(const std::string& sql, const std::string& want, std::chrono::seconds limit) {
        return eventually(all, limit, [&](const Computer& x) { return number(x, sql) == want; });
    }
    std::string seen(const std::string& sql) {
        std::string out;
        for (Computer* x : all) out += x->device_id.substr(0, 2) + "=" + number(*x, sql) + " ";
        return out;
    }
};

TEST(Computers, StockUsedOnTwoDesksAndPaymentsTakenOnTwoReachEveryDeskWithinSecondsAndTheTablesEndEqual) {
    ThreeDesks desks;
    Computer& a = desks.a;
    Computer& b = desks.b;
    Computer& c = desks.c;

    const std::string patient =
        a.ok("create_patient", {{"input", {{"first_name", "Ana"}, {"last_name", "Ruiz"}}}})["id"].get<std::string>();
    const std::string item =
        a.ok("create_inventory_item", {{"input", {{"name", "Gauze"}, {"quantity_in_stock", 100}}}})["id"]
            .get<std::string>();
    const core::Json line = {{"description", "Crown"}, {"quantity", 1}, {"unit_price", 40}};
    const std::string invoice =
        a.ok("create_invoice", {{"input", {{"patient_id", patient}, {"items", {line}}}}})["id"].get<std::string>();
    // Rows written by commands only travel at once.
    const std::string stock_sql =
        "SELECT CAST(quantity_in_stock AS INTEGER) FROM inventory_items WHERE id = '" + item + "'";
    const std::string lines_sql =
        "SELECT COUNT(*) FROM invoice_items WHERE invoice_id = '" + invoice + "' AND COALESCE(is_deleted, 0) = 0";
    ASSERT_TRUE(desks.everywhere(stock_sql, "100", 5s)) << desks.seen(stock_sql);
    ASSERT_TRUE(desks.everywhere(lines_sql, "1", 5s)) << desks.seen(lines_sql);

    // At once: stock used on A and on B, payments taken on C and on A.
    std::vector<std::thread> writers;
    writers.emplace_back([&] {
        a.ok("adjust_stock", {{"input", {{"item_id", item}, {"transaction_type", "use"}, {"quantity", 2}}}});
    });
    writers.emplace_back([&] {
        b.ok("adjust_stock", {{"input", {{"item_id", item}, {"transaction_type", "use"}, {"quantity", 3}}}});
    });
    writers.emplace_back([&] {
        c.ok("add_payment", {{"input", {{"invoice_id", invoice}, {"amount", 15}, {"payment_method", "cash"}}}});
    });
    writers.emplace_back([&] {
        a.ok("add_payment", {{"input", {{"invoice_id", invoice}, {"amount", 10}, {"payment_method", "card"}}}});
    });
    for (auto& t : writers) t.join();

    const std::string movements_sql = "SELECT COUNT(*) FROM inventory_transactions WHERE item_id = '" + item +
                                      "' AND transaction_type = 'use' AND COALESCE(is_deleted, 0) = 0";
    const std::string payments_sql =
        "SELECT COUNT(*) || '/' || CAST(SUM(amount) AS INTEGER) FROM payments WHERE invoice_id = '" + invoice + "'";
    EXPECT_TRUE(desks.everywhere(movements_sql, "2", 5s)) << desks.seen(movements_sql);
    EXPECT_TRUE(desks.everywhere(stock_sql, "95", 5s)) << desks.seen(stock_sql);
    EXPECT_TRUE(desks.everywhere(payments_sql, "2/25", 5s)) << desks.seen(payments_sql);

    // Nothing is left unsent, and every synchronized table is the same on
    // the three desks.
    EXPECT_TRUE(desks.everywhere("SELECT COUNT(*) FROM sync_changelog WHERE is_synced = 0", "0", 20s))
        << desks.seen("SELECT group_concat(entity_type) FROM sync_changelog WHERE is_synced = 0");
    std::map<std::string, TableDigest> first;
    const bool equal = eventually(desks.all, 20s, [&](const Computer& x) {
        auto d = digest_tables(x);
        if (&x == &a) first = d;
        return d == first;
    });
    if (!equal) {
        auto da = digest_tables(a), db = digest_tables(b), dc = digest_tables(c);
        for (const auto& [table, digest] : da)
            EXPECT_TRUE(digest == db[table] && digest == dc[table])
                << table << ": A " << digest.rows << ", B " << db[table].rows << ", C " << dc[table].rows;
    }
    EXPECT_EQ(first.size(), db::sync_tables().size());
}

// The time from a write's answer to its row on the other two desks, over 200
// writes of three tables made in turn on the three desks. The figures are
// written to the test's record (p50, p99); the test asserts only that every
// write arrives.
TEST(Computers, TwoHundredMixedWritesEachArriveOnTheOtherTwoDesks) {
    ThreeDesks desks;
    const std::string patient =
        desks.a.ok("create_patient", {{"input", {{"first_name", "Ana"}, {"last_name", "Ruiz"}}}})["id"]
            .get<std::string>();
    const core::Json line = {{"description", "Plan"}, {"quantity", 1}, {"unit_price", 1000}};
    const std::string invoice =
        desks.a.ok("create_invoice", {{"input", {{"patient_id", patient}, {"items", {line}}}}})["id"]
            .get<std::string>();
    ASSERT_TRUE(desks.everywhere("SELECT COUNT(*) FROM invoices WHERE id = '" + invoice + "'", "1", 10s));

    struct Write {
        std::size_t desk;
        std::string table, id;
        std::chrono::steady_clock::time_point at;
        std::optional<std::chrono::steady_clock::time_point> seen[3];
    };
    std::vector<Write> writes;
    std::vector<db::Connection> readers;
    for (Computer* x : desks.all) readers.push_back(open_practice_file(*x));
    auto arrived = [&](std::size_t desk, const Write& w) {
        auto st = readers[desk].prepare("SELECT 1 FROM " + w.table + " WHERE id = ?");
        st.bind(1, w.id);
        return st.step();
    };
    auto look = [&] {
        const auto now = std::chrono::steady_clock::now();
        for (auto& w : writes)
            for (std::size_t d = 0; d < 3; ++d)
                if (d != w.desk && !w.seen[d] && arrived(d, w)) w.seen[d] = now;
    };
    for (int i = 0; i < 200; ++i) {
        const std::size_t desk = static_cast<std::size_t>(i) % 3;
        const Computer& x = *desks.all[desk];
        Write w{desk, "", "", {}, {}};
        switch (i % 3) {
            case 0:
                w.table = "patients";
                w.id = x.ok("create_patient",
                            {{"input", {{"first_name", "P" + std::to_string(i)}, {"last_name", "Desk"}}}})["id"]
                           .get<std::string>();
                break;
            case 1:
                w.table = "services";
                w.id = x.ok("create_service", {{"input", {{"name", "Service " + std::to_string(i)}}}})["id"]
                           .get<std::string>();
                break;
            default:
                w.table = "payments";
                w.id = x.ok("add_payment",
                            {{"input", {{"invoice_id", invoice}, {"amount", 1}, {"payment_method", "cash"}}}})["id"]
                           .get<std::string>();
                break;
        }
        w.at = std::chrono::steady_clock::now();
        writes.push_back(std::move(w));
        look();
    }
    const auto end = std::chrono::steady_clock::now() + 60s;
    auto all_seen = [&] {
        for (const auto& w : writes)
            for (std::size_t d = 0; d < 3; ++d)
                if (d != w.desk && !w.seen[d]) return false;
        return true;
    };
    while (!all_seen() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
        look();
    }
    std::vector<double> ms;
    std::size_t missing = 0;
    for (const auto& w : writes)
        for (std::size_t d = 0; d < 3; ++d) {
            if (d == w.desk) continue;
            if (!w.seen[d]) {
                ++missing;
                continue;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(*w.seen[d] - w.at).count());
        }
    EXPECT_EQ(missing, 0u);
    ASSERT_FALSE(ms.empty());
    std::sort(ms.begin(), ms.end());
    const double p50 = ms[ms.size() / 2];
    const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    ::testing::Test::RecordProperty("arrival_p50_ms", std::to_string(p50));
    ::testing::Test::RecordProperty("arrival_p99_ms", std::to_string(p99));
    std::cout << "[arrival] " << ms.size() << " arrivals: p50 " << p50 << " ms, p99 " << p99 << " ms" << std::endl;
}

// B edits three patients' cities offline while its clock runs five years
// ahead, then comes back with its clock right. The host refuses those edits;
// B lists them as stuck instead of letting their stamps beat every later edit
// of the others, takes A's later edit, and settles the other two as a person
// chooses: one sent again stamped now, one dropped for the practice's copy.
TEST(Computers, EditsStampedByAClockThatRanAheadAreListedAsStuckAndNoLongerBeatTheOtherDesks) {
    ThreeDesks desks;
    Computer& a = desks.a;
    Computer& b = desks.b;
    std::vector<std::string> patients;
    for (const char* name : {"Ana", "Blas", "Celia"})
        patients.push_back(a.ok("create_patient", {{"input", {{"first_name", name}, {"last_name", "Ruiz"},
                                                              {"city", "Lima"}}}})["id"]
                               .get<std::string>());
    auto city_sql = [](const std::string& id) { return "SELECT city FROM patients WHERE id = '" + id + "'"; };
    for (const auto& id : patients) ASSERT_TRUE(desks.everywhere(city_sql(id), "Lima", 10s)) << desks.seen(city_sql(id));

    // Offline, its clock five years ahead.
    desks.practice.stop(1);
    const long long five_years_ms = 5LL * 365 * 24 * 3600 * 1000;
    launch(b, desks.practice.home.root(), desks.practice.targets,
           {{"TALVENORA_CLOCK_OFFSET_MS", std::to_string(five_years_ms)}});
    b.call("crypto_bootstrap");
    b.ok("switch_organization_database", {{"organizationId", kPractice}});
    for (const auto& id : patients) b.ok("update_patient", {{"id", id}, {"input", {{"city", "Cusco"}}}});
    ASSERT_EQ(number(b, "SELECT COUNT(*) FROM field_timestamps WHERE field_name = 'city' AND updated_at > '2030'"),
              "3");

    // Its clock right again, it reconnects: the host refuses the three and B
    // lists them with their fields and stamp.
    desks.practice.stop(1);
    desks.practice.restart(1);
    core::Json stuck;
    ASSERT_TRUE(draining_until(b, 60s, [&] {
        stuck = b.ok("local_sync_stuck_changes")["stampedAhead"];
        return stuck.is_array() && stuck.size() == 3;
    })) << stuck.dump() << number(b, "SELECT group_concat(peer_device_id || ':' || entity_type || ':' || entity_id, ' ') FROM sync_stuck_changes");
    for (const auto& entry : stuck) {
        EXPECT_EQ(entry["entityType"], "patient");
        EXPECT_EQ(entry["fields"], core::Json::array({"city"}));
        EXPECT_TRUE(entry["stampedAt"].get<std::string>() > "2030") << entry.dump();
    }
    EXPECT_NE(b.errors().find("more than 24 hours ahead of this computer's clock"), std::string::npos);
    for (const auto& id : patients) {
        EXPECT_EQ(number(a, city_sql(id)), "Lima");
        EXPECT_EQ(number(desks.c, city_sql(id)), "Lima");
    }

    // A later edit on A lands on B although B's refused stamp is newer.
    a.ok("update_patient", {{"id", patients[0]}, {"input", {{"city", "Quito"}}}});
    EXPECT_TRUE(desks.everywhere(city_sql(patients[0]), "Quito", 10s)) << desks.seen(city_sql(patients[0]));
    // and B's own later edit of that patient travels again.
    b.ok("update_patient", {{"id", patients[0]}, {"input", {{"city", "Arequipa"}}}});
    EXPECT_TRUE(desks.everywhere(city_sql(patients[0]), "Arequipa", 10s)) << desks.seen(city_sql(patients[0]));

    // A choice is a sentence away from a typo.
    EXPECT_TRUE(b.call("local_sync_resolve_stamped_ahead",
                       {{"entityType", "patient"}, {"entityId", patients[1]}, {"choice", "later"}})
                    .contains("error"));
    // Sent again stamped now: every desk takes B's city.
    EXPECT_EQ(b.ok("local_sync_resolve_stamped_ahead",
                   {{"entityType", "patient"}, {"entityId", patients[1]}, {"choice", "send_now"}}),
              core::Json({{"fields", {"city"}}}));
    EXPECT_TRUE(desks.everywhere(city_sql(patients[1]), "Cusco", 10s)) << desks.seen(city_sql(patients[1]));
    // Dropped: B takes the practice's city.
    EXPECT_EQ(b.ok("local_sync_resolve_stamped_ahead",
                   {{"entityType", "patient"}, {"entityId", patients[2]}, {"choice", "take_practice_copy"}}),
              core::Json({{"fields", {"city"}}}));
    EXPECT_TRUE(desks.everywhere(city_sql(patients[2]), "Lima", 20s)) << desks.seen(city_sql(patients[2]));

    // Nothing is left stuck, and no stamp of a field people edit lies ahead
    // anywhere (the bookkeeping columns' stamps stay home and are never read).
    EXPECT_EQ(b.ok("local_sync_stuck_changes")["stampedAhead"], core::Json::array());
    const std::string ahead_sql =
        "SELECT COUNT(*) FROM field_timestamps WHERE updated_at > '2030' AND field_name NOT IN ('id', 'created_at', "
        "'updated_at')";
    EXPECT_TRUE(desks.everywhere(ahead_sql, "0", 10s)) << desks.seen(ahead_sql);
}

// A revoked computer is turned away at every try; it asks again ever less
// often (1 s doubling), so the host hears it only a handful of times a minute.
TEST(Computers, ARevokedFollowerBacksOffBetweenItsRefusedTries) {
    FakeCloud cloud;
    FakeAccountInput account;
    account.email = "owner@practice.test";
    account.password = "Practice8pass";
    account.first_name = "Ines";
    account.last_name = "Vega";
    const std::string owner = cloud.add_account(account);
    Practice practice(1, {{"TALVENORA_API_BASE_URL", cloud.url()}});
    Computer& host = practice.host();
    Computer& revoked = practice.all[1];
    host.ok("auth_me", {{"token", cloud.issue_tokens(owner).access_token}});
    host.ok("org_member_mirror_set", {{"members", core::Json::array({{{"qf_user_id", owner},
                                                                      {"email", "owner@practice.test"},
                                                                      {"display_name", "Ines Vega"},
                                                                      {"role", "owner"},
                                                                      {"status", "active"},
                                                                      {"sponsored", false},
                                                                      {"is_vip", false}}})}});
    practice.start();
    ASSERT_NE(revoked.line("[LocalSync] Snapshot imported: ", 60s), "");
    ASSERT_EQ(host.ok("local_sync_revoke_device", {{"deviceId", revoked.device_id}}), 1);
    ASSERT_NE(revoked.line("[LocalSync] Reconnecting in ", 20s), "");

    int tries = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (revoked.line("[LocalSync] Connecting to leader at ", left).empty()) break;
        ++tries;
        host.drain(10ms);
    }
    // 1, 2, 4, 8, 16 and 32 s apart (each within a quarter either way).
    EXPECT_GE(tries, 3);
    EXPECT_LE(tries, 8);
    // It knows why: the host said it was revoked, its status says so, and
    // it refuses to send a change rather than answer ok.
    core::Json refused = revoked.status();
    EXPECT_TRUE(refused["last_error"].is_string() &&
                refused["last_error"].get<std::string>().starts_with("ADMISSION_REFUSED:revoked:"))
        << refused.dump();
    EXPECT_EQ(refused["status"], "Revoked") << refused.dump();
    const core::Json sent = revoked.call(
        "local_sync_send_change",
        {{"deviceId", revoked.device_id},
         {"input", {{"entity_type", "patient"}, {"entity_id", "p-1"}, {"operation", "update"}, {"data", "{}"},
                    {"sync_version", 1}}}});
    EXPECT_EQ(sent.value("error", ""),
              "This computer was revoked from the practice's sync, so its changes are not sent. An owner or "
              "administrator can restore it on the device hosting sync.")
        << sent.dump();
    EXPECT_EQ(host.status()["admission_refusals"][0]["reason"], "revoked") << host.status().dump();
}

}  // namespace
}  // namespace talvenora::testing
