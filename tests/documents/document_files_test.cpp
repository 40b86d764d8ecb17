// Uploading, reading and deleting documents' bytes through the real
// dispatcher, with the attachment store and the legacy folder on disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/error.hpp"
#include "db/db_key.hpp"
#include "db/sqlite.hpp"
#include "document_bytes.hpp"
#include "documents/attachments.hpp"
#include "documents/documents.hpp"
#include "documents/file_names.hpp"
#include "platform/paths.hpp"
#include "support/command_fixture.hpp"
#include "support/sanitizers.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Exercises document upload, reading and deletion, through the command dispatcher or by calling
// the documents functions directly, and checks what is left in the documents table, the attachment
// store and the legacy folder. SetUp creates one patient, and upload() files under that patient
// unless told otherwise. A test acts through a command, then reads the effect back by other roads:
// data() for the bytes, live_documents() for the rows, and stored_attachments() for the store
// file, opened afresh. Legacy rows are written by plain SQL, since an upload puts its bytes in the
// store. The later tests cover crashes, racing threads, the raw byte body and its memory budget.
class DocumentFiles : public CommandFixture {
protected:
    void SetUp() override {
        // The base set-up comes first because the create_patient call below already goes through
        // the fixture.
        CommandFixture::SetUp();
        patient_ = ok("create_patient", {{"input", {{"first_name", "Ana"}, {"last_name", "Lopez"}}}})["id"];
    }
    // Gives back the answer's value whether the upload was taken or refused, so callers check
    // is_object() before reading members. Members of extra replace defaults of the same name,
    // which lets a test change patient_id as well as add a category.
    Json upload(const std::string& name, const std::string& bytes, const Json& extra = Json::object()) {
        Json input = {{"original_filename", name}, {"file_data", byte_array(bytes)}, {"patient_id", patient_}};
        input.update(extra);
        return call("upload_document", {{"input", input}}).value;
    }
    // Sends the input exactly as given: unlike upload(), it fills in no patient or bytes.
    std::string upload_error(const Json& input) { return error("upload_document", {{"input", input}}); }
    std::string data_error(const std::string& id) { return error("get_document_data", {{"id", id}}); }
    std::string data(const std::string& id) { return from_array(ok("get_document_data", {{"id", id}})); }
    // Documents with equal bytes share one attachment, so this counts distinct contents, not
    // documents.
    std::int64_t stored_attachments() {
        return documents::open_attachment_db(platform::app_data_dir() / "attachments.db")
            ->query_int("SELECT COUNT(*) FROM attachments");
    }
    // Deleting marks the row instead of removing it, so a plain COUNT(*) would still include
    // deleted documents.
    std::int64_t live_documents() { return sql_int("SELECT COUNT(*) FROM documents WHERE is_deleted = 0"); }
    std::filesystem::path legacy_dir() {
        auto dir = documents::documents_dir();
        std::filesystem::create_directories(dir);
        return dir;
    }
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next line runs.
    void write_file(const std::filesystem::path& p, const std::string& bytes) { std::ofstream(p) << bytes; }
    // A document row of the time before the store: bytes only in the folder.
    void add_legacy(const std::string& id, const std::string& filename, const char* attachment_sql = "NULL") {
        // attachment_sql is pasted in as SQL, so NULL stays a real null and an id must bring its
        // own quotes, as in "'not-here-yet'". file_size is 3 for every such row whatever the file
        // holds; the 12 bytes of "legacy bytes" are still read whole.
        sql("INSERT INTO documents (id, filename, original_filename, file_type, file_size, uploaded_at, "
            "attachment_id) VALUES ('" +
            id + "', '" + filename + "', 'scan.pdf', 'pdf', 3, '2026-01-01 00:00:00', " + attachment_sql + ")");
    }
    // Puts an encrypted database under another key where the store was, so that opening the store
    // is expected to fail while the file itself exists.
    void break_store() {
        std::filesystem::remove(platform::app_data_dir() / "attachments.db");
        auto conn = db::Connection::open(db::plain_connect_options(
            "sqlite:" + (platform::app_data_dir() / "attachments.db").string() + "?mode=rwc"));
        // The key has to be set before anything touches the database. Creating a table then forces
        // a write; without it the new file could stay empty, and an empty file opens under any
        // key.
        conn.execute("PRAGMA key = \"x'" + std::string(64, '5') + "'\"; CREATE TABLE t (x INTEGER)");
    }
    std::string patient_;
};

