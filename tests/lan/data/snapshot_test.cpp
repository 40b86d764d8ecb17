// Snapshots: the document's reading and writing rules, the export, the
// import into an empty and into a populated database, the file commands and
// attachment transfer over the attachment store.
#include "lan/data/snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "access/access_cache.hpp"
#include "core/clock.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "documents/attachments.hpp"
#include "lan/data/app_fixture.hpp"
#include "lan/data/attachment_transfer.hpp"
#include "lan/data/commands_snapshot.hpp"
#include "lan/data/fixture.hpp"
#include "lan/data/snapshot_document.hpp"
#include "lan/wire/transfer.hpp"
#include "platform/file_grants.hpp"
#include "platform/paths.hpp"

namespace talvenora::testing {
namespace {

using core::Json;
using lan::data::read_snapshot_document;
using lan::data::SnapshotFormatError;

// Each argument is pasted in as raw JSON text, so the caller supplies the commas. `metadata_extra`
// lands between `entity_counts` and `total_size`, and `top_extra` lands after the closed
// `entities` object; both must start with a comma when not empty. The template itself writes
// `checksum` at the end of the metadata, so passing `,"checksum":"x"` yields a document that holds
// that member twice.
std::string doc_with(const std::string& metadata_extra, const std::string& row, const std::string& top_extra = "") {
    return R"({"metadata":{"created_at":"t","created_by_device":"d","organization_id":"o","entity_counts":{"patients":1})" +
           metadata_extra + R"(,"total_size":0,"checksum":""},"entities":{"patients":[)" + row + "]}" + top_extra + "}";
}
// The smallest row with every required member. The two times are empty strings, which the reader
// accepts; leaving one out or giving null is refused, as the cases below show.
const std::string kRow =
    R"({"id":"p1","data":{"id":"p1"},"field_timestamps":{"first_name":{"updated_at":"u","device_id":"d"}},"created_at":"","updated_at":""})";

// Returns the refusal's text, or "" when the document reads. Only `SnapshotFormatError` is caught,
// so an exception of another type escapes and fails the calling test instead of passing for a
// refusal.
std::string read_error(const std::string& text) {
    try {
        read_snapshot_document(text);
    } catch (const SnapshotFormatError& e) {
        return e.what();
    }
    return "";
}

// Runs each document through `read_error`. A refusal is matched by a part of its text, so wording
// around that part, such as a position, may change without breaking the case; an accepted document
// must give exactly "".
TEST(SnapshotDocument, ReaderRefusesAndAccepts) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // "" when it reads
    };
    // The cases draw the line between strict and lenient. Known members must be present, of the
    // right type and given once, and counts must be whole and not negative. Unknown members are
    // skipped wherever they stand, even when one of them repeats a key inside itself, as `extra`
    // does with `a`. A row's `data` may be any JSON value, so 5 reads.
    const std::vector<Case> cases = {
        {"plain", doc_with("", kRow), ""},
        {"no metadata", R"({"entities":{}})", "missing field `metadata`"},
        {"no entities",
         R"({"metadata":{"created_at":"t","created_by_device":"d","organization_id":"o","entity_counts":{},"total_size":0,"checksum":""}})",
         "missing field `entities`"},
        {"row without created_at", doc_with("", R"({"id":"p1","data":{},"field_timestamps":{},"updated_at":""})"),
         "missing field `created_at`"},
        {"row with null updated_at",
         doc_with("", R"({"id":"p1","data":{},"field_timestamps":{},"created_at":"","updated_at":null})"),
         "invalid type: null"},
        {"count -1",
         R"({"metadata":{"created_at":"t","created_by_device":"d","organization_id":"o","entity_counts":{"x":-1},"total_size":0,"checksum":""},"entities":{}})",
         "expected a count"},
        {"count 2.5",
         R"({"metadata":{"created_at":"t","created_by_device":"d","organization_id":"o","entity_counts":{"x":2.5},"total_size":0,"checksum":""},"entities":{}})",
         "expected a count"},
        {"member twice in a row",
         doc_with("", R"({"id":"p1","id":"p2","data":{},"field_timestamps":{},"created_at":"","updated_at":""})"),
         "duplicate field `id`"},
        {"member twice in the metadata", doc_with(R"(,"checksum":"x")", kRow), "duplicate field `checksum`"},
        {"stamp without device",
         doc_with(
             "",
             R"({"id":"p1","data":{},"field_timestamps":{"a":{"updated_at":"u"}},"created_at":"","updated_at":""})"),
         "missing field `device_id`"},
        {"data not an object",
         doc_with("", R"({"id":"p1","data":5,"field_timestamps":{},"created_at":"","updated_at":""})"), ""},
        {"unknown members everywhere",
         doc_with(
             R"(,"extra":{"a":1,"a":2})",
             R"({"id":"p1","zz":[1],"data":{},"field_timestamps":{"a":{"updated_at":"u","device_id":"d","x":null}},"created_at":"","updated_at":""})",
             R"(,"more":true,"po_receipt_baselines":[{"purchase_order_id":"o","item_id":"i","lot_id":"","value_before":1,"note":"n"}])"),
         ""},
        {"text after the document", doc_with("", kRow) + " x", "parse error"},
    };
    for (const Case& c : cases) {
        const std::string error = read_error(c.text);
        if (c.error.empty())
            EXPECT_EQ(error, "") << c.name;
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
}

// Counts and stamps are maps keyed by free names, so a repeated key is no error there, unlike a
// repeated fixed member such as `id`. The count 1 followed by 2 ends as 2, and the stamp of `f`
// from device `a` gives way to the one from `b`. The text has no `po_receipt_baselines` at all,
// which must read as an empty list.
TEST(SnapshotDocument, MapsKeepTheLaterKeyAndBaselinesAreOptional) {
    auto s = read_snapshot_document(
        R"({"metadata":{"created_at":"t","created_by_device":"d","organization_id":"o","entity_counts":{"patients":1,"patients":2},"total_size":0,"checksum":""},)"
        R"("entities":{"patients":[{"id":"p1","data":{"id":"p1"},"field_timestamps":{"f":{"updated_at":"1","device_id":"a"},"f":{"updated_at":"2","device_id":"b"}},"created_at":"","updated_at":""}]}})");
    EXPECT_EQ(s.metadata.entity_counts.at("patients"), 2u);
    EXPECT_EQ(s.entities.at("patients").at(0).field_timestamps.at("f").device_id, "b");
    EXPECT_TRUE(s.po_receipt_baselines.empty());
}

// The values are picked for what a round trip could lose: 1 and 2.0 must stay an integer and a
// real, null must stay a present member, and the baseline 12.0 must keep its point. The first two
// checks look at the spelling; the last one reads the bytes and writes them again, which must
// change nothing.
TEST(SnapshotDocument, WritingWhatWasReadGivesTheSameBytes) {
    lan::data::SnapshotData s;
    s.metadata = {"2026-01-01T00:00:00+00:00", "dev", "org", {{"patients", 1}}, 0, ""};
    s.entities["patients"].push_back({"p1", Json{{"a", 1}, {"b", 2.0}, {"c", nullptr}}, {{"a", {"t", "d"}}}, "c", "u"});
    s.po_receipt_baselines.push_back({"po", "it", "", 12.0});
    const std::string bytes = lan::data::write_snapshot_document(s);
    EXPECT_NE(bytes.find(R"("value_before":12.0)"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find(R"("data":{"a":1,"b":2.0,"c":null})"), std::string::npos) << bytes;
    EXPECT_EQ(lan::data::write_snapshot_document(read_snapshot_document(bytes)), bytes);
}

// Gathers what a streamed read hands over into the whole document's form.
struct Gathered : lan::data::SnapshotPieces {
    lan::data::SnapshotData s;
    // Name of the table whose rows are arriving. `row` is not told its table, so `begin_table` has
    // to come before the rows that belong to it.
    std::string table;
    void metadata(const lan::data::SnapshotMetadata& m) override { s.metadata = m; }
    // Indexing creates the table's entry at once, so a table without rows is still there, with an
    // empty list, when the gathered document is written and compared.
    void begin_table(const std::string& t) override { s.entities[table = t]; }
    void row(const lan::data::SnapshotRow& r) override { s.entities[table].push_back(r); }
    // The reader reports how many rows it handed over; the check fails if one was dropped or
    // delivered twice on the way.
    void end_table(const std::string& t, std::size_t rows) override { EXPECT_EQ(s.entities[t].size(), rows); }
    void baselines(const std::vector<lan::data::BaselineRow>& b) override { s.po_receipt_baselines = b; }
};

// The streamed reader may decline a document by returning false, but whatever it takes must equal
// the whole read. Both results are written out again and compared as bytes, which covers values,
// key order and number spelling in one check.
TEST(SnapshotDocument, StreamedReadTakesOnlyWhatTheWholeReadTakesAndReadsItAlike) {
    const std::string meta =
        R"("metadata":{"created_at":"t","created_by_device":"d","organization_id":"o","entity_counts":{},"total_size":0,"checksum":""})";
    // Builds one row from an id and raw JSON for its data and stamps, with the members in the
    // order the export's shape uses.
    auto row = [](const std::string& id, const std::string& data, const std::string& stamps = "{}") {
        return R"({"id":")" + id + R"(","data":)" + data + R"(,"field_timestamps":)" + stamps +
               R"(,"created_at":"c","updated_at":"u"})";
    };
    // One row with the scalars two readers could most easily treat differently: escaped quote and
    // backslash, an accented letter and a surrogate pair, a negative number, -0, the largest
    // unsigned 64-bit integer, a fraction, an exponent, null and a boolean. The two stamps give
    // their members in opposite orders.
    const std::string scalars = row(
        "p1",
        R"({"id":"p1","s":"a\"\\\u00e9\ud83d\ude00","i":-3,"z":-0,"u":18446744073709551615,"r":1.5,"e":1e2,"n":null,"b":true})",
        R"({"f":{"updated_at":"2","device_id":"a"},"g":{"device_id":"b","updated_at":"1"}})");
    struct Case {
        const char* name;
        std::string text;
        // Whether the streamed reader is expected to take the document. False does not mean the
        // document is invalid, only that it must be read whole.
        bool streamed;
    };
    // The streamed shape needs the metadata before the entities, tables in ascending order and no
    // name given twice, so `b` before `a` or a second `a` is declined. Spaces between pieces,
    // unknown members and rows of unusual form do not prevent streaming. Each text here is valid
    // for the whole reader.
    const std::vector<Case> cases = {
        {"the export's shape",
         "{" + meta + R"(,"entities":{"a":[)" + scalars + "," + row("p2", "{}") +
             R"(],"b":[]},"po_receipt_baselines":[{"purchase_order_id":"o","item_id":"i","lot_id":"","value_before":2}]})",
         true},
        {"rows the row reader leaves to the strict one",
         "{" + meta + R"(,"entities":{"a":[)" + row("p1", R"({"bytes":[1,2,3,4,5,6,7,8,9],"o":{"x":[]}})") + "," +
             R"({"zz":[1],"id":"p2","data":5,"field_timestamps":{"a":{"updated_at":"u","device_id":"d","x":null}},"created_at":"","updated_at":""})" +
             R"(]},"more":{"k":1}})",
         true},
        {"white space between pieces", "\n{ " + meta + " ,\t\"entities\" : { \"a\" : [ " + scalars + " ] } }\r\n",
         true},
        {"metadata after the rows", R"({"entities":{"a":[)" + scalars + "]}," + meta + "}", false},
        {"tables out of order", "{" + meta + R"(,"entities":{"b":[],"a":[)" + scalars + "]}}", false},
        {"a table twice", "{" + meta + R"(,"entities":{"a":[)" + scalars + R"(],"a":[]}})", false},
        {"an escaped table name", "{" + meta + R"(,"entities":{"\u0061":[)" + scalars + "]}}", false},
        {"a field stamped twice",
         "{" + meta + R"(,"entities":{"a":[)" +
             row("p1", "{}", R"({"f":{"updated_at":"1","device_id":"a"},"f":{"updated_at":"2","device_id":"b"}})") +
             "]}}",
         false},
        {"a data member twice", "{" + meta + R"(,"entities":{"a":[)" + row("p1", R"({"x":1,"x":2})") + "]}}", false},
        {"an entity count twice",
         R"({"metadata":{"created_at":"t","created_by_device":"d","organization_id":"o","entity_counts":{"a":1,"a":2},"total_size":0,"checksum":""},"entities":{}})",
         false},
    };
    for (const Case& c : cases) {
        Gathered g;
        const bool streamed = lan::data::stream_snapshot_document(c.text, g);
        EXPECT_EQ(streamed, c.streamed) << c.name;
        // This read runs for the declined cases too. It throws on an invalid document, so it also
        // proves that every false above is a change of method and not a refusal. What `g` gathered
        // is compared only after a true return.
        const std::string whole = lan::data::write_snapshot_document(read_snapshot_document(c.text));
        if (streamed) {
            EXPECT_EQ(lan::data::write_snapshot_document(g.s), whole) << c.name;
        }
    }

