// Sending, listing, editing, deleting and reacting through the dispatcher.
#include <thread>

#include "chat/chat_fixture.hpp"
#include "chat/outbox.hpp"
#include "chat/search.hpp"
#include "chat/send.hpp"
#include "core/text.hpp"
#include "documents/attachments.hpp"
#include "documents/documents.hpp"

namespace talvenora::testing {
namespace {

// Runs the chat commands through the dispatcher, as u-a unless a test signs in as someone else,
// and checks the returned JSON, the database rows and what link_ recorded. Organization-room
// messages are stored plain and announced as sync rows; private-room messages are stored sealed
// and leave as envelopes through chat_outbox. Attachment tests first store bytes with stored() and
// turn the result into the command's argument with meta(). Two tests install global pause hooks
// that run a competing write in the middle of an edit or a deletion, and those hooks must be
// cleared before the variables they capture go away.
class ChatMessages : public ChatFixture {
protected:
    // Bytes in this organization's scope of the attachment store.
    documents::PutAttachmentResult stored(const std::string& bytes) {
        // The mime type given here must stay the one meta() sends, since both describe the same
        // stored bytes.
        return documents::put_attachment(documents::open_attachment_store(pool_), bytes, std::string("text/plain"));
    }
    // Builds the object form of the attachment argument. The id, size and hash come from the
    // stored result because a send compares them with the store; tests copy this object and spoil
    // fields of it to provoke a refusal.
    Json meta(const documents::PutAttachmentResult& put) {
        return Json{{"attachmentId", put.id},
                    {"fileName", "scan.txt"},
                    {"mime", "text/plain"},
                    {"byteSize", put.byte_size},
                    {"sha256", put.sha256}};
    }
};

TEST_F(ChatMessages, OrgMessagesArePlainLoggedAndBroadcastAsSyncRows) {
    // The outer spaces must survive, because a send keeps the body as typed. An edit trims it
    // instead, as " fixed " becoming "fixed" shows further down.
    Json m = send(org_room(), "  hello @[u-b]  ");
    EXPECT_EQ(m["body"], "  hello @[u-b]  ");
    // Epoch 0 does not by itself mean a plain body: the first key of a private room is epoch 0 as
    // well.
    EXPECT_EQ(m["key_epoch"], 0);
    EXPECT_EQ(m["body_unavailable"], false);
    EXPECT_EQ(sql_value("SELECT body FROM chat_messages"), "  hello @[u-b]  ");
    EXPECT_EQ(sql_value("SELECT entity_type || ':' || operation FROM sync_changelog WHERE entity_id = '" +
                        m["id"].get<std::string>() + "'"),
              "chat_message:insert");
    ASSERT_EQ(link_->rows.size(), 1u);
    // The link is told only the entity type and the row id, so the announcement carries no message
    // text.
    EXPECT_EQ(link_->rows[0], std::make_pair(std::string("chat_message"), m["id"].get<std::string>()));
    EXPECT_TRUE(link_->envelopes.empty());
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM chat_outbox"), 0);

    // Reactions and read markers of the org room are logged too: insert once, then update.
    std::string id = m["id"];
    // The very first toggle already appears in the log as an update, while the read marker starts
    // with an insert. The expected string below depends on that difference.
    EXPECT_EQ(ok("chat_toggle_reaction", Json{{"roomId", org_room()}, {"messageId", id}, {"emoji", "👍"}}), true);
    ok("chat_mark_read", Json{{"roomId", org_room()}, {"upToSentAt", m["sent_at"]}});
    ok("chat_mark_read", Json{{"roomId", org_room()}, {"upToSentAt", m["sent_at"]}});
    // The inner query sorts by rowid so that group_concat joins the entries in the order they were
    // logged. Message rows are filtered out because the send above has already been checked.
    EXPECT_EQ(sql_value("SELECT group_concat(entity_type || ':' || operation, ' ') FROM "
                        "(SELECT * FROM sync_changelog WHERE entity_type != 'chat_message' ORDER BY rowid)"),
              "chat_message_reaction:update chat_read_state:insert chat_read_state:update");
}

TEST_F(ChatMessages, PrivateBodiesAreSealedAtRestAndTravelToVerifiedDevicesOnly) {
    device("dev-self", "u-a");
    device("dev-b", "u-b");
    device("dev-c", "u-c", false);
    std::string room = group({"u-b", "u-c"});
    // Drops whatever creating the group put on the link, so that the single envelope counted below
    // is the message.
    link_->envelopes.clear();
    Json m = send(room, "see @[u-b] and @[u-c] and @[u-b]");
    EXPECT_EQ(m["body"], "see @[u-b] and @[u-c] and @[u-b]");

    // This local hides the fixture's stored() for the rest of the test.
    std::string stored = *sql_value("SELECT body FROM chat_messages");
    // Searching backwards from position 0 can only match at the start, so this is a prefix test
    // for the JSON wrapper of a sealed body.
    ASSERT_EQ(stored.rfind("{\"v\":1,\"n\":", 0), 0u) << stored;
    auto key = chat::load_room_key(*keys_, room, 0);
    ASSERT_TRUE(key);
    EXPECT_EQ(chat::open_body(*key, room, stored), "see @[u-b] and @[u-c] and @[u-b]");
    EXPECT_FALSE(chat::open_body(*key, org_room(), stored));  // bound to its room id

    ASSERT_EQ(link_->envelopes.size(), 1u);
    const chat::ChatEnvelopePayload& e = link_->envelopes[0];
    EXPECT_EQ(e.kind, "message");
    // Of the three registered devices one remains: dev-self belongs to the sender and dev-c was
    // registered as unverified.
    EXPECT_EQ(e.targets, std::vector<std::string>{"dev-b"});
    // The text tags u-b, u-c and u-b again, and the repeat is dropped. u-c is still listed,
    // although its only device gets no envelope.
    EXPECT_EQ(e.mentions, (std::vector<std::string>{"u-b", "u-c"}));
    Json row = chat::open_sealed_chat_row(*key, room, e.sealed_row_b64);
    // The row is sealed twice over. Opening the envelope's outer seal gives the body exactly as
    // the table holds it, which still needs the room key to read.
    EXPECT_EQ(row["body"], stored);
    EXPECT_EQ(row["key_epoch"], "0");
    EXPECT_EQ(sql_value("SELECT group_concat(target_device_id) FROM chat_outbox"), "dev-b");
    EXPECT_TRUE(link_->rows.empty());
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM sync_changelog WHERE entity_type LIKE 'chat%'"), 0);
    // The index holds the plain text.
    EXPECT_EQ(ok("chat_search", Json{{"query", "see"}}).size(), 1u);
}

TEST_F(ChatMessages, SendRefusalsLeaveEveryTableUnchanged) {
    std::string room = group({"u-b"});
    // The room exists and u-a belongs to it, but no key for it is held here. The send therefore
    // gets past the room and membership checks and stops at the key.
    std::string keyless = ok("chat_get_or_create_direct_room", Json{{"otherUserId", "u-0"}})["id"];
    // After leaving, u-a can still name an existing room, which separates the refusal for a former
    // member from the one for an unknown room.
    ok("chat_leave_room", Json{{"roomId", room}});
    auto put = stored("file bytes");
    Json wrong_sha = meta(put);
    // The value has the length and alphabet of a hex SHA-256, so it can only fail by not matching
    // the stored hash.
    wrong_sha["sha256"] = std::string(64, 'a');
    Json wrong_size = meta(put);
    // Id and hash are right and only the size is off by one. All three must agree with the store,
    // and each mismatch gives the same text as an unknown id.
    wrong_size["byteSize"] = put.byte_size + 1;
    Json unknown_id = meta(put);
    unknown_id["attachmentId"] = "not-there";
    struct Case {
        Json args;
        std::string text;
    } cases[] = {
        {{{"roomId", org_room()}, {"kind", "system"}, {"body", "x"}}, "A system message cannot be sent by a client."},
        {{{"roomId", org_room()}, {"kind", "Text"}, {"body", "x"}}, "Unknown message kind 'Text'."},
        {{{"roomId", org_room()}, {"kind", "text"}, {"body", " \n\t "}}, "A message needs text or an attachment."},
        {{{"roomId", "no-such-room"}, {"kind", "text"}, {"body", "x"}}, "Chat room not found."},
        {{{"roomId", room}, {"kind", "text"}, {"body", "x"}}, chat::kNotMember},
        {{{"roomId", keyless}, {"kind", "text"}, {"body", "x"}}, chat::kKeyNotHere},
        {{{"roomId", org_room()}, {"kind", "file"}, {"attachment", wrong_sha}}, "Attachment not found."},
        {{{"roomId", org_room()}, {"kind", "file"}, {"attachment", wrong_size}}, "Attachment not found."},
        {{{"roomId", org_room()}, {"kind", "file"}, {"attachment", unknown_id}}, "Attachment not found."},
    };
    // Taken after the rooms and the attachment exist, so that only the refused sends can make a
    // difference.
    const std::string before = table_counts();
    for (const Case& c : cases) EXPECT_EQ(error("chat_send_message", c.args), c.text) << c.args.dump();
    // A chat refusal keeps the code it was raised with.
    EXPECT_EQ(call("chat_send_message", cases[3].args).code, "CHAT_ROOM_NOT_FOUND");
    // The indexes follow the order of the table above: 3 is the unknown room, 4 the room that was
    // left, 5 the room without a key. A case inserted before them shifts these numbers.
    EXPECT_EQ(call("chat_send_message", cases[4].args).code, "NOT_MEMBER_CONVERSATION");
    EXPECT_EQ(call("chat_send_message", cases[5].args).code, "CONVERSATION_ENCRYPTION_KEY_NOT_REACHED");
    // Signed in, case 0 was refused for its kind. Signed out, the same arguments give
    // AUTH_REQUIRED, so the session is checked first.
    sign_in(std::nullopt);
    EXPECT_EQ(error("chat_send_message", cases[0].args), "AUTH_REQUIRED");
    EXPECT_EQ(table_counts(), before);
}

TEST_F(ChatMessages, AttachmentMetaIsReadStrictly) {
    auto put = stored("scan bytes");
    // The array form gives the fields by position: id, file name, mime, size, hash and finally the
    // duration, which comes back as duration_ms.
    Json as_array = Json::array({put.id, "scan.txt", "text/plain", put.byte_size, put.sha256, 1200});
    Json m = ok("chat_send_message", Json{{"roomId", org_room()}, {"kind", "voice"}, {"attachment", as_array}});
    EXPECT_EQ(m["duration_ms"], 1200);
    EXPECT_EQ(m["body"], nullptr);
    // The attachment makes the message valid, so the blank body is no error here; it is stored as
    // null and not as two spaces.
    m = ok("chat_send_message",
           Json{{"roomId", org_room()}, {"kind", "file"}, {"body", "  "}, {"attachment", meta(put)}});
    EXPECT_EQ(m["duration_ms"], nullptr);
    EXPECT_EQ(m["body"], nullptr);
    EXPECT_EQ(m["attachment_id"], put.id);
    // Neither message has text, so neither may leave a row in the search index.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM chat_messages_fts"), 0);

    Json fractional = meta(put);
    fractional["byteSize"] = 1.5;
    Json missing = meta(put);
    missing.erase("fileName");
    missing.erase("mime");
    // The five-element array stops before the duration. By position that is malformed, while the
    // object form may leave the duration out, as the accepted file message above does.
    for (const Json& bad : {fractional, missing, Json(Json::array({put.id, "a", "b", 1, put.sha256})), Json("x")}) {
        std::string text =
            error("chat_send_message", Json{{"roomId", org_room()}, {"kind", "file"}, {"attachment", bad}});
        EXPECT_EQ(text.rfind("invalid args `attachment` for command `chat_send_message`", 0), 0u) << text;
    }
    // Both fileName and mime are absent, and the error names the one that comes first in the field
    // order.
    EXPECT_NE(error("chat_send_message", Json{{"roomId", org_room()}, {"kind", "file"}, {"attachment", missing}})
                  .find("missing field `fileName`"),
              std::string::npos);
}

TEST_F(ChatMessages, PagesClampTheLimitUseAStrictCursorAndFlagRemovedAttachments) {
    // Writes 205 rows directly, five more than a page may hold. Ids and fractions of a second are
    // zero-padded so that text order equals number order: m009 sorts before m010, whereas m9 would
    // sort after m10.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
        "INSERT INTO chat_messages (id, room_id, sender_user_id, kind, body, sent_at) "
        "SELECT 'm' || printf('%03d', i), '" +
        org_room() +
        "', 'u-b', 'text', 'text ' || i, "
        "'2026-01-01T00:00:00.' || printf('%09d', i) || 'Z' FROM n");
    // Limits below 1 are raised to 1, so 0 and -5 both return one message; 1000 is lowered to 200.
    EXPECT_EQ(page(org_room(), 0).size(), 1u);
    EXPECT_EQ(page(org_room(), -5).size(), 1u);
    Json big = page(org_room(), 1000);
    ASSERT_EQ(big.size(), 200u);
    EXPECT_EQ(big[0]["id"], "m205");
    // The cursor is the send time of m205 and excludes that message itself, so two more rows are
    // m204 and m203.
    Json older = ok("chat_list_messages", Json{{"roomId", org_room()}, {"before", big[0]["sent_at"]}, {"limit", 2}});
    EXPECT_EQ(older[0]["id"], "m204");
    EXPECT_EQ(older[1]["id"], "m203");
    EXPECT_NE(error("chat_list_messages", Json{{"roomId", org_room()}}).find("limit"), std::string::npos);

