// Chat files through the dispatcher: the upload's refusals and limits, sealed
// storage, who may read a file back, and the copies written for opening and
// saving.
#include "chat/attachments.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "chat/chat_fixture.hpp"
#include "core/text.hpp"
#include "documents/attachments.hpp"
#include "documents/documents.hpp"
#include "platform/file_grants.hpp"
#include "platform/paths.hpp"

namespace talvenora::testing {
namespace {

namespace fs = std::filesystem;

// Runs the chat attachment commands end to end through the app's dispatcher, against the fixture's
// own database. The helpers follow a file's path: raw bytes go up, a file message names the id,
// size and hash from the upload's answer, and the bytes are read back by id. That order matters,
// because an upload that no live message names is answered as not found. The signed-in user is
// shared state that tests switch between calls, so each result depends on the last sign_in.
class ChatAttachments : public ChatFixture {
protected:
    // Grants are cleared by a free function that takes no app, so they are not tied to one test's
    // app. Without this, a path granted in one test could still be writable in the next.
    void TearDown() override {
        platform::clear_grants();
        ChatFixture::TearDown();
    }
    // Returns the answer unjudged, so that refusal tests and worker threads can use it too. Room
    // and type travel as headers because the body is nothing but the file's bytes.
    core::Answer upload_raw(const std::string& room, std::string bytes, const std::string& mime = "text/plain") {
        core::Payload p;
        p.is_raw = true;
        p.raw = std::move(bytes);
        p.headers = {{"content-type", "application/octet-stream"}, {"x-room-id", room}, {"x-mime", mime}};
        return app_->dispatcher.call("chat_attach_upload", std::move(p));
    }
    // EXPECT does not stop the test: after a refusal the caller receives the error text where it
    // expects the upload's object.
    Json upload(const std::string& room, std::string bytes) {
        core::Answer a = upload_raw(room, std::move(bytes));
        EXPECT_TRUE(a.ok) << a.value.dump();
        return a.value;
    }
    // Sends a file message naming an upload's answer.
    Json send_file(const std::string& room, const Json& up, const std::string& name = "scan.txt") {
        // Size and hash are copied from the upload's answer rather than computed from the file,
        // since for a group room they describe the sealed blob and not the plain bytes.
        return ok("chat_send_message", Json{{"roomId", room},
                                            {"kind", "file"},
                                            {"body", nullptr},
                                            {"attachment",
                                             {{"attachmentId", up["attachmentId"]},
                                              {"fileName", name},
                                              {"mime", "text/plain"},
                                              {"byteSize", up["byteSize"]},
                                              {"sha256", up["sha256"]}}}});
    }
    // Folds failures into the returned text, so that a test can compare contents and refusals with
    // one string. A file whose own text starts with "error: " could not be told from a refusal.
    std::string read_back(const std::string& id) {
        core::Answer a = call("chat_attachment_data", Json{{"attachmentId", id}});
        if (!a.ok) return "error: " + a.value.get<std::string>();
        // Answered as base64 text on the JSON road (raw on the bytes road).
        auto bytes = core::base64_decode(a.value.get<std::string>());
        if (!bytes) return "not base64: " + a.value.dump();
        return std::string(bytes->begin(), bytes->end());
    }
};

// Some cases are wrong in two ways, and the expected text shows which check comes first. The JSON
// body is also empty, yet is refused for not being raw; the unknown room comes with an empty type,
// yet the room is reported. An empty header counts as present, so an empty room id gets as far as
// the room lookup.
TEST_F(ChatAttachments, UploadRefusalsComeInTheirOrder) {
    std::string group_room = group({"u-b"});
    struct Case {
        const char* what;
        std::map<std::string, std::string> headers;
        bool raw;
        std::string body;
        std::string expected;
    } cases[] = {
        {"no room header", {{"x-mime", "text/plain"}}, true, "x", "Missing or invalid x-room-id header."},
        {"no type header", {{"x-room-id", org_room()}}, true, "x", "Missing or invalid x-mime header."},
        {"control character",
         {{"x-room-id", org_room()}, {"x-mime", "text/plain\n"}},
         true,
         "x",
         "Missing or invalid x-mime header."},
        {"JSON body",
         {{"x-room-id", org_room()}, {"x-mime", "text/plain"}},
         false,
         "",
         "Attachment upload requires a raw request body."},
        {"empty room header", {{"x-room-id", ""}, {"x-mime", "text/plain"}}, true, "x", "Chat room not found."},
        {"unknown room", {{"x-room-id", "nope"}, {"x-mime", ""}}, true, "x", "Chat room not found."},
        {"empty body", {{"x-room-id", org_room()}, {"x-mime", "text/plain"}}, true, "", "The file is empty."},
    };
    for (const Case& c : cases) {
        core::Payload p;
        p.is_raw = c.raw;
        p.raw = c.body;
        p.headers = c.headers;
        // Gives the non-raw case a real JSON value, so that it looks like an ordinary call and is
        // refused for its form.
        if (!c.raw) p.value = Json{{"x", 1}};
        core::Answer a = app_->dispatcher.call("chat_attach_upload", std::move(p));
        EXPECT_FALSE(a.ok) << c.what;
        EXPECT_EQ(a.value, c.expected) << c.what;
    }
    // Tabs and blanks are visible enough; a user who left the group is refused.
    sign_in("u-b");
    ok("chat_leave_room", Json{{"roomId", group_room}});
    // Getting as far as the membership check proves that the tab passed the header check which
    // refused the newline above.
    EXPECT_EQ(upload_raw(group_room, "x", "text/plain;\tcharset=utf-8").value,
              "You are not a member of this conversation.");
    sign_in(std::nullopt);
    EXPECT_EQ(upload_raw(org_room(), "x").value, "AUTH_REQUIRED");
    // Neither the refused uploads nor leaving the group may add a message row.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM chat_messages"), 0);
}

TEST_F(ChatAttachments, TheLimitIsOneHundredFiftyMebibytes) {
    // One byte over the limit. The first call copies the buffer, so dropping one byte afterwards
    // gives exactly the limit, which must be accepted; only then is the buffer moved away.
    std::string big(static_cast<std::size_t>(chat::kMaxAttachmentBytes) + 1, 'z');
    EXPECT_EQ(upload_raw(org_room(), big).value, "Attachment exceeds the 150 MB limit.");
    big.pop_back();
    Json up = upload(org_room(), std::move(big));
    EXPECT_EQ(up["byteSize"], chat::kMaxAttachmentBytes);
}

TEST_F(ChatAttachments, GroupFilesAreSealedOrganizationFilesShared) {
    // Registers a verified key under the same device id that the recording link reports as its
    // own.
    device("dev-self", "u-a");
    std::string room = group({"u-b"});
    const std::string file = "the same file, twice";

    // Sealing the same bytes twice gives different blobs, so neither the id nor the hash shows
    // that two group files are equal.
    Json g1 = upload(room, file), g2 = upload(room, file);
    EXPECT_NE(g1["attachmentId"], g2["attachmentId"]);
    EXPECT_NE(g1["sha256"], g2["sha256"]);
    // Sealing adds 41 bytes: the 20-byte text is reported as 61, while the organization room below
    // reports 20.
    EXPECT_EQ(g1["byteSize"], file.size() + 41);
    // Reads the store directly instead of through the chat command, to see the bytes as they are
    // kept and not as a member gets them.
    auto stored = documents::get_attachment_data(documents::open_attachment_store(pool_), g1["attachmentId"]);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)[0], 1);
    // The answered hash covers the sealed blob, so it can be checked against the store without the
    // room's key.
    EXPECT_EQ(core::sha256_hex(std::string(stored->begin(), stored->end())), g1["sha256"]);
    EXPECT_EQ(std::string(stored->begin(), stored->end()).find(file), std::string::npos);