    // Nothing the whole read refuses is taken by the streamed one.
    for (const std::string& refused :
         {doc_with("", kRow) + " x", doc_with(R"(,"checksum":"x")", kRow),
          doc_with("", R"({"id":"p1","id":"p2","data":{},"field_timestamps":{},"created_at":"","updated_at":""})"),
          doc_with("", R"({"id":"p1","data":{},"field_timestamps":{},"updated_at":""})"),
          doc_with("", R"({"id":"p1","data":{"s":"\ud800"},"field_timestamps":{},"created_at":"","updated_at":""})"),
          doc_with("", R"({"id":"p1","data":{"r":1e999},"field_timestamps":{},"created_at":"","updated_at":""})"),
          doc_with("", kRow, R"(,"po_receipt_baselines":{})"), doc_with("", kRow + ","),
          std::string(R"({"metadata":{},"entities":{}})"), std::string("{}"), std::string("")}) {
        // Both checks are needed, because false from the streamed reader alone also covers valid
        // documents of another shape. The list includes a lone surrogate, a real too large for a
        // double, a trailing comma after the last row, baselines given as an object and an empty
        // text.
        EXPECT_ANY_THROW(read_snapshot_document(refused)) << refused;
        Gathered g;
        EXPECT_FALSE(lan::data::stream_snapshot_document(refused, g)) << refused;
    }
}

