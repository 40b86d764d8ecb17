// The shared write path on a real migrated database: versions, device,
// field stamps, change-log rows and audit rows.
#include "db/write_path.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/text.hpp"
#include "db/actor.hpp"
#include "db/field_capture.hpp"
#include "db/hlc.hpp"
#include "platform/machine_id.hpp"
#include "support/command_fixture.hpp"

using namespace talvenora;
using core::Json;

namespace {

// Drives the shared write functions against one patient, one invoice, one invoice item and one
// payment, then counts what each write left in the change log, the audit log and the field stamps.
// A successful write raises the row's sync_version, notes the device, stamps the changed fields
// and adds its log rows, all in one transaction. WriteScope groups several such writes and keeps
// them only if commit() is reached. The tests cover that path, the ways it can fail halfway, and
// the rule that one write yields one change-log row. The audit actor is shared state outside the
// database, so it is reset around each test.
struct WritePath : talvenora::testing::CommandFixture {
    void SetUp() override {
        CommandFixture::SetUp();
        // Without an actor the audit rows carry a NULL account, which the soft-delete test relies
        // on.
        db::set_audit_actor(std::nullopt);
        // The payment starts with a NULL sync_version on purpose, so that its first write shows
        // how a missing version is counted.
        sql("INSERT INTO patients (id, first_name, last_name, phone, email) VALUES ('p1', 'Ana', 'Ruiz', '555', "
            "'a@example.invalid');"
            "INSERT INTO invoices (id, invoice_number, patient_id, issue_date) VALUES ('inv1', 'INV-1', 'p1', "
            "'2025-01-01');"
            "INSERT INTO invoice_items (id, invoice_id, description) VALUES ('it1', 'inv1', 'x');"
            "INSERT INTO payments (id, invoice_id, amount, payment_date, sync_version) VALUES ('pay1', 'inv1', 10, "
            "'2025-01-01', NULL);");
        // The inserts above are setup, not writes under test.
        sql("DELETE FROM sync_field_capture");
    }
    void TearDown() override {
        // Reset here as well, so an actor such as "staff-7" does not carry over into tests that
        // use another fixture.
        db::set_audit_actor(std::nullopt);
        CommandFixture::TearDown();
    }

    // The condition is pasted into the SQL as it stands; "1" is true for every row and so counts
    // the whole table.
    std::int64_t changelog(const std::string& where) {
        return sql_int("SELECT COUNT(*) FROM sync_changelog WHERE " + where);
    }
    std::int64_t audits(const std::string& where) { return sql_int("SELECT COUNT(*) FROM audit_log WHERE " + where); }
    // There is one stamp per tracked field, so the result is the number of stamped fields of that
    // entity.
    std::int64_t stamps(const std::string& type, const std::string& id) {
        return sql_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_type = '" + type + "' AND entity_id = '" +
                       id + "'");
    }
};

TEST_F(WritePath, SoftDeleteOfChildByTableOrEntityType) {
    // The table name and the entity type must lead to the same row and the same log entries, which
    // are written under "payment" in both passes.
    for (const char* target : {"payments", "payment"}) {
        // Back to NULL as well as undeleted, because the second pass expects version 1 again.
        sql("UPDATE payments SET is_deleted = 0, sync_version = NULL WHERE id = 'pay1'");
        sql("DELETE FROM sync_changelog; DELETE FROM audit_log;");
        const std::string device = platform::get_device_id();
        // The return value is the new version: NULL counts as 0, so the first write gives 1.
        EXPECT_EQ(db::soft_delete_in_transaction(pool(), target, "pay1", device), 1) << target;
        EXPECT_EQ(sql_int("SELECT is_deleted FROM payments WHERE id = 'pay1'"), 1);
        EXPECT_EQ(sql_optional("SELECT last_modified_device FROM payments WHERE id = 'pay1'"), device);
        EXPECT_EQ(changelog("entity_type = 'payment' AND entity_id = 'pay1' AND operation = 'delete' AND data = '{}' "
                            "AND sync_version = 1 AND is_synced = 0"),
                  1);
        EXPECT_EQ(audits("action = 'delete' AND entity_type = 'payment' AND entity_id = 'pay1' AND "
                         "actor_account_id IS NULL"),
                  1);
    }
}