    // An attachment a clinical delete removed, and one a live document still holds.
    sql("UPDATE chat_messages SET attachment_id = 'att-gone' WHERE id = 'm205';"
        "UPDATE chat_messages SET attachment_id = 'att-live' WHERE id = 'm204';"
        "INSERT INTO documents (id, filename, original_filename, file_type, file_size, attachment_id, is_deleted) "
        "VALUES ('d1', 'f', 'f', 'txt', 1, 'att-gone', 1), ('d2', 'f', 'f', 'txt', 1, 'att-live', 1), "
        "('d3', 'f', 'f', 'txt', 1, 'att-live', 0)");
    // att-gone is named only by a deleted document and counts as removed. att-live is named by
    // deleted d2 and by live d3, and one live holder is enough. m203 has no attachment, which
    // reads as false and not as null.
    Json top = page(org_room(), 3);
    EXPECT_EQ(top[0]["attachment_removed"], true);
    EXPECT_EQ(top[1]["attachment_removed"], false);
    EXPECT_EQ(top[2]["attachment_removed"], false);
}

TEST_F(ChatMessages, APageWithoutTheRoomKeyMarksBodiesUnavailableUntilItArrives) {
    std::string room = group({"u-b"});
    send(room, "secret plan");
    // The key has to be read before the store is swapped, because it is handed back further down.
    auto key = chat::load_room_key(*keys_, room, 0);
    // A store under another service name finds none of the saved keys, which puts this computer in
    // the position of one that has the database but not the keys.
    keys_ = std::make_shared<chat::CredentialRoomKeyStore>(keys_->service() + ".other-computer");
    // The commands take the store from the managed states, so assigning keys_ alone would not
    // change what they read.
    app_->states.manage<chat::RoomKeyStore>(keys_);
    // The send had indexed the plain text. Emptying both tables means that a later search hit can
    // only come from listing the page.
    sql("DELETE FROM chat_messages_fts; DELETE FROM chat_search_rowids");
    Json listed = page(room);
    EXPECT_EQ(listed[0]["body"], nullptr);
    EXPECT_EQ(listed[0]["body_unavailable"], true);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM chat_messages_fts"), 0);

    chat::store_room_key(*keys_, room, 0, *key);
    listed = page(room);
    EXPECT_EQ(listed[0]["body"], "secret plan");
    EXPECT_EQ(listed[0]["body_unavailable"], false);
    // Listing with the key at hand has filled the index again; nothing else ran since it was
    // emptied that could have.
    EXPECT_EQ(ok("chat_search", Json{{"query", "plan"}}).size(), 1u);
}

TEST_F(ChatMessages, EditsReplaceTheBodyTheIndexAndTheOutboxEntries) {
    device("dev-b", "u-b");
    std::string room = group({"u-b"});
    Json m = send(room, "first words");
    std::string id = m["id"];
    EXPECT_EQ(error("chat_edit_message", Json{{"roomId", room}, {"messageId", id}, {"body", "  "}}),
              "An edited message cannot be empty.");
    Json edited = ok("chat_edit_message", Json{{"roomId", room}, {"messageId", id}, {"body", "  second take  "}});
    EXPECT_EQ(edited["body"], "second take");
    EXPECT_NE(edited["edited_at"], nullptr);
    EXPECT_EQ(sql_value("SELECT substr(body, 1, 5) FROM chat_messages"), "{\"v\":");

    EXPECT_EQ(ok("chat_search", Json{{"query", "first"}}).size(), 0u);
    EXPECT_EQ(ok("chat_search", Json{{"query", "second"}}).size(), 1u);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM chat_messages_fts"), 1);

    // The edit takes the place of the undelivered original for dev-b. Had both stayed queued, the
    // count would be 2.
    ASSERT_EQ(sql_int("SELECT COUNT(*) FROM chat_outbox"), 1);
    auto conn = pool_->acquire();
    auto st = conn->prepare("SELECT sealed_envelope FROM chat_outbox");
    ASSERT_TRUE(st.step());
    auto blob = st.blob(0);
    EXPECT_EQ(chat::parse_chat_envelope(std::string(blob.begin(), blob.end())).kind, "edit");
    EXPECT_EQ(link_->envelopes.back().kind, "edit");

    // u-b is a member of the room, so the next two refusals are about authorship and not about
    // access.
    sign_in("u-b");
    EXPECT_EQ(error("chat_edit_message", Json{{"roomId", room}, {"messageId", id}, {"body", "mine now"}}),
              "You can only edit your own messages.");
    EXPECT_EQ(error("chat_delete_message", Json{{"roomId", room}, {"messageId", id}}),
              "You can only delete your own messages.");
    // The id exists, but in another room. A message is looked up together with its room, so this
    // gives the same answer as an unknown id.
    EXPECT_EQ(error("chat_edit_message", Json{{"roomId", org_room()}, {"messageId", id}, {"body", "x"}}),
              "Message not found.");
}

TEST_F(ChatMessages, OrgEditsAreStoredPlainAndLoggedAsUpdates) {
    std::string id = send(org_room(), "typo")["id"];
    Json edited = ok("chat_edit_message", Json{{"roomId", org_room()}, {"messageId", id}, {"body", " fixed "}});
    EXPECT_EQ(edited["body"], "fixed");
    EXPECT_EQ(sql_value("SELECT body FROM chat_messages"), "fixed");
    EXPECT_EQ(sql_value("SELECT group_concat(operation) FROM sync_changelog WHERE entity_id = '" + id + "'"),
              "insert,update");
    EXPECT_EQ(link_->rows.back(), std::make_pair(std::string("chat_message"), id));
}

TEST_F(ChatMessages, DeletingClearsTheMessageAndReclaimsBytesNothingElseNames) {
    auto only = stored("only the message");
    auto shared = stored("a document too");
    documents::UploadDocumentInput doc;
    // Uploading equal bytes makes a document hold the same attachment as the second message, so
    // deleting that message must leave the bytes in place.
    doc.original_filename = "shared.txt";
    doc.file_data = "a document too";
    documents::upload_document(pool_, doc);

    std::string a =
        ok("chat_send_message",
           Json{{"roomId", org_room()}, {"kind", "file"}, {"body", "see file"}, {"attachment", meta(only)}})["id"];
    std::string b =
        ok("chat_send_message", Json{{"roomId", org_room()}, {"kind", "file"}, {"attachment", meta(shared)}})["id"];
    ok("chat_delete_message", Json{{"roomId", org_room()}, {"messageId", a}});
    ok("chat_delete_message", Json{{"roomId", org_room()}, {"messageId", b}});
    const std::string after = table_counts();
    ok("chat_delete_message", Json{{"roomId", org_room()}, {"messageId", a}});  // again: nothing written
    EXPECT_EQ(table_counts(), after);

    // Joining with NULL yields NULL in SQL, so each column is replaced by the word null first. A
    // cleared and flagged message reads nullnull1.
    EXPECT_EQ(sql_value("SELECT COALESCE(body, 'null') || COALESCE(attachment_id, 'null') || is_deleted FROM "
                        "chat_messages WHERE id = '" +
                        a + "'"),
              "nullnull1");
    // Only the first message had text, so zero means that its index row went with it.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM chat_messages_fts"), 0);
    auto store = documents::open_attachment_store(pool_);
    EXPECT_FALSE(documents::get_attachment_data(store, only.id));
    EXPECT_TRUE(documents::get_attachment_data(store, shared.id));
    // The deleted message stays as a flagged row, which is why later commands answer with their
    // own refusal and not with "Message not found."
    EXPECT_EQ(error("chat_edit_message", Json{{"roomId", org_room()}, {"messageId", a}, {"body", "x"}}),
              "You cannot edit a deleted message.");
    EXPECT_EQ(error("chat_toggle_reaction", Json{{"roomId", org_room()}, {"messageId", a}, {"emoji", "x"}}),
              "You cannot react to that message.");
}

TEST_F(ChatMessages, ReactionsToggleOneRowPerUserMessageAndEmoji) {
    std::string room = group({"u-b"});
    std::string id = send(room, "lunch?")["id"];
    std::string other = send(org_room(), "elsewhere")["id"];
    // Uses call() and not ok(), so that one helper returns both the new state and the text of a
    // refusal. The room is fixed, which lets `other` stand for a message of a different room.
    auto toggle = [&](const std::string& emoji, const std::string& message) {
        return call("chat_toggle_reaction", Json{{"roomId", room}, {"messageId", message}, {"emoji", emoji}});
    };
    EXPECT_EQ(toggle("🍕", id).value, true);
    // Spaces around the emoji are trimmed, so this reaches the same reaction and switches it off.
    EXPECT_EQ(toggle("  🍕 ", id).value, false);
    EXPECT_EQ(toggle("🍕", id).value, true);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM chat_message_reactions"), 1);
    Json listed = ok("chat_list_reactions", Json{{"roomId", room}});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], chat::reaction_row_id(id, "u-a", "🍕"));

    const std::string before = table_counts();
    // Sixteen bytes is the longest reaction accepted. It is switched on and off again, yet its row
    // stays, which is why the counts differ from `before` at the end.
    EXPECT_EQ(toggle(std::string(16, 'x'), id).ok, true);
    EXPECT_EQ(toggle(std::string(16, 'x'), id).ok, true);
    const std::string counts = table_counts();
    EXPECT_EQ(toggle(std::string(17, 'x'), id).value, "That is not a valid reaction.");
    EXPECT_EQ(toggle("   ", id).value, "That is not a valid reaction.");
    EXPECT_EQ(toggle("👍", other).value, "You cannot react to that message.");
    EXPECT_EQ(toggle("👍", "missing").value, "Message not found.");
    EXPECT_EQ(table_counts(), counts);
    EXPECT_NE(before, counts);
    // u-c is not in this group and gets the membership refusal even for an unknown message id, so
    // membership is checked before the message.
    sign_in("u-c");
    EXPECT_EQ(toggle("👍", "missing").value, chat::kNotMember);
}