TEST_F(DocumentFiles, UploadStoresTheRowAndTheBytes) {
    Json d = upload("Informe médico.pdf", "%PDF-1.7 scan", {{"category", "lab"}, {"mime_type", "application/pdf"}});
    ASSERT_TRUE(d.is_object()) << d.dump();
    const std::string id = d["id"];
    // The space and the dot drop out of the name while the accented letter stays, giving
    // "Informemédicopdf"; the extension is then added again behind it. The id in front keeps equal
    // names apart.
    EXPECT_EQ(d["filename"], id + "_Informemédicopdf.pdf");
    EXPECT_EQ(d["file_type"], "pdf");
    EXPECT_EQ(d["file_size"], 13);
    EXPECT_EQ(d["sha256"], core::sha256_hex("%PDF-1.7 scan"));
    EXPECT_EQ(ok("get_document", {{"id", id}}), d);
    // An upload inserts the row and then updates it to record the change, which leaves the version
    // at 2. The trigger in the refused-uploads test makes that second step fail.
    EXPECT_EQ(sql_int("SELECT sync_version FROM documents WHERE id = '" + id + "'"), 2);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_id = '" + id + "'"), 1);
    EXPECT_EQ(data(id), "%PDF-1.7 scan");

    // The same bytes again share the attachment; no category stays NULL.
    Json twin = upload("copy.pdf", "%PDF-1.7 scan");
    // Sharing goes by contents alone: the twin has another name and no MIME type, yet points at
    // the same attachment.
    EXPECT_EQ(twin["attachment_id"], d["attachment_id"]);
    EXPECT_TRUE(twin["category"].is_null());
    EXPECT_EQ(stored_attachments(), 1);
    EXPECT_TRUE(ok("get_documents_by_category", {{"category", "general"}}).empty());
}

TEST_F(DocumentFiles, NamesAndTypes) {
    // stored_tail is what follows the document's id in the stored filename. mime is Json so that a
    // case can pass null.
    struct Case {
        const char* name;
        Json mime;
        const char* stored_tail;
        const char* type;
    };
    // The stem keeps its case and the extension is lowered: "PHOTO.JPG" gives "PHOTOJPG" plus
    // ".jpg". A name without a dot serves as its own extension, and "..." leaves an empty stem and
    // falls back to "bin". A MIME type may carry parameters and still count as pdf, but
    // "IMAGE/PNG" in capitals is not recognised, so that file ends up as "other".
    const std::vector<Case> cases = {
        {"README", "image/png", "_README.readme", "image"},
        {"PHOTO.JPG", nullptr, "_PHOTOJPG.jpg", "image"},
        {"x.jpg ", nullptr, "_xjpg.jpg", "image"},
        {"scan.xyz", "application/pdf; v=1", "_scanxyz.xyz", "pdf"},
        {"scan.xyz", "IMAGE/PNG", "_scanxyz.xyz", "other"},
        {"scan.xyz", nullptr, "_scanxyz.xyz", "other"},
        {"...", nullptr, "_.bin", "other"},
    };
    int i = 0;
    for (const auto& c : cases) {
        // The counter makes each case's bytes different, so no case reuses the attachment of an
        // earlier one.
        Json d = upload(c.name, "bytes " + std::to_string(i++), {{"mime_type", c.mime}});
        ASSERT_TRUE(d.is_object()) << c.name << ": " << d.dump();
        EXPECT_EQ(d["filename"], d["id"].get<std::string>() + c.stored_tail) << c.name;
        EXPECT_EQ(d["file_type"], c.type) << c.name;
        // The MIME type is kept as sent, parameters, capitals and null included; only file_type is
        // derived.
        EXPECT_EQ(d["mime_type"], c.mime) << c.name;
    }
}

