// Every write of the domains, through the dispatcher on an organization
// database, leaves one pending change-log row per written entity, and the
// record of the same write through "record_sync_change" answers that row.
#include <functional>
#include <string>
#include <vector>

#include "../../documents/document_bytes.hpp"
#include "app_fixture.hpp"
#include "core/clock.hpp"
#include "db/hlc.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// One row that a case says it wrote. The loop finds its log entry by entity_type and id, and reads
// the row's own version from table. The two operations can differ: creating a patient is logged as
// "update" while a caller reports "create".
struct Written {
    std::string entity_type;
    std::string table;
    std::string id;
    std::string operation;     // what the core logs
    std::string interface_op;  // what a caller's own record of the write reports
};

class DomainWrites : public LanDataFixture {
protected:
    // The highest rowid serves as a mark: rows added later have a greater one, so "rowid > mark"
    // selects what a step logged. An empty log gives 0 through COALESCE, since MAX over no rows is
    // null.
    std::int64_t position() { return sql_int("SELECT COALESCE(MAX(rowid), 0) FROM sync_changelog"); }
    std::string str(const Json& j) { return j.get<std::string>(); }
};

// Each case is a command plus the list of rows it should have logged. The loop runs the command,
// checks the log for every listed row, and then reports the same write again as the interface
// would, expecting the existing entry back instead of a second one.
TEST_F(DomainWrites, EachWrittenEntityLeavesOnePendingRowThatTheInterfaceRecordAnswers) {
    // Rows a case works on, made by the cases before it.
    std::string patient, appointment, member = "m1";
    // A patient for the cases that need one to refer to. It is separate from the patient created
    // below, which is deleted and restored along the way.
    sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p-fixed', 'Eva', 'Sol')");

    struct Case {
        const char* name;
        std::function<std::vector<Written>()> run;
    };
    // The order matters. The first patient case and the first appointment case store the new id in
    // the variables above, and the cases after them work on that row. The lambdas capture by
    // reference, so they see the id although the table is built before any case has run.
    const std::vector<Case> cases = {
        {"patient create",
         [&] {
             patient = str(ok("create_patient", {{"input", {{"first_name", "Ana"}, {"last_name", "Ruiz"}}}})["id"]);
             return std::vector<Written>{{"patient", "patients", patient, "update", "create"}};
         }},
        {"patient update",
         [&] {
             ok("update_patient", {{"id", patient}, {"input", {{"notes", "allergic"}}}});
             return std::vector<Written>{{"patient", "patients", patient, "update", "update"}};
         }},
        {"patient delete",
         [&] {
             // The restore case that follows depends on this deletion having gone through.
             ok("delete_patient", {{"id", patient}});
             return std::vector<Written>{{"patient", "patients", patient, "delete", "delete"}};
         }},
        {"patient restore",
         [&] {
             EXPECT_EQ(ok("restore_patient", {{"id", patient}}), true);
             return std::vector<Written>{{"patient", "patients", patient, "restore", "restore"}};
         }},
        {"appointment create",
         [&] {
             appointment = str(ok("create_appointment", {{"input",
                                                          {{"patient_id", "p-fixed"},
                                                           {"date", "2025-03-07"},
                                                           {"start_time", "09:00"},
                                                           {"end_time", "10:00"}}}})["id"]);
             return std::vector<Written>{{"appointment", "appointments", appointment, "update", "create"}};
         }},
        {"appointment move",
         [&] {
             // Date, start and end change together, yet the loop expects a single pending row for
             // the appointment, not one per field.
             ok("update_appointment",
                {{"id", appointment},
                 {"input", {{"date", "2025-03-08"}, {"start_time", "11:00"}, {"end_time", "12:00"}}}});
             return std::vector<Written>{{"appointment", "appointments", appointment, "update", "update"}};
         }},
        {"appointment cancel",
         [&] {
             ok("cancel_appointment", {{"id", appointment}, {"reason", "ill"}});
             return std::vector<Written>{{"appointment", "appointments", appointment, "update", "update"}};
         }},
        {"clinical record",
         [&] {
             const std::string id = str(ok("create_record", {{"input",
                                                              {{"patient_id", "p-fixed"},
                                                               {"record_type", "consultation"},
                                                               {"title", "Visit"},
                                                               {"content", "Seen"}}}})["id"]);
             return std::vector<Written>{{"record", "records", id, "update", "create"}};
         }},
        {"document",
         [&] {
             const std::string id = str(ok("upload_document", {{"input",
                                                                {{"original_filename", "x.txt"},
                                                                 {"file_data", byte_array("hello")},
                                                                 {"patient_id", "p-fixed"}}}})["id"]);
             return std::vector<Written>{{"document", "documents", id, "update", "create"}};
         }},
        {"service",
         [&] {
             const std::string id = str(ok("create_service", {{"input", {{"name", "Exam"}}}})["id"]);
             return std::vector<Written>{{"service", "services", id, "update", "create"}};
         }},
        {"inventory item with its first movement",
         [&] {
             // The opening stock of 5 is what makes the command write a movement as well, so one
             // call has two entities to log.
             const std::string id =
                 str(ok("create_inventory_item", {{"input", {{"name", "Gauze"}, {"quantity_in_stock", 5}}}})["id"]);
             // The command's answer is used for the item's id alone, so the movement is looked up
             // through the item it belongs to. It is logged as "create", unlike the item, which is
             // logged as "update".
             const std::string movement =
                 sql_text("SELECT id FROM inventory_transactions WHERE item_id = '" + id + "'");
             return std::vector<Written>{
                 {"inventory_item", "inventory_items", id, "update", "create"},
                 {"inventory_transaction", "inventory_transactions", movement, "create", "create"}};
         }},
        {"invoice with lines",
         [&] {
             // The same line is sent twice on purpose: two identical lines still have to become
             // two entities, each with a log row of its own.
             Json line = {{"description", "Exam"}, {"quantity", 1}, {"unit_price", 100}};
             const std::string id =
                 str(ok("create_invoice", {{"input", {{"patient_id", "p-fixed"}, {"items", {line, line}}}}})["id"]);
             std::vector<Written> out{{"invoice", "invoices", id, "update", "create"}};
             auto conn = pool_->acquire();
             auto st = conn->prepare("SELECT id FROM invoice_items WHERE invoice_id = ? ORDER BY id");
             st.bind(1, id);
             while (st.step()) out.push_back({"invoice_item", "invoice_items", st.text(0), "update", "create"});
             // One invoice and two lines make three. Without this check a lost line would merely
             // shorten the list, and the loop would have nothing to complain about.
             EXPECT_EQ(out.size(), 3u);
             return out;
         }},
        {"stock placement revived after a received deletion",
         [&] {
             const std::string item =
                 str(ok("create_inventory_item", {{"input", {{"name", "Swabs"}, {"quantity_in_stock", 9}}}})["id"]);
             const std::string shelf = str(ok("create_inventory_location", {{"input", {{"name", "Shelf"}}}})["id"]);
             // The same request is sent twice. The first makes the placement, and the second,
             // after the deletion below, has to bring it back.
             const Json place = {{"item_id", item}, {"location_id", shelf}, {"quantity", 4}};
             ok("set_item_stock_at_location", {{"input", place}});
             // The placement's id is built from the item and the location, so setting the same
             // pair again meets the deleted row instead of making a new one.
             const std::string row = "stk-" + item + "-" + shelf;
             // With every earlier row marked as sent, the pending row found later can only come
             // from the second request.
             sql("UPDATE sync_changelog SET is_synced = 1");  // sent to the others
             // Another computer removed the placement; the apply leaves the row
             // deleted and an already synchronized change-log row.
             sql("UPDATE inventory_stock SET is_deleted = 1, sync_version = sync_version + 1, "
                 "last_modified_device = 'peer' WHERE id = '" +
                 row + "'");
             // The version is copied from the placement after it was raised, so the log and the
             // row agree as they would after a real apply. The id differs from the one in the next
             // case because both cases write to the same log.
             sql("INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, "
                 "created_at, is_synced) SELECT 'applied-2', 'inventory_stock', id, 'delete', '{}', sync_version, "
                 "'peer', '2025-01-01T00:00:00+00:00', 1 FROM inventory_stock WHERE id = '" +
                 row + "'");
             // The loop took its own mark before the item, the shelf and the first placement were
             // logged. This one is taken after all the preparation, so it covers the revival
             // alone.
             const std::int64_t mark = position();
             ok("set_item_stock_at_location", {{"input", place}});
             // This counts rows of every entity type, while the loop looks at the placement's
             // rows. Together they show that the revival logs the placement once and nothing
             // beside it.
             EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE rowid > " + std::to_string(mark)), 1);
             return std::vector<Written>{{"inventory_stock", "inventory_stock", row, "restore", "restore"}};
         }},
        {"member specialty revived after a received deletion",
         [&] {
             // The specialties row carries the member's own id, which is why the statements below
             // look for 'm1' both as the row and as the logged entity.
             ok("set_member_specialty", {{"userId", member}, {"specialties", {"Ortho"}}});
             sql("UPDATE sync_changelog SET is_synced = 1 WHERE entity_id = 'm1'");  // sent to the others
             // Another computer removed it; the apply writes the row and an
             // already synchronized change-log row.
             sql("UPDATE member_specialties SET is_deleted = 1, sync_version = sync_version + 1, "
                 "last_modified_device = 'peer' WHERE id = 'm1'");
             sql("INSERT INTO sync_changelog (id, entity_type, entity_id, operation, data, sync_version, device_id, "
                 "created_at, is_synced) SELECT 'applied-1', 'member_specialty', 'm1', 'delete', '{}', sync_version, "
                 "'peer', '2025-01-01T00:00:00+00:00', 1 FROM member_specialties WHERE id = 'm1'");
             const std::int64_t mark = position();
             // The list differs from the first one, so this call revives the row and changes its
             // content at once. It must still give one log row, and that row says "restore".
             ok("set_member_specialty", {{"userId", member}, {"specialties", {"Endo"}}});
             EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE rowid > " + std::to_string(mark)), 1);
             return std::vector<Written>{{"member_specialty", "member_specialties", member, "restore", "restore"}};
         }},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the case runs, so that rows left by earlier cases for the same entity are
        // not counted. The patient, for example, is written by four cases in a row.
        const std::int64_t mark = position();
        const std::vector<Written> written = c.run();
        for (const Written& w : written) {
            SCOPED_TRACE(w.entity_type + " " + w.id);
            // The text starts at FROM so that it can follow different SELECT lists. It keeps to
            // pending rows, which leaves out the received deletions that two of the cases insert
            // as already synchronized.
            const std::string where = " FROM sync_changelog WHERE entity_type = '" + w.entity_type +
                                      "' AND entity_id = '" + w.id + "' AND is_synced = 0";
            const std::string newest = where + " ORDER BY rowid DESC LIMIT 1";
            // An assertion, because the queries below read the newest pending row and would mean
            // little without exactly one new row. A failure here ends the whole test, and the
            // later cases do not run.
            ASSERT_EQ(sql_int("SELECT COUNT(*)" + where + " AND rowid > " + std::to_string(mark)), 1);
            EXPECT_EQ(sql_text("SELECT operation" + newest), w.operation);
            // The version in the log must be the one the row itself carries after the write.
            const std::int64_t version = sql_int("SELECT sync_version FROM " + w.table + " WHERE id = '" + w.id + "'");
            EXPECT_EQ(sql_int("SELECT sync_version" + newest), version);

            // The interface's record after the command adds nothing and answers the core's row.
            const std::int64_t before = position();
            // The version is asked for through the command, as a caller would do, and handed back
            // unchanged in the record below.
            const Json asked_version =
                ok("get_entity_sync_version", {{"entityType", w.entity_type}, {"entityId", w.id}});
            // The operation sent here is the caller's word for the write. After a create it is
            // "create", but the answer has to carry the core's "update", which shows that the
            // stored entry is returned and not an echo of the input.
            Json entry = ok("record_sync_change", {{"input",
                                                    {{"entity_type", w.entity_type},
                                                     {"entity_id", w.id},
                                                     {"operation", w.interface_op},
                                                     {"data", "{}"},
                                                     {"sync_version", asked_version}}}});
            EXPECT_EQ(position(), before);
            EXPECT_EQ(entry["id"], sql_text("SELECT id" + newest));
            EXPECT_EQ(entry["operation"], w.operation);
            EXPECT_EQ(entry["sync_version"], version);
        }
    }
}