    // Organization files are stored as they are, so equal bytes share one stored attachment.
    // Deleting a message must therefore take care of other messages using the same id.
    Json o1 = upload(org_room(), file), o2 = upload(org_room(), file);
    EXPECT_EQ(o1["attachmentId"], o2["attachmentId"]);
    EXPECT_EQ(o1["sha256"], core::sha256_hex(file));
    EXPECT_EQ(o1["byteSize"], file.size());

    // Sent, the group's file opens for a member under the message's epoch.
    send_file(room, g1);
    EXPECT_EQ(read_back(g1["attachmentId"]), file);
    // Both users work on the fixture's single key store, so this read tests membership and the
    // choice of epoch, not the delivery of a key to another computer.
    sign_in("u-b");
    EXPECT_EQ(read_back(g1["attachmentId"]), file);
}

// Access follows the messages that name a file, not the id alone. The reader u-c is outside the
// group but may use the organization room.
TEST_F(ChatAttachments, OnlyUsersOfARoomNamingTheFileReadIt) {
    device("dev-self", "u-a");
    std::string room = group({"u-b"});
    Json sent = upload(room, "group secret");
    send_file(room, sent);
    Json unsent = upload(org_room(), "not sent yet");
    Json org_file = upload(org_room(), "for everyone");
    send_file(org_room(), org_file);

    documents::UploadDocumentInput doc;
    doc.original_filename = "xray.pdf";
    doc.file_data = "a patient's document";
    // This attachment belongs to a document and no chat message names it, so the chat command must
    // answer just as it does for an id that does not exist.
    std::string doc_attachment = *documents::upload_document(pool_, doc).attachment_id;

    sign_in("u-c");
    struct Case {
        std::string id, expected;
    } cases[] = {
        {sent["attachmentId"], "error: You are not a member of this conversation."},
        {unsent["attachmentId"], "error: Attachment not found."},
        {doc_attachment, "error: Attachment not found."},
        {"no-such-id", "error: Attachment not found."},
        {org_file["attachmentId"], "for everyone"},
    };
    // Only a file named in a room closed to the reader gives the membership text. Unsent, document
    // and unknown ids share one answer, which does not tell them apart.
    for (const Case& c : cases) EXPECT_EQ(read_back(c.id), c.expected) << c.id;

    // A second message naming the same bytes in a room the reader may use is
    // found though the first one is not: every naming message is judged.
    sign_in("u-a");
    // Written with SQL to put the group's attachment id into another room under epoch 0. The time
    // '9999' sorts after real timestamps as text, so the copy is the later of the two rows.
    sql("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, sent_at, attachment_id, key_epoch) "
        "SELECT 'copy', '" +
        org_room() +
        "', 'u-a', 'file', '9999', attachment_id, 0 FROM chat_messages "
        "WHERE room_id = '" +
        room + "' LIMIT 1");
    sign_in("u-c");
    // Opened as the organization room's plain bytes: the sealed blob comes back as stored.
    std::string blob = read_back(sent["attachmentId"]);
    // 12 bytes of text plus 41 of sealing make 53: the reader gets the blob, not the group's plain
    // text.
    EXPECT_EQ(blob.size(), std::string("group secret").size() + 41);

    // A deleted message names nothing any more.
    sign_in("u-a");
    // The inner send runs first, as an argument of the delete, so the file is named for a moment
    // and then no longer.
    ok("chat_delete_message", Json{{"roomId", org_room()}, {"messageId", send_file(org_room(), unsent)["id"]}});
    EXPECT_EQ(read_back(unsent["attachmentId"]), "error: Attachment not found.");
}