// ---- export and import --------------------------------------------------------------

class SnapshotTest : public TwoComputers {
protected:
    // Runs SQL directly on the pool, past the write path that stamps fields. Rows written this way
    // therefore carry no field stamps, which some tests below rely on. Several statements may be
    // given at once, separated by semicolons.
    static void raw(db::Pool& pool, const std::string& sql) { pool.execute(sql); }
    static Json document(const std::string& bytes) { return core::parse_strict(bytes); }
    // Joins the first column of the result with commas in the order the query returns it, so a
    // test can compare a whole sequence at once. No rows give "".
    static std::string ids_in_order(db::Pool& pool, const std::string& sql) {
        auto conn = pool.acquire();
        auto st = conn->prepare(sql);
        std::string out;
        while (st.step()) out += (out.empty() ? "" : ",") + st.text(0);
        return out;
    }
    std::int64_t b_count(const std::string& sql) { return b_->query_int(sql); }
};

TEST_F(SnapshotTest, ExportWritesEveryTableByItsRules) {
    // A registry table missing from the database must be skipped by the export instead of making
    // it fail.
    raw(*a_, "DROP TABLE patient_recare");
    raw(*a_, "INSERT INTO patients (id, first_name, last_name) VALUES (NULL, 'No', 'Id'), ('', 'Empty', 'Id')");
    {
        auto conn = a_->acquire();
        auto st = conn->prepare("INSERT INTO patients (id, first_name, last_name, notes) VALUES ('p1', 'Ana', 'B', ?)");
        // Three raw bytes bound as a blob into a text column. JSON has no form for them, so the
        // export has to write null for the value.
        const char blob[] = {1, 2, 3};
        st.bind_blob(1, blob, 3);
        st.run();
        auto item = conn->prepare(
            "INSERT INTO inventory_items (id, name, cost_per_unit, min_stock_alert) VALUES ('it1', 'Gloves', ?, 2)");
        // Bound as a parameter because JSON and SQL text have no plain literal for infinity. The
        // other real, 2, is stored through SQL to show how an ordinary whole value is written.
        item.bind(1, std::numeric_limits<double>::infinity());
        item.run();
    }
    // The ids go in out of alphabetical order on purpose. The check for "m3m1m2" at the end then
    // tells insertion order apart from order by id, which would give "m1m2m3".
    for (const char* id : {"m3", "m1", "m2"})
        raw(*a_, std::string("INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity) VALUES ('") +
                     id + "', 'it1', 'add', 1)");
    // The result holds the document's bytes and a separate copy of its metadata. The two copies
    // differ in size and checksum, as checked further down.
    auto exported = lan::data::export_snapshot(*a_, "dev-a", "org-a");
    Json doc = document(exported.bytes);

    // Every present registry table, counted as written; the dropped one absent.
    for (const db::SyncTable& t : db::sync_tables()) {
        if (std::string(t.table) == "patient_recare") {
            EXPECT_FALSE(doc["entities"].contains(t.table));
            EXPECT_FALSE(doc["metadata"]["entity_counts"].contains(t.table));
            continue;
        }
        ASSERT_TRUE(doc["entities"].contains(t.table)) << t.table;
        // The count in the metadata is compared with the rows really written, so rows left out for
        // lack of an id must not be counted: `patients` holds three rows in the database and
        // counts as 1.
        EXPECT_EQ(doc["metadata"]["entity_counts"][t.table].get<std::size_t>(), doc["entities"][t.table].size());
    }
    EXPECT_EQ(doc["po_receipt_baselines"], Json::array());
    // Inside the document both members stay at 0 and "", since a text cannot contain the hash of
    // its own final bytes. The real size and checksum are in the metadata returned beside the
    // bytes.
    EXPECT_EQ(doc["metadata"]["total_size"], 0);
    EXPECT_EQ(doc["metadata"]["checksum"], "");
    EXPECT_EQ(exported.metadata.total_size, exported.bytes.size());
    EXPECT_EQ(exported.metadata.checksum, core::sha256_hex(exported.bytes));

    // Rows without a text id are left out; a blob is null; infinity is left out; reals keep their point.
    ASSERT_EQ(doc["entities"]["patients"].size(), 1u);
    const Json& p = doc["entities"]["patients"][0];
    EXPECT_EQ(p["id"], "p1");
    EXPECT_TRUE(p["data"]["notes"].is_null());
    // Starts at "", which sorts before any other key, so the strict comparison holds for the first
    // member and from then on demands ascending names without repeats.
    std::string previous;
    for (auto it = p["data"].begin(); it != p["data"].end(); ++it) {
        EXPECT_LT(previous, it.key());
        previous = it.key();
    }
    const Json& item = doc["entities"]["inventory_items"][0];
    EXPECT_FALSE(item["data"].contains("cost_per_unit"));
    // Searched in the bytes and not in the parsed value, because 2 and 2.0 compare as equal
    // numbers once parsed.
    EXPECT_NE(exported.bytes.find(R"("min_stock_alert":2.0)"), std::string::npos);
    std::string order;
    for (const Json& m : doc["entities"]["inventory_transactions"]) order += m["id"].get<std::string>();
    EXPECT_EQ(order, "m3m1m2");
}