// A parent's soft delete is logged in the write's own transaction, like a
// child's; the domain's explicit log call after it finds that row.
TEST_F(WritePath, SoftDeleteOfParentIsLoggedByTheWrite) {
    {
        auto conn = pool().acquire();
        db::Transaction tx(*conn);
        // The patient starts at version 1, so the delete returns 2, and the change-log row below
        // must carry the same number.
        EXPECT_EQ(db::soft_delete_row(*conn, "patients", "p1", "dev-a"), 2);
        db::log_row_change(*conn, "patients", "p1", "delete", "dev-a");
        tx.commit();
    }
    // Counts the whole table, so a second row written by the explicit call would show up whatever
    // its contents.
    EXPECT_EQ(changelog("1"), 1);
    EXPECT_EQ(changelog("entity_type = 'patient' AND entity_id = 'p1' AND operation = 'delete' AND data = '{}' AND "
                        "sync_version = 2 AND device_id = 'dev-a' AND is_synced = 0"),
              1);
    EXPECT_EQ(audits("action = 'delete' AND entity_type = 'patient'"), 1);
}

// The newest pending row of this device, this version and the same kind of
// change stands for a second record of the same write; anything else is a
// change of its own.
TEST_F(WritePath, ExplicitLogAfterTheWriteAddsNoTwin) {
    // The field rows is the number of change-log rows expected for p1 after both calls: 1 when the
    // explicit call finds the write's own row, 2 when it adds another.
    struct Case {
        const char* name;
        const char* operation;
        const char* device;
        const char* between;  // SQL run between the write and the explicit log call
        std::int64_t rows;
    };
    // "create" and "insert" count as the same kind of change as the recorded update, while
    // "delete" and "restore" do not. The last three cases each break one other condition: the
    // device, the pending state or the version.
    const Case cases[] = {
        {"update", "update", "dev-a", nullptr, 1},
        {"create", "create", "dev-a", nullptr, 1},
        {"insert", "insert", "dev-a", nullptr, 1},
        {"delete", "delete", "dev-a", nullptr, 2},
        {"restore", "restore", "dev-a", nullptr, 2},
        {"other device", "update", "dev-b", nullptr, 2},
        {"already sent", "update", "dev-a", "UPDATE sync_changelog SET is_synced = 1", 2},
        {"newer version", "update", "dev-a", "UPDATE patients SET sync_version = sync_version + 1", 2},
    };
    for (const Case& c : cases) {
        // Each case starts from version 1 and an empty log, so the recorded update is at version 2
        // every time.
        sql("DELETE FROM sync_changelog; UPDATE patients SET sync_version = 1 WHERE id = 'p1'");
        auto conn = pool().acquire();
        db::Transaction tx(*conn);
        // The case name becomes part of the phone, so each round really changes the value.
        db::record_row_update(*conn, "patients", "p1", "dev-a", Json{{"phone", std::string("55") + c.name}});
        // Runs in the same open transaction, after the write's row exists. In the "newer version"
        // case the row moves on to version 3 while the logged change stays at 2, so the two no
        // longer match.
        if (c.between) conn->execute(c.between);
        db::log_row_change(*conn, "patient", "p1", c.operation, c.device);
        tx.commit();
        EXPECT_EQ(changelog("entity_id = 'p1'"), c.rows) << c.name;
    }
}