TEST_F(DocumentFiles, RefusedUploadsLeaveTablesAndStoreUnchanged) {
    // This one document is the baseline: both counts must stay at 1 after each refusal, and its
    // bytes serve the reused-bytes case below.
    upload("kept.pdf", "already here");
    const Json base = {{"original_filename", "a.pdf"}, {"file_data", byte_array("fresh bytes")}};
    struct Case {
        const char* what;
        Json change;
        const char* starts_with;
    };
    // The two unknown-patient cases pull in opposite directions. With fresh bytes nothing new may
    // remain in the store; with the bytes of kept.pdf the clean-up must not take the attachment
    // that document still needs.
    const std::vector<Case> cases = {
        {"empty file", {{"file_data", Json::array()}}, "The selected file is empty, so there is nothing to store."},
        {"bytes as text",
         {{"file_data", "ZnJlc2g="}},
         "invalid args `input` for command `upload_document`: invalid type"},
        {"a byte above 255",
         {{"file_data", {1, 256}}},
         "invalid args `input` for command `upload_document`: invalid value: integer `256`"},
        {"a negative byte",
         {{"file_data", {-1}}},
         "invalid args `input` for command `upload_document`: invalid value: integer `-1`"},
        {"a fraction", {{"file_data", {1.5}}}, "invalid args `input` for command `upload_document`: invalid type"},
        {"no file_data", Json::object(),
         "invalid args `input` for command `upload_document`: missing field `file_data`"},
        {"unknown patient", {{"patient_id", "nobody"}}, "This refers to a record that no longer exists"},
        {"unknown patient, reused bytes",
         {{"patient_id", "nobody"}, {"file_data", byte_array("already here")}},
         "This refers to a record that no longer exists"},
    };
    for (const auto& c : cases) {
        Json input = base;
        // An empty change stands for the missing-field case: update() can add or replace members
        // but not remove one, so file_data is erased here.
        if (c.change.is_object() && c.change.empty()) input.erase("file_data");
        input.update(c.change);
        // The second upload_error belongs to the failure message and runs only if the check fails,
        // so a passing case uploads once.
        EXPECT_TRUE(upload_error(input).starts_with(c.starts_with)) << c.what << ": " << upload_error(input);
        EXPECT_EQ(live_documents(), 1) << c.what;
        EXPECT_EQ(stored_attachments(), 1) << c.what;
    }
    Json kept = ok("get_documents")[0];
    EXPECT_EQ(data(kept["id"]), "already here");

    // The recording of the new row fails: the row and the new bytes go
    // together, and the failure is refused as the upload's other database
    // failures are, under their code.
    sql("CREATE TRIGGER refuse_stamp BEFORE UPDATE ON documents BEGIN SELECT RAISE(ABORT, 'stamp refused'); END");
    // The insert has already succeeded when the trigger fires, and RAISE(ABORT) undoes only the
    // failing statement. The upload itself must therefore take back the row and its bytes, which
    // the two counts below confirm.
    EXPECT_EQ(upload_error(base), "Database error: stamp refused");
    EXPECT_EQ(call("upload_document", {{"input", base}}).code, "DATABASE_ERROR");
    EXPECT_EQ(live_documents(), 1);
    EXPECT_EQ(stored_attachments(), 1);
}

TEST_F(DocumentFiles, SizeLimitIsOneHundredMebibytes) {
    documents::UploadDocumentInput in;
    in.original_filename = "large.bin";
    // One byte over the limit: 100 * 1024 * 1024 is 104857600, so this is 104857601. The function
    // is called directly because a JSON array would need about four characters for each of these
    // bytes.
    in.file_data.assign(documents::kMaxDocumentBytes + 1, '\x7f');
    try {
        documents::upload_document(pool_, in);
        ADD_FAILURE() << "an oversized file was stored";
    } catch (const core::CommandError& e) {
        EXPECT_STREQ(e.what(), "Document is too large: 104857601 bytes (limit 104857600 bytes)");
    }
    EXPECT_EQ(stored_attachments(), 0);
    // Dropping one byte lands exactly on the limit, which is still accepted.
    in.file_data.pop_back();
    documents::Document d = documents::upload_document(pool_, in);
    EXPECT_EQ(d.file_size, 104'857'600);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 100 MiB strings.
    EXPECT_TRUE(as_text(documents::get_document_data(pool_, d.id)) == in.file_data);
}