TEST_F(ChatAttachments, SavedForOpeningPrivatelyWithoutFollowingALink) {
    Json up = upload(org_room(), "pdf bytes");
    send_file(org_room(), up);
    const std::string id = up["attachmentId"];

    Json path = ok("chat_attachment_save_for_open", Json{{"attachmentId", id}, {"fileName", "a/b:c?.pdf"}});
    // Slash, colon and question mark each become an underscore, and the id in front keeps equal
    // file names of different attachments apart.
    const fs::path expected = platform::temp_attachments_dir() / (id + "-a_b_c_.pdf");
    EXPECT_EQ(path, expected.string());
    EXPECT_EQ(read_file(expected), "pdf bytes");
    struct stat st {};
    // lstat describes the name itself; stat would follow a link and hide that one was left there.
    ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link planted under the name is replaced, the file it points at untouched.
    const fs::path victim = home_.root() / "victim.txt";
    { std::ofstream(victim) << "keep me"; }
    // create_symlink fails when the name already exists, so the first copy has to go.
    fs::remove(expected);
    fs::create_symlink(victim, expected);
    EXPECT_EQ(ok("chat_attachment_save_for_open", Json{{"attachmentId", id}, {"fileName", "a/b:c?.pdf"}}), path);
    EXPECT_EQ(read_file(victim), "keep me");
    ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(expected), "pdf bytes");
    std::size_t entries = 0;
    // Adds one for each regular file. The expected total of 1 also relies on the directory holding
    // nothing else when the test starts.
    for (const auto& e : fs::directory_iterator(platform::temp_attachments_dir())) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

TEST_F(ChatAttachments, TempNamesAreSafe) {
    EXPECT_EQ(chat::temp_copy_name("id", "a/b:c?.pdf"), "id-a_b_c_.pdf");
    // The explicit length of 9 is needed because the text holds a NUL, where a plain literal would
    // end. NUL, 0x1f and 0x7f each become one underscore; dots stay, but without a slash they
    // cannot climb out of the directory.
    EXPECT_EQ(chat::temp_copy_name("x/..", std::string("n\0l\x1f\x7f.txt", 9)), "x_..-n_l__.txt");
    EXPECT_EQ(chat::temp_copy_name("id", "ñandú.pdf"), "id-ñandú.pdf");
    std::string long_name = "id-" + std::string(251, 'a') + "é";  // 256 bytes: "é" would be split
    // substr(3) takes off the "id-" that the call puts back. A cut at 255 bytes would keep half of
    // the two-byte letter, so the whole letter goes and 3 + 251 = 254 bytes remain.
    EXPECT_EQ(chat::temp_copy_name("id", long_name.substr(3)), long_name.substr(0, 254));
}

