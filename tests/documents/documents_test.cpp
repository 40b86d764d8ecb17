// Document lists, reads and edits through the real dispatcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/attachments.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {
namespace {

using core::Json;

// Seeds four document rows for two patients and checks the lists, the single read and the update
// through dispatcher commands. SetUp writes d1 to d4 by SQL rather than by an upload, so their
// attachment ids name contents the store does not hold until a test inserts them. The tests call
// commands through ok or error, then use direct SQL for what an answer does not show, such as
// sync_version, audit rows and deleted documents.
class Documents : public CommandFixture {
protected:
    void SetUp() override {
        CommandFixture::SetUp();
        patient_ = ok("create_patient", {{"input", {{"first_name", "Ana"}, {"last_name", "Lopez"}}}})["id"];
        other_ = ok("create_patient", {{"input", {{"first_name", "Luis"}, {"last_name", "Diaz"}}}})["id"];
        // id, patient, category, description, uploaded_at, deleted
        add("d1", patient_, "'lab'", "'first'", "2026-01-01 10:00:00", 0);
        // Upload dates run against id order on purpose: newest first gives d2, d3, d1, which
        // neither the ids nor the insertion order would produce.
        add("d2", patient_, "'general'", "NULL", "2026-01-03 10:00:00", 0);
        add("d3", other_, "'lab'", "NULL", "2026-01-02 10:00:00", 0);
        // The deleted row has the newest date and shares patient and category with d1, so a list
        // without the deletion filter would show it first.
        add("d4", patient_, "'lab'", "NULL", "2026-01-04 10:00:00", 1);
    }
    // Category and description are pasted in as SQL fragments, so callers pass NULL or text with
    // its own quotes. The other texts get their quotes here and must not contain a single quote.
    void add(const std::string& id, const std::string& patient, const std::string& category,
             const std::string& description, const std::string& uploaded, int deleted) {
        sql("INSERT INTO documents (id, patient_id, filename, original_filename, file_type, file_size, mime_type, "
            "category, description, uploaded_at, is_deleted, attachment_id, sha256) VALUES ('" +
            id + "', '" + patient + "', '" + id + "_scanpdf.pdf', 'scan.pdf', 'pdf', 12, 'application/pdf', " +
            category + ", " + description + ", '" + uploaded + "', " + std::to_string(deleted) + ", 'att-" + id +
            "', 'abc')");
    }
    // Keeps the order of the list, so comparing the result checks sorting as well as membership.
    std::vector<std::string> ids(const Json& list) {
        std::vector<std::string> out;
        for (const auto& d : list) out.push_back(d["id"]);
        return out;
    }
    std::string patient_, other_;
};

// A document whose contents this device does not hold yet (its row came
// from another computer before its file) is listed as arriving, in every
// list, until the file is stored here; one without an attachment never is.
TEST_F(Documents, ListsSayWhichDocumentsAreStillArriving) {
    // Without an attachment id d3 has nothing to wait for, so it must be missing from each result
    // below although its contents were never stored.
    sql("UPDATE documents SET attachment_id = NULL WHERE id = 'd3'");
    // at() throws when the key is missing, so a list that leaves out the flag fails the test
    // instead of counting as not arriving.
    const auto arriving = [&](const Json& list) {
        std::vector<std::string> out;
        for (const auto& d : list)
            if (d.at("arriving").get<bool>()) out.push_back(d["id"]);
        return out;
    };
    EXPECT_EQ(arriving(ok("get_documents")), (std::vector<std::string>{"d2", "d1"}));
    EXPECT_EQ(arriving(ok("get_documents_by_patient", {{"patientId", patient_}})),
              (std::vector<std::string>{"d2", "d1"}));
    EXPECT_EQ(arriving(ok("get_documents_by_category", {{"category", "lab"}})), (std::vector<std::string>{"d1"}));

    const std::string bytes = "scan";
    // Only the store changes here; the row of d1 stays as it was. The flag must therefore follow
    // from whether the store holds att-d1 at the time of the read.
    documents::insert_attachment_with_id(documents::open_attachment_store(pool_), "att-d1", bytes, "application/pdf",
                                         "59ad1b2fc74287ded1bba7af67765d23ad4a49f1ae51902cc2ed3f8ebee96cfa");
    EXPECT_EQ(arriving(ok("get_documents")), (std::vector<std::string>{"d2"}));
    const Json d1 = ok("get_documents_by_category", {{"category", "lab"}});
    // Stops the test before the index below can run past the end. The lab list is d3 then d1, so
    // index 1 is d1.
    ASSERT_EQ(d1.size(), 2u);
    EXPECT_FALSE(d1[1].at("arriving").get<bool>()) << d1.dump();
}

TEST_F(Documents, ListsShowLiveDocumentsNewestUploadFirst) {
    EXPECT_EQ(ids(ok("get_documents")), (std::vector<std::string>{"d2", "d3", "d1"}));
    EXPECT_EQ(ids(ok("get_documents_by_patient", {{"patientId", patient_}})), (std::vector<std::string>{"d2", "d1"}));
    // d3 belongs to the other patient: the category list spans patients, and only the deleted d4
    // is left out.
    EXPECT_EQ(ids(ok("get_documents_by_category", {{"category", "lab"}})), (std::vector<std::string>{"d3", "d1"}));
    // The category is matched with regard to case, and no match is an empty list, not an error.
    EXPECT_TRUE(ok("get_documents_by_category", {{"category", "LAB"}}).empty());

    Json d = ok("get_document", {{"id", "d1"}});
    std::vector<std::string> keys;
    // Collects the keys in the order the answer holds them, so the comparison pins their order
    // too. The single read carries neither the arriving flag nor the deletion mark.
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "patient_id", "record_id", "appointment_id", "filename",
                                              "original_filename", "file_type", "file_size", "mime_type", "category",
                                              "description", "uploaded_at", "attachment_id", "sha256"}));
    EXPECT_EQ(d["file_size"], 12);
    EXPECT_TRUE(d["record_id"].is_null());
    // A deleted document and an id that never existed get the same answer.
    for (const char* id : {"d4", "never-stored"}) EXPECT_EQ(error("get_document", {{"id", id}}), "Document not found");
}