// The upload answers before the store's log is folded into its file: the
// files as a crash right after the answer would leave them (the file and its
// log, nothing closed) still give every piece back, each in its place.
TEST_F(DocumentFiles, AStoredFileSurvivesACrashRightAfterItsAnswer) {
    documents::UploadDocumentInput in;
    in.original_filename = "scan.dcm";
    in.file_data.resize((std::size_t{25} << 20) + 12345);  // read back by three connections
    // The bytes step by 131 modulo 251 (0, 131, 11, ...), and i / 4093 moves the pattern on by one
    // every 4093 bytes: byte 4093 is 48, where the plain cycle would give 47. This helps a piece
    // put back in the wrong place show up as a difference.
    for (std::size_t i = 0; i < in.file_data.size(); ++i)
        in.file_data[i] = static_cast<char>((i * 131 + i / 4093) % 251);
    const documents::Document d = documents::upload_document(pool_, in);
    ASSERT_TRUE(d.attachment_id.has_value());

    const auto live = platform::app_data_dir() / "attachments.db";
    const auto crashed = platform::app_data_dir() / "crashed";
    std::filesystem::create_directories(crashed);
    // SQLite's shared-memory file is not copied, since it can be rebuilt from the log. The log may
    // be gone already if it was folded in, hence the check that it exists.
    for (const char* suffix : {"", "-wal"}) {
        const std::filesystem::path from = live.string() + suffix;
        if (std::filesystem::exists(from))
            std::filesystem::copy_file(from, crashed / ("attachments.db" + std::string(suffix)));
    }
    // Only the pool is swapped for one on the copy; everything else in the store object stays as
    // opened for the live store.
    documents::AttachmentStore store = documents::open_attachment_store(pool_);
    store.pool = documents::open_attachment_db(crashed / "attachments.db");
    const auto bytes = documents::get_attachment_data(store, *d.attachment_id);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(as_text(*bytes) == in.file_data);
    // And the live store, read by several connections at once, gives the same.
    EXPECT_TRUE(as_text(documents::get_document_data(pool_, d.id)) == in.file_data);
}

// ... and the log is folded into the file after the answer: with no
// connection left open on the store, its log is emptied away, not left to
// grow with every upload.
TEST_F(DocumentFiles, TheStoresLogIsFoldedAfterTheUploadAnswers) {
    documents::UploadDocumentInput in;
    in.original_filename = "scan.dcm";
    in.file_data.assign((std::size_t{3} << 20) + 7, '\x5a');
    documents::upload_document(pool_, in);
    const std::filesystem::path log = (platform::app_data_dir() / "attachments.db").string() + "-wal";
    // A missing log counts as folded, because SQLite may remove it when the last connection
    // closes. The error_code overload keeps that case from throwing.
    const auto folded = [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(log, ec);
        return ec || size == 0;
    };
    // Folding happens after the upload returns, so the test polls every 10 ms. The 60 seconds are
    // only the point at which it gives up; a quick fold ends the loop at once.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!folded() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(folded());
}