TEST_F(SnapshotTest, FileExportLeavesPasswordHashesOut) {
    insert_a("users", "u1", Json{{"username", "ana"}, {"password_hash", "$argon2id$secret"}, {"role", "admin"}});
    // The flag in braces decides whether password hashes go along: true for another computer on
    // the network, false for a file. The first export proves that the hash is really there to be
    // left out.
    auto lan = lan::data::export_snapshot(*a_, "dev-a", "org-a", {true});
    auto file = lan::data::export_snapshot(*a_, "dev-a", "org-a", {false});
    EXPECT_NE(lan.bytes.find("$argon2id$secret"), std::string::npos);
    // Even the member's name must be absent. A null or empty hash in the file would be a value
    // that an import could write over a real one.
    EXPECT_EQ(file.bytes.find("password_hash"), std::string::npos);
    EXPECT_EQ(file.bytes.find("$argon2id$secret"), std::string::npos);
    EXPECT_NE(file.bytes.find(R"("role":"admin")"), std::string::npos);

    // A user new here without a hash is skipped; the rest imports.
    insert_a("patients", "p1", Json{{"first_name", "Ana"}, {"last_name", "B"}});
    // Exported again so that the document holds both the user without a hash and a patient.
    // Computer b has no `u1`, so the user is skipped, and the patient's arrival shows that
    // skipping does not end the import.
    auto again = lan::data::export_snapshot(*a_, "dev-a", "org-a", {false});
    lan::data::import_snapshot(*b_, again.bytes, std::nullopt);
    EXPECT_EQ(b_count("SELECT COUNT(*) FROM users WHERE id = 'u1'"), 0);
    EXPECT_EQ(b_count("SELECT COUNT(*) FROM patients WHERE id = 'p1'"), 1);
}

