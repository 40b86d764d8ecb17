// Dental images through the real dispatcher on a migrated database, with the
// real attachment store beside it.
#include "dental/images.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/bridge.hpp"
#include "branding/branding_store.hpp"
#include "core/text.hpp"
#include "dental_fixture.hpp"
#include "documents/attachments.hpp"
#include "platform/file_grants.hpp"
#include "support/http_client.hpp"

namespace talvenora::testing {
namespace {

// Test expectations go through the encoder of core, so an expected text such as b64("thumb") has
// the same alphabet and padding that the commands read and answer.
std::string b64(std::string_view bytes) {
    return core::base64_encode(bytes);
}

// Some helpers go through the dispatcher as a page would, others look beneath it at the
// dental_images table and at the attachment store. The tests need both views: a null answer from a
// command says that an original may not be read, while only the store can tell whether its bytes
// are still there.
class DentalImages : public DentalFixture {
protected:
    // Builds a valid input which `extra` then changes field by field: update() replaces a field
    // that is already there and adds one that is not. It cannot take a field away, so a test of a
    // missing field writes its input by hand.
    Json input(const std::string& pid, const std::string& original, Json extra = Json::object()) {
        Json in = {{"patient_id", pid},
                   {"image_type", "periapical"},
                   {"original_b64", b64(original)},
                   {"thumbnail_b64", b64("thumb")}};
        in.update(extra);
        return in;
    }
    // Returns the id of the new image row, not that of the attachment; attachment_of() leads from
    // the one to the other.
    std::string store(const std::string& pid, const std::string& original, Json extra = Json::object()) {
        return ok("store_dental_image", Json{{"input", input(pid, original, std::move(extra))}});
    }
    // Takes the whole input rather than a patient and bytes, so that a test can send a malformed
    // or incomplete one.
    std::string store_error(const Json& in) { return error("store_dental_image", Json{{"input", in}}); }
    Json images(const std::string& pid) { return ok("get_dental_images", Json{{"patientId", pid}}); }
    // The answer is the original as base64 text, or null when no live image names the attachment.
    // It stays Json so that a test can tell null from the empty text of an empty original.
    Json original(const std::string& attachment_id) {
        return ok("get_dental_image_original", Json{{"attachmentId", attachment_id}});
    }
    // Reads the row directly, with no condition on deletion. Tests that need the attachment after
    // a delete still fetch its id beforehand.
    std::string attachment_of(const std::string& image_id) {
        return sql_text("SELECT attachment_id FROM dental_images WHERE id = '" + image_id + "'");
    }
    documents::AttachmentStore attachments() { return documents::open_attachment_store(pool_); }
    // Counts on the pool that the store itself carries, so the number is of stored byte sets and
    // not of images: two images with the same bytes count once.
    std::int64_t stored_attachments() {
        auto store = attachments();
        return store.pool->query_int("SELECT COUNT(*) FROM attachments");
    }
    // Asks the store without going through an image, so it is true also for bytes that no live
    // image may show.
    bool bytes_kept(const std::string& attachment_id) {
        return documents::get_attachment_data(attachments(), attachment_id).has_value();
    }
};

// The size is estimated from the text length as three bytes for each started group of four
// characters. For the original, 139810132 characters are 34952533 groups or 104857599 bytes,
// within the limit of 104857600; one character more starts another group and gives 104857602. For
// the thumbnail, 2796200 characters give 2097150 bytes and 2796201 give 2097153, past the limit of
// 2097152.
TEST_F(DentalImages, SizesAreJudgedOnTheTextBeforeDecoding) {
    const std::string pid = patient();
    // Texts at the limit pass the size test and reach the decoder, which
    // refuses the last byte: nothing of 100 MiB is stored by this test.
    const std::string at_original_limit = std::string(139810131, 'A') + "!";
    // The closing "!" is outside the base64 alphabet and has the code 33. An error that names its
    // offset proves that the text passed the size test and was read up to its last character.
    const std::string at_thumbnail_limit = std::string(2796199, 'A') + "!";
    struct Case {
        const char* what;
        std::string original;
        std::string thumbnail;
        std::string error;
    } cases[] = {
        {"original at the limit", at_original_limit, "",
         "invalid original base64: Invalid symbol 33, offset 139810131."},
        {"original one past", std::string(139810133, 'A'), "",
         "Image original is too large: up to 104857602 bytes (limit 104857600 bytes)"},
        {"thumbnail at the limit", "", at_thumbnail_limit,
         "invalid thumbnail base64: Invalid symbol 33, offset 2796199."},
        {"thumbnail one past", "", std::string(2796201, 'A'),
         "Image thumbnail is too large: up to 2097153 bytes (limit 2097152 bytes)"},
        {"both too large: the original is named", std::string(139810133, 'A'), std::string(2796201, 'A'),
         "Image original is too large: up to 104857602 bytes (limit 104857600 bytes)"},
    };
    // The loop takes each case by non-const reference because the texts are moved into the input;
    // copying them would hold well over 100 MB twice. After the move only `what` and `error` of
    // the case are used.
    for (auto& c : cases) {
        Json in = {{"patient_id", pid},
                   {"image_type", "panoramic"},
                   {"original_b64", std::move(c.original)},
                   {"thumbnail_b64", std::move(c.thumbnail)}};
        EXPECT_EQ(store_error(in), c.error) << c.what;
    }
    // Neither a size refusal nor a decoding refusal may leave anything behind, in the table or in
    // the store.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM dental_images"), 0);
    EXPECT_EQ(stored_attachments(), 0);

    // A thumbnail of exactly 2,796,200 characters is stored whole.
    const std::string big_thumb(2097150, '\x7f');
    // 2097150 bytes divide evenly by three, so their base64 is 699050 groups of four with no
    // padding: the longest thumbnail text the size test lets through.
    const std::string id =
        ok("store_dental_image", Json{{"input", input(pid, "x", {{"thumbnail_b64", b64(big_thumb)}})}});
    Json listed = images(pid);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["thumbnail_b64"].get<std::string>().size(), 2796200u);
    EXPECT_EQ(listed[0]["id"], id);
}

TEST_F(DentalImages, Base64IsReadStrictly) {
    const std::string pid = patient();
    // Each case replaces one field of an otherwise valid input, so the message must name that
    // field. The symbol in a message is the decimal code of the character: 58 is the colon after
    // "data", 13 and 10 are the two line break characters. The offset counts from zero in the text
    // as sent, so line breaks are not skipped first.
    struct Case {
        const char* field;
        std::string text;
        std::string error;
    } cases[] = {
        {"original_b64", "data:image/png;base64,iVBORw0KGgo=", "invalid original base64: Invalid symbol 58, offset 4."},
        {"thumbnail_b64", "data:image/jpeg;base64,/9j/", "invalid thumbnail base64: Invalid symbol 58, offset 4."},
        {"original_b64", "iVBO\r\nRw0K", "invalid original base64: Invalid symbol 13, offset 4."},
        {"thumbnail_b64", "/9j/\n4AAQ", "invalid thumbnail base64: Invalid symbol 10, offset 4."},
        {"original_b64", "iVBORw", "invalid original base64: Invalid padding"},
        {"original_b64", "iVBORw1=", "invalid original base64: Invalid last symbol 49, offset 6."},
        {"thumbnail_b64", "Zh==", "invalid thumbnail base64: Invalid last symbol 104, offset 1."},
        {"original_b64", "iVBORw0KG", "invalid original base64: Invalid input length: 9"},
    };
    // The two "last symbol" cases have correct padding but leftover bits. In "iVBORw1=" the "1"
    // stands for 53, binary 110101, whose low two bits belong to no byte and must be zero; in
    // "Zh==" the "h" stands for 33, binary 100001, and its low four bits must be zero. Nine
    // characters fail on length, since a lone last character carries six bits, too few for a byte.
    for (const auto& c : cases) EXPECT_EQ(store_error(input(pid, "png", {{c.field, c.text}})), c.error) << c.text;
    // The flag has to arrive as a boolean even though the listing gives it back as 0 or 1, so a
    // listed image cannot be sent back unchanged. rfind with position 0 compares only the start of
    // the message, leaving the rest of the wording open.
    EXPECT_EQ(store_error(input(pid, "png", {{"is_diagnostic", 1}}))
                  .rfind("invalid args `input` for command `store_dental_image`: invalid type: integer `1`", 0),
              0u);
    // Written out in full because input() would put original_b64 back. The empty thumbnail is
    // accepted here, which leaves the missing field as the one thing to complain about.
    EXPECT_EQ(store_error({{"patient_id", pid}, {"image_type", "bitewing"}, {"thumbnail_b64", ""}}),
              "invalid args `input` for command `store_dental_image`: missing field `original_b64`");
    EXPECT_EQ(error("store_dental_image", Json::object()),
              "invalid args `input` for command `store_dental_image`: command store_dental_image missing required key "
              "input");
    // This input decodes well and fails later, when the row is refused for naming an unknown
    // patient. It is the case that makes the attachment count below worth testing.
    EXPECT_EQ(store_error(input("nobody", "png")),
              "This refers to a record that no longer exists (it may have been deleted), so it was not saved. Reload "
              "and try again.");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM dental_images"), 0);
    EXPECT_EQ(stored_attachments(), 0) << "the bytes of a refused insert are taken back";
}

TEST_F(DentalImages, StoredImagesAreListedWithTheirThumbnails) {
    // Both images must fall in the same second, or their order would follow the time and the tie
    // rule used below would not apply.
    PinnedClock clock("2026-03-02T10:00:00Z");
    const std::string pid = patient();
    // Sends just the four fields that input() would set, with both texts empty. It shows that
    // empty bytes are a valid image and what the optional fields become when left out.
    const std::string empty = ok(
        "store_dental_image",
        Json{{"input",
              {{"patient_id", pid}, {"image_type", "intraoral_photo"}, {"original_b64", ""}, {"thumbnail_b64", ""}}}});
    const std::string full = store(pid, "radiograph bytes",
                                   {{"tooth_fdi_list", "16,17"},
                                    {"is_diagnostic", true},
                                    {"mime_type", "image/png"},
                                    {"original_format", "png"},
                                    {"width", 4000},
                                    {"height", 1000},
                                    {"note", "distal"},
                                    {"appointment_id", nullptr}});
    Json listed = images(pid);
    ASSERT_EQ(listed.size(), 2u);
    // Same second: the larger id first.
    const bool full_first = full > empty;
    // The ids are not known beforehand, so the test works out which of the two comes first instead
    // of assuming the order of storing.
    const Json& f = listed[full_first ? 0 : 1];
    const Json& e = listed[full_first ? 1 : 0];
    EXPECT_EQ(f["id"], full);
    // Comparing the whole object also catches a field that was added or dropped. captured_at is
    // copied from the answer itself, so this comparison proves nothing about it; its length is
    // tested separately. The byte size of 16 is that of the decoded "radiograph bytes", not of its
    // base64 text.
    EXPECT_EQ(f.dump(), Json({{"id", full},
                              {"patient_id", pid},
                              {"appointment_id", nullptr},
                              {"tooth_fdi_list", "16,17"},
                              {"image_type", "periapical"},
                              {"is_diagnostic", 1},
                              {"captured_at", f["captured_at"]},
                              {"width", 4000},
                              {"height", 1000},
                              {"mime_type", "image/png"},
                              {"byte_size", 16},
                              {"sha256", core::sha256_hex("radiograph bytes")},
                              {"attachment_id", attachment_of(full)},
                              {"note", "distal"},
                              {"thumbnail_b64", b64("thumb")}})
                            .dump());
    // Nineteen characters are a date and time down to the second, with no fraction and no zone
    // suffix.
    EXPECT_EQ(f["captured_at"].get<std::string>().size(), 19u);
    EXPECT_EQ(e["is_diagnostic"], 0);
    EXPECT_EQ(e["byte_size"], 0);
    EXPECT_EQ(e["thumbnail_b64"], "") << "an empty thumbnail is an empty text, not null";
    // An empty original still has an attachment of its own and reads back as empty text; null
    // would mean that it may not be read.
    EXPECT_EQ(original(attachment_of(empty)), "");
    EXPECT_EQ(original(attachment_of(full)), b64("radiograph bytes"));
    // The write path recorded the row, without its thumbnail.
    EXPECT_EQ(sql_int("SELECT sync_version FROM dental_images WHERE id = '" + full + "'"), 2);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = '" + full +
                      "' AND field_name = "
                      "'thumbnail'"),
              0);
    // Guards the zero above: stamps were written for this row, so the missing one for the
    // thumbnail is a field left out and not a write that went unrecorded.
    EXPECT_GT(sql_int("SELECT COUNT(*) FROM field_timestamps WHERE entity_id = '" + full + "'"), 0);
    EXPECT_EQ(images(patient("Other")), Json::array());
    // An unknown patient is answered like one without images, with an empty array and no error.
    EXPECT_EQ(images("no-such-patient"), Json::array());
}