TEST_F(DocumentFiles, ReadingFromStoreAndLegacyFolder) {
    const auto dir = legacy_dir();
    Json stored = upload("a.pdf", "in the store");
    write_file(dir / "old_scan.pdf", "legacy bytes");
    write_file(dir / "empty_scan.pdf", "");
    write_file(platform::app_data_dir() / "secret.txt", "outside the folder");
    // The link's name is harmless and its target readable, so only a check of the file's kind can
    // refuse it.
    std::filesystem::create_symlink(platform::app_data_dir() / "secret.txt", dir / "link_scan.pdf");
    add_legacy("legacy", "old_scan.pdf");
    add_legacy("legacy-gone", "gone_scan.pdf");
    add_legacy("legacy-empty", "empty_scan.pdf");
    add_legacy("legacy-link", "link_scan.pdf");
    // This row names an attachment the store does not hold, which must be reported differently
    // from a legacy file that is missing.
    add_legacy("remote", "remote_scan.pdf", "'not-here-yet'");
    add_legacy("unsafe", "../secret.txt");
    // Points at a file that does exist, so "Document not found" can only come from the deleted
    // mark set below.
    add_legacy("removed", "old_scan.pdf");
    sql("UPDATE documents SET is_deleted = 1 WHERE id = 'removed'");

    EXPECT_EQ(data(stored["id"]), "in the store");
    EXPECT_EQ(data("legacy"), "legacy bytes");
    struct Case {
        const char* id;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"removed", "Document not found"},
        {"never-stored", "Document not found"},
        {"legacy-gone", "Failed to read file: the stored document file is missing."},
        {"legacy-empty", "This document was stored with no contents, so there is nothing to open."},
        {"legacy-link", "Failed to read file: the stored document is not a regular file."},
        {"remote", "This document's contents are not on this device yet."},
        {"unsafe", "Document has an unsafe stored filename; refusing to read."},
    };
    for (const auto& c : cases) EXPECT_EQ(data_error(c.id), c.message) << c.id;

    // Without a usable store, legacy files are still read.
    break_store();
    EXPECT_EQ(data("legacy"), "legacy bytes");
    // The same row now gives another message: an unusable store is told apart from a store that
    // merely lacks the bytes.
    EXPECT_EQ(data_error("remote"), "The encrypted document store could not be opened on this device.");
}

TEST_F(DocumentFiles, DeleteGivesBackBytesNoOneElseUses) {
    Json first = upload("a.pdf", "shared bytes");
    Json second = upload("b.pdf", "shared bytes");
    // Deleting an id that never existed still answers true, so a repeated request does no harm.
    EXPECT_EQ(ok("delete_document", {{"id", "never-stored"}}), true);

    EXPECT_EQ(ok("delete_document", {{"id", first["id"]}}), true);
    EXPECT_EQ(data_error(first["id"]), "Document not found");
    EXPECT_EQ(data(second["id"]), "shared bytes");
    // The second document still uses the attachment, so it stays until that one is deleted too.
    EXPECT_EQ(stored_attachments(), 1);
    EXPECT_EQ(ok("delete_document", {{"id", second["id"]}}), true);
    EXPECT_EQ(stored_attachments(), 0);

    const std::string first_id = first["id"];
    std::int64_t version = sql_int("SELECT sync_version FROM documents WHERE id = '" + first_id + "'");
    EXPECT_EQ(ok("delete_document", {{"id", first_id}}), true);
    // Deleting a document that is already deleted still raises its version by one.
    EXPECT_EQ(sql_int("SELECT sync_version FROM documents WHERE id = '" + first_id + "'"), version + 1);

    // Legacy files: kept while another live document names them; only regular
    // files inside the folder are removed, never what a link points at.
    const auto dir = legacy_dir();
    write_file(dir / "old_scan.pdf", "legacy");
    write_file(platform::app_data_dir() / "secret.txt", "outside");
    std::filesystem::create_symlink(platform::app_data_dir() / "secret.txt", dir / "link_scan.pdf");
    add_legacy("l1", "old_scan.pdf");
    add_legacy("l2", "old_scan.pdf");
    add_legacy("l3", "link_scan.pdf");
    ok("delete_document", {{"id", "l1"}});
    EXPECT_TRUE(std::filesystem::exists(dir / "old_scan.pdf"));
    ok("delete_document", {{"id", "l2"}});
    EXPECT_FALSE(std::filesystem::exists(dir / "old_scan.pdf"));
    ok("delete_document", {{"id", "l3"}});
    // is_symlink looks at the link itself, so this shows the link was left alone; the next line
    // shows its target was too.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link_scan.pdf"));
    EXPECT_TRUE(std::filesystem::exists(platform::app_data_dir() / "secret.txt"));
}