TEST_F(SnapshotTest, SizeCapAcceptsExactlyTheCapAndRefusesOneByteMore) {
    // Time is held still so that the text of `created_at` cannot change its length between the
    // exports. The test counts single bytes, with only the notes meant to vary.
    core::Clock::set_source([] { return core::TimePoint{} + std::chrono::hours(24 * 365 * 56); });
    raw(*a_, "INSERT INTO patients (id, first_name, last_name, notes) VALUES ('big', 'A', 'B', '')");
    auto probe = lan::data::export_snapshot(*a_, "dev-a", "org-a");
    // The probe has empty notes, so its size is everything except the filling. Each `x` adds
    // exactly one byte to the JSON; a probe of 5,000 bytes, for example, leaves 104,852,600 to
    // fill up to the cap of 104,857,600.
    const std::size_t fill = lan::data::kSnapshotByteCap - probe.bytes.size();
    auto set_notes = [&](std::size_t n) {
        auto conn = a_->acquire();
        auto st = conn->prepare("UPDATE patients SET notes = ? WHERE id = 'big'");
        st.bind(1, std::string(n, 'x'));
        st.run();
    };
    set_notes(fill);
    auto exact = lan::data::export_snapshot(*a_, "dev-a", "org-a");
    EXPECT_EQ(exact.bytes.size(), lan::data::kSnapshotByteCap);
    // One more `x` makes 104,857,601 bytes, the first size over the cap and the number quoted in
    // the message. `ADD_FAILURE` reports an export that wrongly succeeds, since otherwise the
    // empty path through the try block would pass.
    set_notes(fill + 1);
    try {
        lan::data::export_snapshot(*a_, "dev-a", "org-a");
        ADD_FAILURE() << "one byte over the cap was exported";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Snapshot is too large for LAN transfer (104857601 bytes > 104857600 byte cap). Use the file backup "
                  "+ restore flow for datasets this size.");
    }
    // The clock's source is shared by the whole process, so the pinned one would carry over into
    // later tests.
    core::Clock::set_source({});
}

TEST_F(SnapshotTest, EmptyDatabaseTakesRowsAndStampsAsExported) {
    insert_a("patients", "p1", Json{{"first_name", "Ana"}, {"last_name", "B"}});
    auto exported = lan::data::export_snapshot(*a_, "dev-a", "org-a");
    // The third argument is the short hash of the organization being joined, compared with the one
    // in the document. Other tests pass `nullopt`, which leaves this comparison out.
    auto metadata = lan::data::import_snapshot(*b_, exported.bytes, core::short_hash("org-a"));
    // The import returns the metadata as written inside the document, where the size is always 0,
    // and not the metadata the export returned beside the bytes.
    EXPECT_EQ(metadata.total_size, 0u);
    EXPECT_EQ(metadata.organization_id, "org-a");
    EXPECT_EQ(on_b("SELECT first_name FROM patients WHERE id = 'p1'"), "Ana");
    // Folds all stamps of the patient into one string: field, time, device and value hash. The
    // inner query sorts by field name, so equal stamps give equal strings on both computers
    // whatever order they were stored in.
    const std::string stamps =
        "SELECT group_concat(field_name || '=' || updated_at || '@' || device_id || '#' || value_hash, ';') FROM "
        "(SELECT * FROM field_timestamps WHERE entity_type = 'patient' AND entity_id = 'p1' ORDER BY field_name)";
    EXPECT_EQ(on_b(stamps), text(*a_, stamps));
    // The stamps must keep naming the computer that made the edit. If the import stamped the rows
    // as its own, `dev-b` would appear here and old values would count as fresh edits in a later
    // merge.
    EXPECT_NE(on_b(stamps).find("@dev-a"), std::string::npos);
    EXPECT_EQ(on_b(stamps).find("@dev-b"), std::string::npos);
}

TEST_F(SnapshotTest, RepeatedRowsAndOtherShapesImportAsTheWholeDocumentDoes) {
    // With `metadata_last` the entities come first, a shape the streamed reader declines, so the
    // same rows also go through the whole-document reading.
    auto doc = [](const std::string& rows, bool metadata_last) {
        const std::string meta =
            R"("metadata":{"created_at":"t","created_by_device":"d","organization_id":"org-a","entity_counts":{},"total_size":0,"checksum":""})";
        const std::string entities = R"("entities":{"patients":[)" + rows + "]}";
        return "{" + (metadata_last ? entities + "," + meta : meta + "," + entities) + "}";
    };
    // The row's `id` and the `id` inside its data are given separately, so that a case can make
    // them differ. Only `first_name` is stamped, with the time passed as `at`.
    auto row = [](const std::string& id, const std::string& data_id, const std::string& name, const std::string& at) {
        return R"({"id":")" + id + R"(","data":{"id":")" + data_id + R"(","first_name":")" + name +
               R"(","last_name":"B"},"field_timestamps":{"first_name":{"updated_at":")" + at +
               R"(","device_id":"dev-a"}},"created_at":"","updated_at":""})";
    };
    // A row met again within the document is merged by its stamps, whichever
    // way the document is read; stamps go under the row's own id.
    struct Case {
        const char* name;
        std::string text;
        std::string first_name, stamp;
    };
    const std::string twice = row("p1", "p1", "New", "2026-02-01") + "," + row("p1", "p1", "Old", "2026-01-01");
    const std::vector<Case> cases = {
        {"newer first", doc(twice, false), "New", "2026-02-01"},
        {"older first", doc(row("p1", "p1", "Old", "2026-01-01") + "," + row("p1", "p1", "New", "2026-02-01"), false),
         "New", "2026-02-01"},
        {"metadata last", doc(twice, true), "New", "2026-02-01"},
        // The first row's stamps sit under "x", so the second finds none held for p1.
        {"first under another id",
         doc(row("x", "p1", "New", "2026-02-01") + "," + row("p1", "p1", "Old", "2026-01-01"), false), "Old",
         "2026-01-01"},
    };
    for (const Case& c : cases) {
        // Both tables are emptied, since stamps left from the case before would take part in the
        // merge of the next one.
        raw(*b_, "DELETE FROM patients; DELETE FROM field_timestamps");
        lan::data::import_snapshot(*b_, c.text, std::nullopt);
        // `group_concat` without a filter also counts the rows: if the repeated row were stored as
        // a second patient, the result would be "New,Old" and not one name.
        EXPECT_EQ(on_b("SELECT group_concat(first_name) FROM patients"), c.first_name) << c.name;
        EXPECT_EQ(on_b("SELECT updated_at FROM field_timestamps WHERE entity_id = 'p1' AND field_name = 'first_name'"),
                  c.stamp)
            << c.name;
    }
}