TEST_F(DentalImages, TiesInTheSameSecondAreListedByLargerIdFirst) {
    PinnedClock clock("2026-03-02T10:00:00Z");
    const std::string pid = patient();
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(store(pid, "film " + std::to_string(i)));
    // Sorting through reverse iterators leaves the largest id at the front, the order the listing
    // must have. With six images, a listing in order of storing is unlikely to pass by chance.
    std::sort(ids.rbegin(), ids.rend());
    Json listed = images(pid);
    ASSERT_EQ(listed.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(listed[i]["id"], ids[i]) << i;
}

// Equal bytes are stored once and shared, so a delete may remove them only when nothing else names
// them. The test takes the holders away one at a time: with two images the first delete keeps the
// bytes, the second removes them, and a row outside the dental tables counts as a holder too.
TEST_F(DentalImages, SharedBytesLeaveWithTheLastImageThatNamesThem) {
    const std::string pid = patient();
    const std::string first = store(pid, "same bytes");
    const std::string second = store(pid, "same bytes");
    const std::string attachment = attachment_of(first);
    EXPECT_EQ(attachment_of(second), attachment);
    EXPECT_EQ(stored_attachments(), 1);

    EXPECT_EQ(ok("delete_dental_image", Json{{"id", first}}), nullptr);
    EXPECT_EQ(original(attachment), b64("same bytes"));
    EXPECT_EQ(images(pid).size(), 1u);
    EXPECT_EQ(ok("delete_dental_image", Json{{"id", second}}), nullptr);
    EXPECT_EQ(original(attachment), nullptr);
    // The null answer alone would also fit bytes that are merely hidden, so the store is asked
    // directly whether they are gone.
    EXPECT_FALSE(bytes_kept(attachment));
    EXPECT_EQ(images(pid), Json::array());
    // Deleting again succeeds and raises the version again.
    const std::int64_t version = sql_int("SELECT sync_version FROM dental_images WHERE id = '" + second + "'");
    EXPECT_EQ(ok("delete_dental_image", Json{{"id", second}}), nullptr);
    // The row outlives its deletion, which is why its version can still be read and raised. An id
    // that never had a row is an error instead.
    EXPECT_EQ(sql_int("SELECT sync_version FROM dental_images WHERE id = '" + second + "'"), version + 1);
    EXPECT_EQ(error("delete_dental_image", Json{{"id", "no-such-image"}}), kNoRows);

    // Bytes a chat message still names stay, though no image names them.
    const std::string third = store(pid, "shared with chat");
    const std::string chat_attachment = attachment_of(third);
    // The message is written by plain SQL before the delete; put in afterwards, it would name
    // bytes that had already been removed.
    sql("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, sent_at, attachment_id) VALUES ('m1', 'r', "
        "'u', 'file', '2026-01-01', '" +
        chat_attachment + "')");
    EXPECT_EQ(ok("delete_dental_image", Json{{"id", third}}), nullptr);
    EXPECT_TRUE(bytes_kept(chat_attachment));
}

// Holding an attachment id is not enough to read it through this command: a live image must name
// it. Otherwise the command would hand out documents and chat files, which share the same store.
TEST_F(DentalImages, AnOriginalIsReadOnlyThroughALiveImage) {
    const std::string pid = patient();
    const std::string live = store(pid, "live film");
    const std::string gone = store(pid, "deleted film");
    // The id is noted while the image is still live, then used after the delete.
    const std::string gone_attachment = attachment_of(gone);
    ok("delete_dental_image", Json{{"id", gone}});
    // Bytes of a document and of a chat message, in the same store.
    auto store_ = attachments();
    auto doc = documents::put_attachment(store_, "document bytes", std::string("application/pdf"));
    sql("INSERT INTO documents (id, patient_id, filename, original_filename, file_type, file_size, attachment_id) "
        "VALUES ('d1', '" +
        pid + "', 'd1.pdf', 'a.pdf', 'pdf', 14, '" + doc.id + "')");
    auto chat = documents::put_attachment(store_, "chat bytes", std::nullopt);
    sql("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, sent_at, attachment_id) VALUES ('m1', 'r', "
        "'u', 'file', '2026-01-01', '" +
        chat.id + "')");
    // A deleted image whose bytes are kept by another row.
    const std::string kept = store(pid, "document bytes");
    ok("delete_dental_image", Json{{"id", kept}});

    struct Case {
        const char* what;
        std::string attachment_id;
        Json expected;
    } cases[] = {
        {"live image", attachment_of(live), b64("live film")},
        {"document", doc.id, nullptr},
        {"chat message", chat.id, nullptr},
        {"deleted image", gone_attachment, nullptr},
        {"deleted image whose bytes a document keeps", doc.id, nullptr},
        {"unknown id", "no-such-attachment", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(original(c.attachment_id), c.expected) << c.what;
    // The bytes are still there, so the null answers for doc.id come from the missing live image
    // and not from lost data.
    EXPECT_TRUE(bytes_kept(doc.id));
}

// A command that owns its arguments lets the original's text go once it is
// decoded; lent arguments are left as they were.
TEST_F(DentalImages, AnOwnedInputGivesUpOnlyItsOriginalText) {
    const std::string pid = patient();
    // Not const, because the take function empties the original's text inside this very object. An
    // original can be near 140 million characters, so holding its text beside the decoded bytes
    // would be costly; the thumbnail's text stays.
    Json owned = input(pid, "owned film");
    const std::string id = dental::store_dental_image(pool_, dental::take_store_dental_image_input(owned));
    EXPECT_EQ(owned["original_b64"], "");
    EXPECT_EQ(owned["thumbnail_b64"], b64("thumb"));
    EXPECT_EQ(original(attachment_of(id)), b64("owned film"));

    const Json lent = input(pid, "lent film");
    // The decode function reads the same fields from a const object and has to copy what it needs,
    // so the caller can go on using the input.
    const std::string other = dental::store_dental_image(pool_, dental::decode_store_dental_image_input(lent));
    EXPECT_EQ(lent["original_b64"], b64("lent film"));
    EXPECT_EQ(original(attachment_of(other)), b64("lent film"));
    // Through the dispatcher, which owns what the bridge hands it.
    EXPECT_EQ(original(attachment_of(store(pid, "sent film"))), b64("sent film"));
}

TEST_F(DentalImages, AFailedWritePathLeavesNoRowAndNoNewAttachment) {
    const std::string pid = patient();
    // Stored before the stamps are refused, since no store succeeds afterwards. It gives the
    // second attempt bytes that are already in use.
    const std::string earlier = store(pid, "earlier bytes");
    refuse_stamps();
    const std::string stamp_refused = "Something went wrong; the details are in the application log.";
    // The two attempts fail at the same point but need opposite clean-up: "new bytes" were put in
    // by the failed attempt and must go, while "earlier bytes" belong to a live image and must
    // stay.
    EXPECT_EQ(store_error(input(pid, "new bytes")), stamp_refused);
    EXPECT_EQ(store_error(input(pid, "earlier bytes")), stamp_refused);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM dental_images"), 1);
    EXPECT_EQ(stored_attachments(), 1) << "new bytes taken back, reused bytes kept";
    EXPECT_EQ(original(attachment_of(earlier)), b64("earlier bytes"));
}

// Eight threads store the same bytes six times each while four threads delete what has been
// stored. The danger is a delete that finds the bytes unused and removes them just as a store
// decides to share them, which would leave a live image without its original.
TEST_F(DentalImages, StoresAndDeletesOfTheSameBytesAtOnceNeverLoseALiveOriginal) {
    const std::string pid = patient();
    const std::string bytes = "one radiograph taken twice";
    std::mutex mutex;
    std::vector<std::string> stored;
    std::atomic<int> failures{0};
    std::atomic<bool> storing{true};
    // Widens the window between a delete's in-use test and its removal.
    documents::reclaim_pause_for_tests() = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 6; ++i) {
                // call() returns the answer without judging it, so a failure is counted here and
                // tested on the main thread. A failed store has no id to pass on to the deleters.
                core::Answer a = call("store_dental_image", Json{{"input", input(pid, bytes)}});
                if (!a.ok) {
                    ++failures;
                    continue;
                }
                std::lock_guard lock(mutex);
                stored.push_back(a.value.get<std::string>());
            }
        });
    }
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (storing) {
                std::string victim;
                {
                    // The lock covers only the list. The delete itself runs outside it, or the
                    // stores and deletes would wait for each other and the race would hardly
                    // occur.
                    std::lock_guard lock(mutex);
                    if (!stored.empty()) {
                        // Taking the id off the list before deleting gives each image to one
                        // deleter only, and keeps the list equal to the images that should still
                        // be live.
                        victim = stored.back();
                        stored.pop_back();
                    }
                }
                if (victim.empty()) {
                    std::this_thread::yield();
                    continue;
                }
                if (!call("delete_dental_image", Json{{"id", victim}}).ok) ++failures;
            }
        });
    }
    // The storing threads are joined first and the flag is dropped after that. The deleters loop
    // until the flag falls, so joining them earlier would wait forever.
    for (int t = 0; t < 8; ++t) threads[static_cast<std::size_t>(t)].join();
    storing = false;
    for (std::size_t t = 8; t < threads.size(); ++t) threads[t].join();
    documents::reclaim_pause_for_tests() = nullptr;

    EXPECT_EQ(failures.load(), 0);
    Json live = images(pid);
    // A deleter finishes the image it has taken before it looks at the flag again, so whatever is
    // left in the list was stored and not deleted.
    EXPECT_EQ(live.size(), stored.size());
    for (const auto& image : live) EXPECT_EQ(original(image["attachment_id"]), b64(bytes)) << image["id"];
    // One attachment if an image is left, none if the deleters caught up with all of them.
    EXPECT_LE(stored_attachments(), 1);
}