// Deleting the last document of some bytes while the same bytes are uploaded
// again: the guard keeps the new document's bytes whatever the interleaving.
TEST_F(DocumentFiles, DeleteRacingAReuploadNeverLosesBytes) {
    // The pause hook widens the window in which a reclaim and an upload can meet. It is set before
    // any thread starts and cleared after all have joined, so no thread reads it while it changes.
    documents::reclaim_pause_for_tests() = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    constexpr int kPairs = 3;
    constexpr int kRounds = 15;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kPairs; ++t)
        threads.emplace_back([&, t] {
            // Each thread has its own bytes, so a document in one thread never keeps another
            // thread's attachment alive.
            const std::string bytes = "race bytes " + std::to_string(t);
            documents::UploadDocumentInput in;
            in.original_filename = "race.pdf";
            in.file_data = bytes;
            for (int round = 0; round < kRounds; ++round) {
                documents::Document old = documents::upload_document(pool_, in);
                std::optional<documents::Document> fresh;
                // Both orders must end well. If the upload comes first, the delete has to see that
                // the bytes are in use again; if the delete comes first, the upload has to store
                // them anew.
                std::thread again([&] { fresh = documents::upload_document(pool_, in); });
                documents::delete_document(pool_, old.id);
                // fresh is written by the other thread, so it may be read only after this join.
                again.join();
                if (as_text(documents::get_document_data(pool_, fresh->id)) != bytes) ++failures;
                // Leaves no document on these bytes, so the next round again starts by deleting
                // their last user.
                documents::delete_document(pool_, fresh->id);
            }
        });
    for (auto& th : threads) th.join();
    documents::reclaim_pause_for_tests() = nullptr;
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(live_documents(), 0);
    EXPECT_EQ(stored_attachments(), 0);
}

}  // namespace
}  // namespace talvenora::testing