// A deletion that commits after an edit judged the message but before it
// wrote must win: no body comes back, no index row either.
TEST_F(ChatMessages, ADeletionBetweenAnEditsCheckAndItsWriteWins) {
    // Runs once for a plain body and once for a sealed one, since the two kinds of room store
    // bodies differently.
    for (const std::string& room : std::vector<std::string>{org_room(), group({"u-b"})}) {
        std::string id = send(room, "original text")["id"];
        // The hook runs inside the edit, after its check and before its write. The deletion
        // therefore commits in that gap, and the edit has to notice it when writing.
        chat::write_pause_for_tests() = [&] { chat::delete_message(env(), "u-a", room, id); };
        EXPECT_EQ(error("chat_edit_message", Json{{"roomId", room}, {"messageId", id}, {"body", "rewritten"}}),
                  "You cannot edit a deleted message.");
        // The hook refers to this round's id and room, so it must be gone before they go out of
        // scope.
        chat::write_pause_for_tests() = nullptr;
        EXPECT_EQ(sql_value("SELECT COALESCE(body, 'null') || is_deleted FROM chat_messages WHERE id = '" + id + "'"),
                  "null1");
        EXPECT_EQ(sql_int("SELECT COUNT(*) FROM chat_messages_fts WHERE message_id = '" + id + "'"), 0);
    }
    chat::write_pause_for_tests() = nullptr;
}