TEST_F(ChatAttachments, SaveAsWritesOnlyWhereTheSaveDialogGranted) {
    Json up = upload(org_room(), "report bytes");
    send_file(org_room(), up);
    const fs::path dest = home_.root() / "chosen.pdf";
    Json args{{"attachmentId", up["attachmentId"]}, {"destPath", dest.string()}};
    EXPECT_NE(error("chat_attachment_save_as", args).find("not chosen in a save dialog"), std::string::npos);
    EXPECT_FALSE(fs::exists(dest));

    // Granted while the file does not exist yet, as when a new name is chosen in the dialog.
    platform::grant_path(dest, platform::GrantKind::File);
    { std::ofstream(dest) << "older contents, longer than the new ones"; }
    EXPECT_EQ(ok("chat_attachment_save_as", args), nullptr);
    // The older contents were longer, so a write that did not truncate would leave their tail
    // behind the new bytes.
    EXPECT_EQ(read_file(dest), "report bytes");

    // The granted file's folder is not granted with it.
    Json beside{{"attachmentId", up["attachmentId"]}, {"destPath", (home_.root() / "other.pdf").string()}};
    EXPECT_NE(error("chat_attachment_save_as", beside).find("not chosen in a save dialog"), std::string::npos);
}

// Deleting a message whose bytes are uploaded again and sent at the same time
// never takes the bytes from the new message.
TEST_F(ChatAttachments, ReuploadRacingADeleteKeepsTheBytes) {
    constexpr int kRounds = 12;
    const std::string file = "shared scan";
    // In turn first: uploaded again (the same bytes come back), the older
    // message deleted, then the new one sent.
    {
        Json older = send_file(org_room(), upload(org_room(), file));
        Json up = upload(org_room(), file);
        // The older message is still live here, so the second upload gets the id of the stored
        // bytes instead of a new one.
        EXPECT_EQ(up["attachmentId"], older["attachment_id"]);
        // At this point no live message names the bytes; only the second upload's answer does.
        // They must survive until that answer is sent.
        ok("chat_delete_message", Json{{"roomId", org_room()}, {"messageId", older["id"]}});
        Json newer = send_file(org_room(), up);
        EXPECT_EQ(read_back(newer["attachment_id"]), file);
        ok("chat_delete_message", Json{{"roomId", org_room()}, {"messageId", newer["id"]}});
    }
    std::vector<std::string> sent_ids;
    std::mutex sent_mutex;
    // The threads only count their failures; the count is judged after both have been joined.
    std::atomic<int> failures{0};
    for (int round = 0; round < kRounds; ++round) {
        Json first = send_file(org_room(), upload(org_room(), file));
        // The id is copied into the lambda before the thread starts, so the thread does not touch
        // the JSON object.
        std::thread remove([&, id = first["id"].get<std::string>()] {
            if (!call("chat_delete_message", Json{{"roomId", org_room()}, {"messageId", id}}).ok) ++failures;
        });
        std::thread again([&] {
            core::Answer up = upload_raw(org_room(), file);
            if (!up.ok) return void(++failures);
            core::Answer m = call("chat_send_message", Json{{"roomId", org_room()},
                                                            {"kind", "file"},
                                                            {"body", nullptr},
                                                            {"attachment",
                                                             {{"attachmentId", up.value["attachmentId"]},
                                                              {"fileName", "scan.txt"},
                                                              {"mime", "text/plain"},
                                                              {"byteSize", up.value["byteSize"]},
                                                              {"sha256", up.value["sha256"]}}}});
            if (!m.ok) return void(++failures);
            std::lock_guard g(sent_mutex);
            sent_ids.push_back(m.value["attachment_id"]);
        });
        remove.join();
        again.join();
        // The message just sent is deleted next round, racing the next upload.
    }
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(sent_ids.size(), static_cast<std::size_t>(kRounds));
    // Every live message's file reads back.
    auto conn = pool_->acquire();
    auto st = conn->prepare("SELECT attachment_id FROM chat_messages WHERE is_deleted = 0");
    int live = 0;
    while (st.step()) {
        ++live;
        EXPECT_EQ(read_back(st.text(0)), file);
    }
    // Each round deletes its own first message and keeps the one sent by the racing thread, so 12
    // rounds leave 12 live rows.
    EXPECT_EQ(live, kRounds);
}

}  // namespace
}  // namespace talvenora::testing