// Opening the folder takes two things at once: the stored branding value, and a choice made on
// this computer that matches it. The test goes through neither, the value alone, both, and at last
// a choice whose value has been replaced.
TEST_F(DentalImages, TheAcquisitionFolderGrantsOnlyReadingItsPicturesAndOnlyWhenChosenHere) {
    const std::filesystem::path home = home_.root() / "home";
    std::filesystem::create_directories(home);
    std::ofstream(home / ".bashrc") << "untouched";
    std::ofstream(home / "secret.png") << "secret";
    const std::string refused_read =
        "Could not read file: it was not chosen in a file dialog, so Talvenora does not open it. Choose the file again "
        "with the file picker.";

    // A page setting the folder to "/" (or any folder nobody chose) is refused,
    // and the guard holds for reading and writing alike.
    for (const char* typed : {"/", " /etc ", "/home/../"}) {
        // The typed values cover padding with spaces and a path that leads back to the root
        // through "..", so neither form gets around the need for a choice.
        EXPECT_EQ(error("save_branding", Json{{"branding", {{"acquisition_folder", typed}}}}),
                  branding::kAcquisitionFolderNotChosen)
            << typed;
    }
    EXPECT_EQ(error("read_picked_file", Json{{"path", "/etc/passwd"}}), refused_read);
    EXPECT_EQ(error("write_text_file_to_path", Json{{"path", (home / ".bashrc").string()}, {"contents", "x"}})
                  .rfind("Could not write file: the place was not chosen", 0),
              0u);
    EXPECT_EQ(read_file(home / ".bashrc"), "untouched");

    // A value stored without this computer's choice (as one synced from
    // another computer arrives) opens nothing: not the folder, not its pictures.
    ok("save_branding", Json{{"branding", {{"practice_name", "Clinic"}}}});
    // The save above makes sure that there is a branding row, since an UPDATE on an empty table
    // changes nothing. Plain SQL then sets the value without passing the test that save_branding
    // makes.
    sql("UPDATE branding SET acquisition_folder = '" + home.string() + "'");
    ASSERT_EQ(sql_text("SELECT acquisition_folder FROM branding"), home.string());
    EXPECT_NE(error("list_acquisition_images", Json{{"folder", home.string()}}).find("not the acquisition folder"),
              std::string::npos);
    EXPECT_EQ(error("read_picked_file", Json{{"path", (home / "secret.png").string()}}), refused_read);
    // Saving the branding with that stored value unchanged is still allowed.
    ok("save_branding", Json{{"branding", {{"practice_name", "Clinic 2"}, {"acquisition_folder", home.string()}}}});
    // Saving an unchanged value must not count as choosing it, so the picture stays closed after
    // the save as before it.
    EXPECT_EQ(error("read_picked_file", Json{{"path", (home / "secret.png").string()}}), refused_read);

    // A folder chosen in the folder dialog is accepted and, from then on (a
    // later run included), listed and its pictures read without a dialog.
    const std::filesystem::path folder = home_.root() / "scanner out";
    std::filesystem::create_directories(folder / "sub");
    // Two pictures, one with its ending in capitals, a file that is no picture, and a picture one
    // level down. The listing below must hold the first two.
    for (const char* name : {"a.png", "b.JPG", "notes.txt", "sub/c.png"}) std::ofstream(folder / name) << "img";
    // Stands in for the folder dialog. The grant must exist when the branding is saved, as the
    // save accepts a new folder only with it, and it is cleared afterwards so that the reads below
    // rest on the saved choice.
    platform::grant_path(folder, platform::GrantKind::Folder);
    ok("save_branding", Json{{"branding", {{"acquisition_folder", "  " + folder.string() + "\t"}}}});
    platform::clear_grants();  // a new run: the dialog's grant is gone

    Json listed = ok("list_acquisition_images", Json{{"folder", folder.string()}});
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    EXPECT_EQ(ok("read_picked_file", Json{{"path", (folder / "a.png").string()}})["base64"], b64("img"));
    EXPECT_EQ(ok("read_picked_file", Json{{"path", (folder / "b.JPG").string()}})["base64"], b64("img"));
    // Only pictures directly inside it, and only for reading.
    EXPECT_EQ(error("read_picked_file", Json{{"path", (folder / "notes.txt").string()}}), refused_read);
    EXPECT_EQ(error("read_picked_file", Json{{"path", (folder / "sub" / "c.png").string()}}), refused_read);
    EXPECT_EQ(error("write_text_file_to_path", Json{{"path", (folder / "a.png").string()}, {"contents", "x"}})
                  .rfind("Could not write file: the place was not chosen", 0),
              0u);
    EXPECT_EQ(read_file(folder / "a.png"), "img");
    // The choice covers the folder itself and not the folders beneath it, though they lie inside
    // it.
    EXPECT_NE(error("list_acquisition_images", Json{{"folder", (folder / "sub").string()}})
                  .find("not the acquisition folder"),
              std::string::npos);

    // Once another computer's value replaces it, this computer's choice no longer matches: nothing is open.
    sql("UPDATE branding SET acquisition_folder = '/'");
    // "/" is now the stored value but was never chosen here, and the scanner folder was chosen but
    // is no longer the stored value. Each has one half of what is needed, so both are refused.
    EXPECT_NE(error("list_acquisition_images", Json{{"folder", "/"}}).find("not the acquisition folder"),
              std::string::npos);
    EXPECT_NE(error("list_acquisition_images", Json{{"folder", folder.string()}}).find("not the acquisition folder"),
              std::string::npos);
}