// The cases build on each other: each starts from the row the previous one left, so their order
// matters. The third sets imaging, and the fourth still expects it after giving only a
// description.
TEST_F(Documents, UpdateKeepsClearsOrReplaces) {
    struct Case {
        const char* what;
        Json args;
        Json category;
        Json description;
    };
    const std::vector<Case> cases = {
        {"nothing given keeps both", {{"id", "d1"}}, "lab", "first"},
        {"nulls keep both", {{"id", "d1"}, {"category", nullptr}, {"description", nullptr}}, "lab", "first"},
        {"texts replace", {{"id", "d1"}, {"category", "imaging"}, {"description", "second"}}, "imaging", "second"},
        {"an empty description clears it", {{"id", "d1"}, {"description", ""}}, "imaging", nullptr},
        {"an empty category is a category", {{"id", "d1"}, {"category", ""}}, "", nullptr},
    };
    // Read once and then raised by one per case, so each update must add exactly one to the
    // version, even the first two, which change no field.
    std::int64_t version = sql_int("SELECT sync_version FROM documents WHERE id = 'd1'");
    for (const auto& c : cases) {
        Json d = ok("update_document", c.args);
        EXPECT_EQ(d["category"], c.category) << c.what;
        EXPECT_EQ(d["description"], c.description) << c.what;
        // The update's answer must equal a fresh read, so it cannot merely echo its arguments.
        EXPECT_EQ(ok("get_document", {{"id", "d1"}}), d) << c.what;
        EXPECT_EQ(sql_int("SELECT sync_version FROM documents WHERE id = 'd1'"), ++version) << c.what;
    }
    // Updates leave updated_at NULL; the change shows in sync_version instead. COALESCE turns the
    // NULL into text that can be compared.
    EXPECT_EQ(sql_text("SELECT COALESCE(updated_at, 'null') FROM documents WHERE id = 'd1'"), "null");
    // Five cases, five audit rows: an update that keeps both fields is recorded as well.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'document' AND entity_id = 'd1'"),
              static_cast<std::int64_t>(cases.size()));
}

TEST_F(Documents, RefusedOrFailedUpdatesWriteNothing) {
    for (const char* id : {"d4", "never-stored"}) {
        EXPECT_EQ(error("update_document", {{"id", id}, {"category", "x"}}), "Document not found");
    }
    // A category of the wrong type is refused while the arguments are read. Only part of the
    // message is compared, so its remaining words may change.
    EXPECT_NE(error("update_document", {{"id", "d1"}, {"category", 5}}).find("invalid type: integer"),
              std::string::npos);
    // A recording that fails takes the edit back with it.
    sql("CREATE TRIGGER refuse_stamps BEFORE INSERT ON field_timestamps BEGIN SELECT RAISE(ABORT, 'stamp "
        "refused'); END");
    // A fault inside the write reaches people as the general sentence, not the database's words.
    EXPECT_EQ(error("update_document", {{"id", "d1"}, {"category", "imaging"}}),
              "Something went wrong; the details are in the application log.");
    // One text holds both facts: the category is still lab and the version still 1, after the
    // refused type and after the write that the trigger aborted.
    EXPECT_EQ(sql_text("SELECT category || '|' || sync_version FROM documents WHERE id = 'd1'"), "lab|1");
    // Checked by SQL because get_document refuses a deleted row.
    EXPECT_EQ(sql_text("SELECT category FROM documents WHERE id = 'd4'"), "lab");
}

}  // namespace
}  // namespace talvenora::testing