// An upload that reuses the bytes of a message being deleted keeps them.
TEST_F(ChatMessages, AnUploadReusingADeletedMessagesBytesKeepsThem) {
    auto put = stored("shared scan bytes");
    std::string id =
        ok("chat_send_message", Json{{"roomId", org_room()}, {"kind", "file"}, {"attachment", meta(put)}})["id"];
    std::string document_id;
    std::thread upload;
    documents::reclaim_pause_for_tests() = [&] {
        // The hook may run more than once, but only the first run starts the upload. Assigning to
        // a thread that is still joinable would end the program.
        if (upload.joinable()) return;
        // The upload gets its own thread because it may have to wait for the deletion that is
        // paused here; running it inside the hook could block both.
        upload = std::thread([&] {
            documents::UploadDocumentInput doc;
            doc.original_filename = "scan.txt";
            doc.file_data = "shared scan bytes";
            document_id = documents::upload_document(pool_, doc).id;
        });
        // Gives the upload time to reach the store while the deletion is still paused.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    ok("chat_delete_message", Json{{"roomId", org_room()}, {"messageId", id}});
    // The join comes before document_id is read, because the other thread writes it.
    if (upload.joinable()) upload.join();
    documents::reclaim_pause_for_tests() = nullptr;
    ASSERT_FALSE(document_id.empty());
    const std::string expected = "shared scan bytes";
    // Reading the document back is the real check: had the reclaim gone ahead, the document would
    // exist without its bytes.
    EXPECT_EQ(documents::get_document_data(pool_, document_id),
              std::vector<std::uint8_t>(expected.begin(), expected.end()));
}

}  // namespace
}  // namespace talvenora::testing