TEST_F(DentalImages, AnOriginalAtItsLimitCrossesTheBridgeWhole) {
    const std::string pid = patient();
    app::Bridge bridge(app_->dispatcher, app_->events, app::BridgeOptions{});
    bridge.start();
    const std::string url = bridge.launch_url();
    // Skips the six characters of "token=" and takes the rest of the address, which relies on the
    // token standing last in it.
    const std::string token = url.substr(url.find("token=") + 6);
    struct Case {
        std::size_t length;
        // The second answer is a raw string with the delimiter x because its text holds a closing
        // bracket followed by a quote, which would end a plain raw string early.
        std::string answer;
    } cases[] = {
        // Past the 128 MiB every other command may send: read whole, judged by
        // the store, which gets as far as the decoder.
        {139810132,
         R"({"error":"invalid original base64: Invalid symbol 33, offset 139810131.","code":"INVALID_IMAGE_BASE64","params":["original","Invalid symbol 33, offset 139810131."]})"},
        {139810133,
         R"x({"error":"Image original is too large: up to 104857602 bytes (limit 104857600 bytes)","code":"IMAGE_ORIGINAL_BASE64_TOO_LARGE","params":["104857602","104857600"]})x"},
    };
    for (const auto& c : cases) {
        // The body is put together as text with original_b64 last, so the long run of characters
        // is appended in place instead of being built as Json and dumped into a second copy.
        std::string body =
            R"({"input":{"patient_id":")" + pid + R"(","image_type":"panoramic","thumbnail_b64":"","original_b64":")";
        body.append(c.length - 1, 'A');
        // 139810132 divides by four and ends in "!", so the decoder refuses its last character.
        // 139810133 does not, and ends in a plain "A", as the size test refuses it before
        // decoding.
        body += c.length % 4 == 0 ? "!" : "A";
        body += "\"}}";
        // Makes sure that the request really is larger than the general limit; a smaller body
        // would pass without testing the exception for this command.
        ASSERT_GT(body.size(), std::size_t{128} * 1024 * 1024);
        HttpResponse r = http_request(bridge.port(), "POST", "/ipc/store_dental_image",
                                      {{"X-Talvenora-Token", token}, {"Content-Type", "application/json"}}, body);
        // A refusal by the command still travels with status 200 and is told by the error in the
        // body. Another status would mean that the bridge had turned the request away itself.
        EXPECT_EQ(r.status, 200) << c.length;
        EXPECT_EQ(r.body, c.answer) << c.length;
    }
    bridge.stop();
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM dental_images"), 0);
}

}  // namespace
}  // namespace talvenora::testing