TEST_F(SnapshotTest, RefusalsLeaveTheDatabaseUnchanged) {
    insert_a("patients", "p1", Json{{"first_name", "Ana"}, {"last_name", "B"}});
    insert_a("users", "u-a", Json{{"username", "ana"}, {"password_hash", "h"}});
    // Same user name as `u-a` on the other computer but another id, so inserting the snapshot's
    // row collides with a row that is not its counterpart.
    raw(*b_, "INSERT INTO users (id, username, password_hash) VALUES ('u-b', 'ana', 'h')");
    auto exported = lan::data::export_snapshot(*a_, "dev-a", "org-a");
    // Returns the refusal's text or a fixed marker, so an import that wrongly succeeds shows up as
    // "(imported)" in the failed comparison.
    auto error = [&](const std::optional<std::string>& hash) {
        try {
            lan::data::import_snapshot(*b_, exported.bytes, hash);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("(imported)");
    };
    EXPECT_EQ(error(std::string("0000000000000000")), "Snapshot organization mismatch: snapshot is for org hash " +
                                                          core::short_hash("org-a") +
                                                          ", this device is joining 0000000000000000");
    // Without an organization hash the first check is passed over and the import gets as far as
    // the clashing user row. Only the start of the message is compared, because the part in
    // parentheses carries the detail of the clash.
    const std::string clash = error(std::nullopt);
    EXPECT_EQ(clash.rfind("SNAPSHOT_ROW_CLASH: Snapshot row u-a for users clashes with a different row this device "
                          "already holds (",
                          0),
              0u)
        << clash;
    // Patient `p1` clashes with nothing, so its absence shows that one refused row keeps the
    // entire document out, with stamps as well as rows.
    EXPECT_EQ(b_count("SELECT COUNT(*) FROM patients WHERE id = 'p1'"), 0);
    EXPECT_EQ(b_count("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = 'p1'"), 0);
}

TEST_F(SnapshotTest, HeldRowKeepsANewerLocalEditAndItsStamp) {
    insert_a("patients", "p1", Json{{"first_name", "Ana"}, {"last_name", "B"}, {"city", "Lima"}});
    // The first import gives both computers the same row and the same stamps. The edits that
    // follow then diverge from a common state, and the second import has something to merge.
    lan::data::import_snapshot(*b_, lan::data::export_snapshot(*a_, "dev-a", "org-a").bytes, std::nullopt);
    write(*b_, "patients", "p1", Json{{"first_name", "Anabel"}}, false, "dev-b");
    update_a("patients", "p1", Json{{"last_name", "Bravo"}});
    // A field stamped on neither side (written outside the write path) takes the snapshot's value.
    raw(*a_, "UPDATE patients SET gender = 'f' WHERE id = 'p1'");
    // The merge goes field by field. `first_name` was edited later here and stays "Anabel";
    // `last_name` was edited later at the source and becomes "Bravo"; `city` is the same on both
    // sides. Taking the whole row from either side would lose one of the two edits.
    lan::data::import_snapshot(*b_, lan::data::export_snapshot(*a_, "dev-a", "org-a").bytes, std::nullopt);
    EXPECT_EQ(on_b("SELECT first_name || ' ' || last_name || ' ' || city || ' ' || gender FROM patients"),
              "Anabel Bravo Lima f");
    // The stamp has to stay with the value that won. A kept value under the source's stamp, or the
    // reverse, would let a later merge pick the wrong side.
    EXPECT_EQ(on_b("SELECT device_id FROM field_timestamps WHERE entity_id = 'p1' AND field_name = 'first_name'"),
              "dev-b");
    EXPECT_EQ(on_b("SELECT device_id FROM field_timestamps WHERE entity_id = 'p1' AND field_name = 'last_name'"),
              "dev-a");
}

TEST_F(SnapshotTest, LocalMovementsFollowTheSourceHistory) {
    for (db::Pool* p : {a_.get(), b_.get()})
        raw(*p, "INSERT INTO inventory_items (id, name, quantity_in_stock) VALUES ('it1', 'Gloves', 0)");
    // Both computers know movement B, while A exists only here and C and D only at the source. The
    // quantities 1, 2, 4 and 8 give every combination its own sum, so a wrong total tells which
    // movements were applied.
    raw(*b_,
        "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity) VALUES ('A', 'it1', 'add', "
        "1), ('B', 'it1', 'add', 2)");
    raw(*a_,
        "INSERT INTO inventory_transactions (id, item_id, transaction_type, quantity) VALUES ('B', 'it1', 'add', "
        "2), ('C', 'it1', 'add', 4), ('D', 'it1', 'add', 8)");
    // The source's stock is B, C and D: 2 + 4 + 8 = 14.
    raw(*a_, "UPDATE inventory_items SET quantity_in_stock = 14 WHERE id = 'it1'");
    lan::data::import_snapshot(*b_, lan::data::export_snapshot(*a_, "dev-a", "org-a").bytes, std::nullopt);
    // Rows are read by `rowid`, the order of the stored history. The source's movements come first
    // in their own order and the local one follows, although A was stored here before all of them.
    EXPECT_EQ(ids_in_order(*b_, "SELECT id FROM inventory_transactions WHERE item_id = 'it1' ORDER BY rowid"),
              "B,C,D,A");
    // The source's total with this computer's own movement applied on top.
    EXPECT_EQ(on_b("SELECT quantity_in_stock FROM inventory_items WHERE id = 'it1'"), "15.0");
}

// ---- commands ----------------------------------------------------------------------------

class SnapshotCommandTest : public LanDataFixture {};

TEST_F(SnapshotCommandTest, ExportedFileIsPrivateAndHoldsNoHash) {
    sql("INSERT INTO users (id, username, password_hash) VALUES ('u1', 'ana', '$argon2id$secret')");
    Json meta = ok("local_sync_export_snapshot", Json{{"deviceId", "dev"}, {"organizationId", "org-lan"}});
    const auto folder = platform::app_data_dir() / "snapshots";
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path());
    // Exactly one file may be there, so a temporary file left beside the snapshot would fail the
    // test as well.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("snapshot_", 0), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
    // The mask removes the file type bits and leaves the permissions. 0600 lets only the owner
    // read and write, which matters as the file holds patient data.
    EXPECT_EQ(info.st_mode & 0777, 0600);
    std::ifstream in(files[0], std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // The command answers with the size and checksum of the finished file, so they are compared
    // with the bytes read back from disk.
    EXPECT_EQ(meta["total_size"].get<std::size_t>(), bytes.str().size());
    EXPECT_EQ(meta["checksum"], core::sha256_hex(bytes.str()));
    EXPECT_EQ(bytes.str().find("$argon2id$secret"), std::string::npos);
    EXPECT_NE(error("local_sync_export_snapshot", Json{{"deviceId", "dev"}}).find("organizationId"), std::string::npos);
}

// Files are named by the second: exports within one second each get a file
// of their own instead of the second one being refused for its name.
TEST_F(SnapshotCommandTest, ExportsWithinOneSecondEachWriteTheirOwnFile) {
    const auto now = core::Clock::now();
    // Captures one moment by value and returns it at each call, which puts all three exports into
    // the same second.
    core::Clock::set_source([now] { return now; });
    std::vector<std::string> sums;
    for (int i = 0; i < 3; ++i) {
        // A new patient in each round makes the contents, and so the checksums, differ. With equal
        // contents the set of sums would shrink to one entry and could not reveal an overwritten
        // file.
        sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p" + std::to_string(i) + "', 'Ana', 'Ruiz')");
        sums.push_back(
            ok("local_sync_export_snapshot", Json{{"deviceId", "dev"}, {"organizationId", "org-lan"}})["checksum"]
                .get<std::string>());
    }
    core::Clock::set_source(nullptr);
    std::set<std::string> names, held;
    for (const auto& e : std::filesystem::directory_iterator(platform::app_data_dir() / "snapshots")) {
        names.insert(e.path().filename().string());
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        held.insert(core::sha256_hex(bytes.str()));
    }
    EXPECT_EQ(names.size(), 3u);
    // Hashes the files as found on disk and compares them with the sums the commands returned.
    // Three names alone would not show that each file holds the export it was reported for.
    EXPECT_EQ(held, std::set<std::string>(sums.begin(), sums.end()));
}

TEST_F(SnapshotCommandTest, ImportOfAccessRowsNeedsUsersManage) {
    sql("INSERT INTO users (id, username, password_hash, role) VALUES ('u1', 'ana', 'h', 'user')");
    // A crafted file raising the member's own role.
    lan::data::SnapshotData s;
    s.metadata.organization_id = "org-lan";
    // The row carries only the id and the role, and the role's stamp lies far in the future so
    // that it counts as newer than a local edit.
    s.entities["users"].push_back(
        {"u1", Json{{"id", "u1"}, {"role", "owner"}}, {{"role", {"2999-01-01T00:00:00.000000000Z", "zz"}}}, "", ""});
    const auto path = platform::app_data_dir() / "crafted.json";
    std::ofstream(path) << lan::data::write_snapshot_document(s);
    // The import opens only paths that were granted, so without this line the test would stop at
    // that refusal. The grant is for the path, and the file is rewritten twice below under the
    // same grant.
    platform::grant_path(path, platform::GrantKind::File);

    auto cache = app_->states.try_get<access::AccessCache>();
    ASSERT_TRUE(cache);
    // `store` takes the ticket from `begin_refresh` and puts this permission set in force. With
    // `settings:manage` alone the command may run, but the rows for `users` need more.
    cache->store(cache->begin_refresh(), access::PermissionSet{"settings:manage"});
    EXPECT_EQ(error("local_sync_import_snapshot", Json{{"snapshotPath", path.string()}}),
              "PERMISSION_DENIED: users:manage");
    EXPECT_EQ(sql_text("SELECT role FROM users WHERE id = 'u1'"), "user");

    s.metadata.organization_id = "org-other";
    std::ofstream(path) << lan::data::write_snapshot_document(s);
    // The permissions are unchanged and the file still holds a user row, so getting this message
    // and not the permission one shows that the organization is compared first.
    EXPECT_EQ(error("local_sync_import_snapshot", Json{{"snapshotPath", path.string()}}),
              "Snapshot organization mismatch (expected org-lan, got org-other)");

    s.metadata.organization_id = "org-lan";
    std::ofstream(path) << lan::data::write_snapshot_document(s);
    // The first document is back and only the permission is added. The import now succeeds, which
    // pins the earlier refusal on the missing `users:manage`.
    cache->store(cache->begin_refresh(), access::PermissionSet{"settings:manage", "users:manage"});
    Json meta = ok("local_sync_import_snapshot", Json{{"snapshotPath", path.string()}});
    EXPECT_EQ(meta["organization_id"], "org-lan");
    EXPECT_EQ(sql_text("SELECT role FROM users WHERE id = 'u1'"), "owner");
}

// ---- attachments -----------------------------------------------------------------------

class AttachmentTransferTest : public LanDataFixture {
protected:
    void SetUp() override {
        LanDataFixture::SetUp();
        // The store works on the fixture's own pool, so attachments and the rows that name them
        // are in one database. Patient `p1` is the one the document and image rows below refer to.
        store_ = documents::open_attachment_store(pool_);
        sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'A', 'B')");
    }
    // Builds a transfer that is already complete, with one chunk at index 0. `claimed` is the
    // sender's hash and is independent of the bytes, so a test can let the two disagree.
    lan::wire::IncomingAttachment incoming(const std::string& id, const std::string& bytes,
                                           const std::string& claimed) {
        lan::wire::IncomingAttachment in;
        in.attachment_id = id;
        in.sha256 = claimed;
        in.total_chunks = 1;
        in.chunks[0] = core::Bytes(bytes.begin(), bytes.end());
        return in;
    }
    std::string store_error(const lan::wire::IncomingAttachment& in) {
        try {
            lan::data::store_received_attachment(store_, in);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(stored)";
    }
    documents::AttachmentStore store_;
};

TEST_F(AttachmentTransferTest, ServedInWholeChunks) {
    // A chunk holds up to 65,536 bytes: that size fits in one, and one byte more needs a second.
    // An empty attachment still gives one chunk, as the receiver could not notice the end of a
    // transfer without any.
    for (auto [size, chunks] : std::vector<std::pair<std::size_t, std::size_t>>{{65536, 1}, {65537, 2}, {0, 1}}) {
        const std::string bytes(size, 'a');
        auto put = documents::put_attachment(store_, bytes, std::nullopt);
        auto served = lan::data::read_attachment_for_transfer(store_, put.id);
        ASSERT_TRUE(served) << size;
        ASSERT_EQ(served->size(), chunks) << size;
        lan::wire::IncomingAttachment in;
        bool complete = false;
        for (const auto& c : *served) {
            EXPECT_EQ(c.total_chunks, chunks);
            // Overwritten for each chunk, so the value left after the loop is the answer to the
            // last one. The chunks are fed through the receiver's own function, which ties the
            // serving side to what the other computer expects.
            complete = lan::wire::accept_attachment_chunk(in, c);
        }
        EXPECT_TRUE(complete);
        EXPECT_EQ(in.received_bytes, size);
    }
    // An unknown id gives no value at all, which keeps it apart from the empty attachment above
    // with its single chunk.
    EXPECT_FALSE(lan::data::read_attachment_for_transfer(store_, "nowhere"));
}

TEST_F(AttachmentTransferTest, TrustedHashComesFromTheLocalRows) {
    const std::string content = "x-ray bytes", other = "other bytes";
    // Uses the organization room already present in the fixture's database.
    const std::string room = sql_text("SELECT id FROM chat_rooms WHERE kind = 'org'");
    sql("INSERT INTO documents (id, patient_id, filename, original_filename, file_type, file_size, attachment_id, "
        "sha256) VALUES ('d1', 'p1', 'f', 'f', 'pdf', 11, 'att1', '" +
        core::sha256_hex(content) + "')");
    sql("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, sent_at, attachment_id, sha256) VALUES ('c1', "
        "'" +
        room + "', 'u', 'file', 't', 'att1', '" + core::sha256_hex(other) + "')");
    // The document's hash beats the chat row's and the sender's claim.
    EXPECT_EQ(store_error(incoming("att1", other, core::sha256_hex(other))), "attachment checksum mismatch (expected " +
                                                                                 core::sha256_hex(content) + ", got " +
                                                                                 core::sha256_hex(other) + ")");
    // The claim is plainly wrong, yet the bytes are stored, because they match the hash in the
    // local document row. The second, identical call must succeed too, so an attachment delivered
    // twice does no harm.
    EXPECT_EQ(store_error(incoming("att1", content, "whatever")), "(stored)");
    EXPECT_EQ(store_error(incoming("att1", content, "whatever")), "(stored)");
    EXPECT_EQ(sql_int("SELECT 1"), 1);
    EXPECT_EQ(*documents::get_attachment_data(store_, "att1"),
              std::vector<std::uint8_t>(content.begin(), content.end()));
    // Once its bytes are stored, `att1` is no longer listed, although the document and the chat
    // message still name it.
    EXPECT_TRUE(lan::data::list_missing_attachments(store_).empty());

    // Only a deleted dental image names it: refused. Nothing names it: deferred.
    sql("INSERT INTO dental_images (id, patient_id, image_type, attachment_id, is_deleted) VALUES ('i1', 'p1', "
        "'xray', 'att2', 1)");
    // Here and for `att3` the claimed hash is right for the bytes, so the refusals come from the
    // local rows alone and not from a checksum.
    EXPECT_EQ(store_error(incoming("att2", content, core::sha256_hex(content))),
              "attachment att2 was removed by a clinical delete; not storing it");
    EXPECT_EQ(store_error(incoming("att3", content, core::sha256_hex(content))),
              "no local metadata for attachment att3; deferring store until it syncs");
    sql("INSERT INTO documents (id, patient_id, filename, original_filename, file_type, file_size, attachment_id) "
        "VALUES ('d4', 'p1', 'f', 'f', 'pdf', 1, 'att4')");
    // Only `att4` is listed: a live document names it and its bytes are not here. `att2` is named
    // by a deleted image only and `att3` by nothing, so neither is asked for.
    EXPECT_EQ(lan::data::list_missing_attachments(store_), std::vector<std::string>{"att4"});
}

}  // namespace
}  // namespace talvenora::testing