namespace talvenora::testing {
namespace {

// The byte body (the same JSON text under another content type) answers
// exactly as the JSON road does, with the array read straight into bytes.
TEST_F(DocumentFiles, ByteBodyAnswersAsTheJsonRoad) {
    // All values from 0 to 255, so that zero bytes and those above 127, negative in a signed char,
    // are covered.
    std::string every;
    for (int i = 0; i < 256; ++i) every.push_back(static_cast<char>(i));
    const std::string all_bytes = byte_array(every).dump();
    // Sends the text unparsed; the content type is what marks it as a byte body.
    auto raw = [&](const std::string& text) {
        core::Payload p;
        p.is_raw = true;
        p.raw = text;
        p.headers["content-type"] = "application/vnd.talvenora.bytes+json";
        return app_->dispatcher.call("upload_document", std::move(p));
    };
    // The uneven spacing around the braces and the colon is deliberate input: the reader may not
    // rely on compact JSON.
    auto body = [](const std::string& input_members) {
        return "{ \"input\" : {\"original_filename\":\"f.bin\"," + input_members + "} }";
    };
    // In the look-alike case the description contains an escaped "file_data":[9], and the stored
    // file must come from the real key, [7]. The cases marked false are refused on the byte road
    // alone and never reach the comparison.
    const struct {
        const char* what;
        std::string text;
        bool parses;  // strict JSON, so the JSON road can be asked too
    } cases[] = {
        {"every byte value", body("\"file_data\": " + all_bytes), true},
        {"spaces in the array", body("\"file_data\":[ 1 ,\n2 ,\t255 ]"), true},
        {"zero bytes", body("\"file_data\":[]"), true},
        {"a look-alike key inside a text", body("\"description\":\"\\\"file_data\\\":[9]\",\"file_data\":[7]"), true},
        {"bytes as text", body("\"file_data\":\"ZnJlc2g=\""), true},
        {"a byte above 255", body("\"file_data\":[1,256]"), true},
        {"a fraction", body("\"file_data\":[1.5]"), true},
        {"a negative byte", body("\"file_data\":[-1]"), true},
        {"file_data outside input", "{\"file_data\":[1],\"input\":{\"original_filename\":\"f\"}}", true},
        {"a leading zero", body("\"file_data\":[01]"), false},
        {"file_data twice", body("\"file_data\":[1],\"file_data\":[2]"), false},
        {"text after the object", body("\"file_data\":[1]") + "x", false},
    };
    for (const auto& c : cases) {
        // Taken anew for each case, because accepted uploads add documents along the way.
        const auto before = live_documents();
        core::Answer by_bytes = raw(c.text);
        if (!c.parses) {
            EXPECT_FALSE(by_bytes.ok) << c.what;
            EXPECT_TRUE(by_bytes.value.get<std::string>().starts_with("The request could not be read: "))
                << c.what << by_bytes.value.dump();
            EXPECT_EQ(live_documents(), before) << c.what;
            continue;
        }
        core::Answer by_json = call("upload_document", core::parse_strict(c.text));
        // Stops the test on a disagreement, since the lines below read both values as the same
        // kind of answer.
        ASSERT_EQ(by_bytes.ok, by_json.ok) << c.what << ": " << by_bytes.value.dump() << " / " << by_json.value.dump();
        if (!by_json.ok) {
            EXPECT_EQ(by_bytes.value, by_json.value) << c.what;
            continue;
        }
        // The two roads create separate documents with their own ids, so contents and size are
        // compared instead of the whole answers.
        EXPECT_EQ(data(by_bytes.value["id"]), data(by_json.value["id"])) << c.what;
        EXPECT_EQ(by_bytes.value["file_size"], by_json.value["file_size"]) << c.what;
    }
    // The first case kept every byte value.
    bool found = false;
    for (const auto& d : ok("get_documents"))
        if (d["file_size"] == 256) found = found || data(d["id"]) == every;
    EXPECT_TRUE(found);
}

// A byte body whose file is not a plain byte array is read within a budget
// of half its size, whatever it holds: the program never holds more than
// twice the body for it.
TEST_F(DocumentFiles, AByteBodyOfManySmallValuesCostsLessThanItsOwnSize) {
    // Reads one line of the Linux process status, such as "VmRSS:  1234 kB"; stol skips the blanks
    // and stops before the unit. A field that is not found gives -1.
    auto status_kib = [](const char* field) {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
        return -1L;
    };
    // 120 MiB, or 122880 KiB. With the three-character "{}," that makes about 42 million values.
    constexpr std::size_t kBody = 120u << 20;
    const struct {
        const char* what;
        const char* element;
    } cases[] = {
        {"empty objects", "{},"},
        {"fractions", "0.5,"},
        {"short texts", "\"a\","},
    };
    for (const auto& c : cases) {
        std::string text = R"({"input":{"original_filename":"f.bin","file_data":[)";
        // The last element overshoots by at most three characters and the closing braces add two,
        // so 16 spare bytes avoid a reallocation.
        text.reserve(kBody + 16);
        const std::string_view element = c.element;
        while (text.size() < kBody) text += element;
        // Turns the trailing comma into the closing bracket, which keeps the array valid.
        text.back() = ']';
        text += "}}";
        core::Payload p;
        p.is_raw = true;
        p.raw = std::move(text);
        p.headers["content-type"] = "application/vnd.talvenora.bytes+json";
        const auto before = live_documents();
        // The peak is measured from here: the body itself is already held.
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        // Writing 5 to clear_refs has just reset the peak to the current resident size, so earlier
        // cases do not count towards VmHWM. The attribute is needed because a sanitizer build
        // leaves out the checks that use these two values.
        [[maybe_unused]] const long resident = status_kib("VmRSS:");
        core::Answer a = app_->dispatcher.call("upload_document", std::move(p));
        [[maybe_unused]] const long peak = status_kib("VmHWM:");
        EXPECT_FALSE(a.ok) << c.what;
        EXPECT_EQ(a.value,
                  "The request could not be read: it holds more values than the reader may hold for a text of "
                  "this size")
            << c.what;
        EXPECT_EQ(live_documents(), before) << c.what;
#if !defined(TALVENORA_ASAN)
        // AddressSanitizer's red zones and quarantine weigh on every allocation.
        ASSERT_GT(resident, 0);
        // Growth must stay under 122880 KiB, the size of the body, so body and reader together
        // stay under twice that.
        EXPECT_LT(peak - resident, static_cast<long>(kBody / 1024)) << c.what << ": peak growth in KiB";
#endif
    }
}

}  // namespace
}  // namespace talvenora::testing