// A write that fails after its change-log row was inserted takes the row with it.
TEST_F(WritePath, FailedWriteLeavesNoChangeLogRow) {
    // The update succeeds first and the missing invoice then throws, so commit() is not reached.
    // The scope's destructor takes back the phone together with its log row.
    EXPECT_THROW(
        {
            db::WriteScope w(pool());
            w.update_row("patients", "p1", {{"phone", "557"}});
            w.soft_delete("invoices", "missing");
            w.commit();
        },
        db::DbError);
    EXPECT_EQ(changelog("1"), 0);
    EXPECT_EQ(sql_optional("SELECT phone FROM patients WHERE id = 'p1'"), "555");
}

// Eight writers of one row each leave their own change with their own version.
TEST_F(WritePath, ConcurrentUpdatesOfOneRowLogEveryVersion) {
    std::vector<std::thread> threads;
    // Each thread opens its own scope and takes i by value. The versions stay distinct only if
    // reading and raising sync_version cannot interleave between scopes.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            db::WriteScope w(pool());
            w.update_row("patients", "p1", {{"phone", "60" + std::to_string(i)}});
            w.commit();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(changelog("entity_type = 'patient' AND entity_id = 'p1' AND operation = 'update'"), 8);
    EXPECT_EQ(sql_int("SELECT COUNT(DISTINCT sync_version) FROM sync_changelog WHERE entity_id = 'p1'"), 8);
    // From version 1, eight updates end at 9. With eight distinct values, the log holds exactly 2
    // to 9, with no gap.
    EXPECT_EQ(sql_int("SELECT MAX(sync_version) FROM sync_changelog WHERE entity_id = 'p1'"), 9);
}

TEST_F(WritePath, MissingRowFailsAndRecordsNothing) {
    // Zero matched rows is an error rather than a silent success, and it must come before anything
    // is logged or audited.
    EXPECT_THROW(db::soft_delete_in_transaction(pool(), "patients", "nope", "dev"), db::DbError);
    EXPECT_THROW(db::record_row_update_in_transaction(pool(), "payment", "nope", "dev", Json::object()), db::DbError);
    EXPECT_EQ(changelog("1"), 0);
    EXPECT_EQ(audits("1"), 0);
}

TEST_F(WritePath, RecordedUpdateStampsOnlyChangedFields) {
    // The actor set here has to reach the audit row as actor_account_id.
    db::set_audit_actor("staff-7");
    {
        db::WriteScope w(pool());
        // The phone changes; the e-mail is reported but written unchanged.
        std::int64_t v = w.update_row("patients", "p1", {{"phone", "556"}, {"email", "a@example.invalid"}});
        EXPECT_EQ(v, 2);  // patients start at sync_version 1
        w.commit();
    }
    EXPECT_EQ(sql_optional("SELECT phone FROM patients WHERE id = 'p1'"), "556");
    EXPECT_EQ(sql_optional("SELECT last_modified_device FROM patients WHERE id = 'p1'"), platform::get_device_id());
    // No stamp existed: the changed phone gets the clock time, the untouched
    // but tracked e-mail the zero time.
    auto phone_at = sql_optional(
        "SELECT updated_at FROM field_timestamps WHERE entity_type = 'patient' AND entity_id = 'p1' AND field_name = "
        "'phone'");
    auto email_at = sql_optional(
        "SELECT updated_at FROM field_timestamps WHERE entity_type = 'patient' AND entity_id = 'p1' AND field_name = "
        "'email'");
    ASSERT_TRUE(phone_at && email_at);
    // A field whose value really changed gets a clock time. The unchanged e-mail gets the zero
    // time, which sorts below the times the clock hands out, so it does not pose as a recent edit.
    EXPECT_NE(*phone_at, db::kHlcZeroTime);
    EXPECT_EQ(*email_at, db::kHlcZeroTime);
    // The hash covers the canonical JSON text, so the quotes around 556 are part of the input.
    EXPECT_EQ(sql_optional("SELECT value_hash FROM field_timestamps WHERE entity_id = 'p1' AND field_name = 'phone'"),
              core::sha256_hex("\"556\""));
    // The write logs itself, with the values it reported.
    EXPECT_EQ(changelog("1"), 1);
    // The keys come out sorted, e-mail before phone, although the call names the phone first. The
    // unchanged e-mail is included because data holds what was reported, not what differed.
    EXPECT_EQ(changelog("entity_type = 'patient' AND entity_id = 'p1' AND operation = 'update' AND sync_version = 2 "
                        "AND data = '{\"email\":\"a@example.invalid\",\"phone\":\"556\"}'"),
              1);
    EXPECT_EQ(audits("action = 'mutate' AND entity_type = 'patient' AND actor_account_id = 'staff-7'"), 1);
    // The captured changes are used up by the write; rows left here could be taken for changes of
    // a later write.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_field_capture"), 0);

    // A second update with the same phone writes no new stamp for it.
    {
        db::WriteScope w(pool());
        // Only the city is new. The phone is written with the value it already has, so its earlier
        // stamp must survive.
        w.update_row("patients", "p1", {{"phone", "556"}, {"city", "Oaxaca"}});
        w.commit();
    }
    EXPECT_EQ(sql_optional("SELECT updated_at FROM field_timestamps WHERE entity_id = 'p1' AND field_name = 'phone'"),
              phone_at);
    // Phone and e-mail from the first write plus city from the second make three.
    EXPECT_EQ(stamps("patient", "p1"), 3);
}