// A write refused by the domain, or one whose row is missing, logs nothing.
TEST_F(DomainWrites, FailedWritesLeaveNoChangeLogRow) {
    // One mark covers all three refused writes, since each of them must leave the log where it
    // was.
    const std::int64_t before = position();
    error("update_patient", {{"id", "nobody"}, {"input", {{"notes", "x"}}}});
    error("cancel_appointment", {{"id", "nothing"}});
    // The quantity of the single line is what the domain refuses here. Neither the invoice nor its
    // line may reach the log.
    error("create_invoice",
          {{"input",
            {{"patient_id", "p1"},
             {"items", Json::array({{{"description", "A"}, {"quantity", 2e9}, {"unit_price", 1}}})}}}});
    EXPECT_EQ(position(), before);
}

// A computer whose clock runs three days ahead of the host's stamps its
// writes at most a day past the host's clock, says so once on standard error,
// and reports how far ahead it ran; before the host's time is heard, and
// within the day, stamps follow its own clock.
TEST_F(DomainWrites, AWriteIsStampedAtMostADayPastTheHostsClock) {
    using namespace std::chrono;
    // Read once. The clock sources below return this moment plus a fixed lead, so the computer's
    // clock stands still at a known distance from the host's.
    const auto real = system_clock::now();
    // Puts the clock back in a destructor because a failed assertion leaves the test early, and
    // the settings would otherwise carry over into later tests. The source is reset first, so the
    // stamp state is then set from the clock after it has been put back.
    struct Restore {
        ~Restore() {
            core::Clock::set_source({});
            db::testing::hlc_forget_host_time();
            db::testing::hlc_set_state(db::wall_clock_millis(), 0);
        }
    } restore;
    // Reads the newest stamp of the patient's notes in milliseconds. An unreadable or missing
    // stamp fails the test and counts as 0. The callers update the notes after creating the
    // patient, because the creation does not set that field.
    auto stamp_of = [&](const std::string& id) {
        auto t =
            db::parse_hlc(sql_text("SELECT MAX(updated_at) FROM field_timestamps WHERE entity_type = 'patient' "
                                   "AND entity_id = '" +
                                   id + "' AND field_name = 'notes'"));
        EXPECT_TRUE(t) << id;
        return t ? t->millis : 0;
    };
    const std::int64_t host = duration_cast<milliseconds>(real.time_since_epoch()).count();
    constexpr std::int64_t kDay = 86'400'000;

    // Two hours ahead of the host: within the day, the stamp is the clock's.
    core::Clock::set_source([real] { return real + hours(2); });
    // Clears the last stamp handed out. A later one left from before could otherwise push the new
    // stamp forward and hide what the clock contributes.
    db::testing::hlc_set_state(0, 0);
    db::hlc_note_host_time(core::rfc3339(real));
    const std::string near =
        str(ok("create_patient", {{"input", {{"first_name", "Ana"}, {"last_name", "Ruiz"}}}})["id"]);
    ok("update_patient", {{"id", near}, {"input", {{"notes", "a"}}}});
    // Two hours are 7,200,000 milliseconds, well below the day of 86,400,000, so the stamp is not
    // held back and the reported lead below has no value.
    EXPECT_GE(stamp_of(near), host + 2 * 3'600'000);
    EXPECT_FALSE(db::hlc_clamped_ahead_millis());

    // Three days ahead: held at the host's clock plus a day, logged once.
    core::Clock::set_source([real] { return real + hours(72); });
    ::testing::internal::CaptureStderr();
    const std::string far = str(ok("create_patient", {{"input", {{"first_name", "Eva"}, {"last_name", "Sol"}}}})["id"]);
    ok("update_patient", {{"id", far}, {"input", {{"notes", "c"}}}});
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::int64_t stamped = stamp_of(far);
    // The lead would be 259,200,000 milliseconds unclamped. The stamp must lie between 86,400,000
    // and 86,460,000 past the host's time, where the extra minute leaves room for the time the
    // test itself takes.
    EXPECT_LE(stamped, host + kDay + 60'000) << "the host's clock as heard, plus the time passed since, plus a day";
    EXPECT_GE(stamped, host + kDay);
    const std::string line = "local writes are stamped at most 24 hours ahead of it";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    // The first and the last occurrence are at the same place, so the line was printed once
    // although both the creation and the update were stamped.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "said once: " << log;
    ASSERT_TRUE(db::hlc_clamped_ahead_millis());
    // What is reported is the full lead over the host, about 72 hours, and not the 48 hours by
    // which it exceeds the limit.
    EXPECT_NEAR(static_cast<double>(*db::hlc_clamped_ahead_millis()), 72.0 * 3'600'000, 60'000.0);

    // Without a host time heard, the clock is this computer's own.
    db::testing::hlc_forget_host_time();
    // The clock source still runs 72 hours ahead. This patient's notes were last stamped two hours
    // ahead, so a stamp at 72 hours can only come from this update.
    ok("update_patient", {{"id", near}, {"input", {{"notes", "d"}}}});
    EXPECT_GE(stamp_of(near), host + 72 * 3'600'000);
}

}  // namespace
}  // namespace talvenora::testing