TEST_F(WritePath, UpdateRowKeepsNumbersBeyondTheSignedRange) {
    {
        db::WriteScope w(pool());
        // This is 2^64 - 1, which would turn into -1 in a signed 64-bit integer. The check for
        // more than 1.8e19 lies well above the signed maximum of about 9.2e18, so it accepts only
        // a value that kept its size.
        w.update_row("invoice_items", "it1", {{"total", std::uint64_t{18446744073709551615ULL}}});
        w.commit();
    }
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM invoice_items WHERE id = 'it1' AND total > 1.8e19"), 1);
}

TEST_F(WritePath, RecordedUpdateOfChildWritesChangeLogWithCanonicalData) {
    {
        db::WriteScope w(pool());
        // Here the caller runs its own UPDATE on the scope's connection, and record_update adds
        // the bookkeeping afterwards. Both must use the same scope, so that the change and its
        // records commit together.
        w.conn().prepare("UPDATE invoice_items SET total = 5.0, description = 'y' WHERE id = 'it1'").run();
        w.record_update("invoice_items", "it1", {{"total", 5.0}, {"description", "y"}});
        w.commit();
    }
    // The total stays "5.0" and does not become "5"; the two texts would have different
    // fingerprints.
    EXPECT_EQ(changelog("entity_type = 'invoice_item' AND operation = 'update' AND "
                        "data = '{\"description\":\"y\",\"total\":5.0}'"),
              1);
    EXPECT_EQ(audits("action = 'mutate' AND entity_type = 'invoice_item'"), 1);
    EXPECT_EQ(stamps("invoice_item", "it1"), 2);
}

TEST_F(WritePath, ScopeWithoutCommitLeavesNothing) {
    {
        db::WriteScope w(pool());
        // The scope ends without commit(), so its destructor discards the row change together with
        // the stamp and the audit row.
        w.update_row("patients", "p1", {{"phone", "999"}});
    }
    EXPECT_EQ(sql_optional("SELECT phone FROM patients WHERE id = 'p1'"), "555");
    EXPECT_EQ(stamps("patient", "p1"), 0);
    EXPECT_EQ(audits("1"), 0);
}

TEST_F(WritePath, FailedAuditInsertNeverFailsTheWrite) {
    // Renaming the table makes each audit insert fail with an ordinary error that leaves the
    // transaction open, so the write can carry on and still return version 2.
    sql("ALTER TABLE audit_log RENAME TO audit_log_away");
    EXPECT_EQ(db::record_row_update_in_transaction(pool(), "invoices", "inv1", "dev", Json{{"notes", "n"}}), 2);
    // The table has to be back before the last check, which counts its rows.
    sql("ALTER TABLE audit_log_away RENAME TO audit_log");
    EXPECT_EQ(stamps("invoice", "inv1"), 1);
    EXPECT_EQ(audits("1"), 0);
}

// An audit failure that makes the database roll back the whole transaction
// cannot leave the write committed: it fails the write, and the writes after
// it in the same scope never run outside the transaction.
TEST_F(WritePath, AuditFailureThatEndsTheTransactionFailsTheWrite) {
    // RAISE(ROLLBACK) ends the whole transaction, unlike an ordinary insert error. The WHEN clause
    // limits it to invoices, so a patient delete would pass the trigger if it were still run.
    sql("CREATE TRIGGER audit_rollback BEFORE INSERT ON audit_log WHEN NEW.entity_type = 'invoice' "
        "BEGIN SELECT RAISE(ROLLBACK, 'disk gone'); END");
    EXPECT_THROW(
        {
            db::WriteScope w(pool());
            w.soft_delete("invoices", "inv1");
            w.soft_delete("patients", "p1");
            w.commit();
        },
        db::DbError);
    // The single-call form must fail in the same way and not report a version for a change the
    // database has already undone.
    EXPECT_THROW(db::record_row_update_in_transaction(pool(), "invoices", "inv1", "dev", Json{{"notes", "n"}}),
                 db::DbError);
    sql("DROP TRIGGER audit_rollback");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM invoices WHERE id = 'inv1' AND is_deleted = 0 AND sync_version = 1"), 1);
    // If the scope carried on after the rollback, the patient's delete would run outside any
    // transaction and stay. The row being intact shows that it did not.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM patients WHERE id = 'p1' AND is_deleted = 0"), 1);
    EXPECT_EQ(stamps("invoice", "inv1"), 0);
    EXPECT_EQ(audits("1"), 0);
}

TEST_F(WritePath, UnknownTargetsAreUnauditedAndNeverUnquoted) {
    // A name without a mapping comes back unchanged as both table and entity type.
    auto t = db::resolve_write_target("notifications");
    EXPECT_EQ(t.table, "notifications");
    EXPECT_EQ(t.entity_type, "notifications");
    {
        auto conn = pool().acquire();
        // Both audit helpers ignore an unknown type without throwing, while "payments" is still
        // translated to "payment" and recorded.
        db::insert_audit_log(*conn, "delete", "notifications", "n1");
        db::audit_row_delete(*conn, "notifications", "n1");
        db::audit_row_delete(*conn, "payments", "pay1");
    }
    EXPECT_EQ(audits("entity_type = 'notifications'"), 0);
    EXPECT_EQ(audits("entity_type = 'payment' AND action = 'delete'"), 1);
    // A name that is not a plain identifier never reaches SQL text.
    EXPECT_THROW(db::soft_delete_in_transaction(pool(), "patients; DROP TABLE patients", "p1", "dev"), db::DbError);
    // The patients table still exists with its single row, so the text after the semicolon was not
    // executed.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM patients"), 1);
}

TEST_F(WritePath, ChangeLogHelpers) {
    auto conn = pool().acquire();
    // An absent row reads as version 0 instead of raising an error, and the explicit log call
    // below then records the change with that 0.
    EXPECT_EQ(db::read_row_sync_version(*conn, "patients", "absent"), 0);
    db::log_row_change(*conn, "patient", "absent", "update", "dev");
    EXPECT_EQ(changelog("entity_type = 'patient' AND entity_id = 'absent' AND sync_version = 0"), 1);
    // This helper writes only for child tables. Patients are a parent type, so the call adds
    // nothing, while the same call for an invoice item adds its delete row.
    db::log_child_row_delete(*conn, "patients", "p1", "dev");
    EXPECT_EQ(changelog("entity_id = 'p1'"), 0);
    db::log_child_row_delete(*conn, "invoice_items", "it1", "dev");
    EXPECT_EQ(changelog("entity_type = 'invoice_item' AND operation = 'delete'"), 1);
}

}  // namespace
