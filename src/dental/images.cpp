/*
 * Stores, lists, reads and deletes dental images. The original's bytes go to the attachment store,
 * while a row in dental_images holds the thumbnail and names the attachment. Storing checks sizes,
 * decodes, hashes, locks the digest, puts the bytes and then writes the row; if the row fails, the
 * bytes are taken back. Deleting goes the other way: the row is marked first, and the bytes go
 * only when nothing uses them. The decoded input keeps views into the JSON it was read from, so
 * that JSON must outlive it.
 */
#include "dental/images.hpp"

#include <sqlcipher/sqlite3.h>

#include <ctime>

#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "db/write_path.hpp"
#include "dental/common.hpp"
#include "documents/attachments.hpp"

namespace talvenora::dental {

using core::Json;

namespace {

// A text field of the input without a copy; a missing or mistyped one is
// refused by the reader with its usual reason.
std::string_view text_view(const core::Fields& f, const char* name) {
    const Json& o = f.object();
    auto it = o.find(name);
    // required is called for the exception it raises, since `it` is dereferenced next. The
    // returned view points into the JSON object and is valid only while that text stays unchanged.
    if (it == o.end() || !it->is_string()) (void)f.required<std::string>(name);
    return it->get_ref<const std::string&>();
}

// The computer's local wall-clock time, "YYYY-MM-DD HH:MM:SS".
std::string local_capture_time() {
    // Local time, unlike the UTC texts of millis_text. Its fixed-width layout lets the list sort
    // by comparing texts. localtime_r fills the caller's own struct, so threads do not share a
    // buffer.
    const std::time_t t = std::chrono::system_clock::to_time_t(core::Clock::now());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string_view as_text(const core::Bytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

core::Bytes decode_or_refuse(std::string_view b64, const char* which) {
    std::string reason;
    auto bytes = core::base64_decode_strict(b64, reason);
    if (!bytes) throw core::refusal("INVALID_IMAGE_BASE64", {which, reason});
    return std::move(*bytes);
}

// The thumbnail column as base64; a value that is neither bytes, text nor
// NULL (possible only in rows this program did not write) fails the list.
std::optional<std::string> thumbnail_b64(const db::Statement& st, int column, const std::string& id) {
    sqlite3_stmt* h = st.handle();
    switch (sqlite3_column_type(h, column)) {
        case SQLITE_NULL:
            return std::nullopt;
        case SQLITE_BLOB:
        case SQLITE_TEXT: {
            // The type is asked first because SQLite leaves it undefined after a conversion, and
            // the pointer is fetched before the size so that the size belongs to the same form. A
            // zero-length BLOB gives a null pointer and size 0.
            const void* data = sqlite3_column_blob(h, column);
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(h, column));
            return core::base64_encode(static_cast<const std::uint8_t*>(data), size);
        }
        default:
            throw db::DbError("the thumbnail of dental image " + id + " is not stored as bytes");
    }
}

}  // namespace

namespace {

// Every field but the original.
StoreDentalImageInput decode_fields(const core::Fields& f) {
    StoreDentalImageInput in;
    in.patient_id = f.required<std::string>("patient_id");
    in.appointment_id = f.optional<std::string>("appointment_id");
    in.tooth_fdi_list = f.optional<std::string>("tooth_fdi_list");
    in.image_type = f.required<std::string>("image_type");
    in.is_diagnostic = f.optional<bool>("is_diagnostic");
    in.mime_type = f.optional<std::string>("mime_type");
    in.original_format = f.optional<std::string>("original_format");
    in.width = f.optional<std::int64_t>("width");
    in.height = f.optional<std::int64_t>("height");
    in.note = f.optional<std::string>("note");
    // The thumbnail stays a view into the JSON while the other fields are copied out, because it
    // can be large.
    in.thumbnail_b64 = text_view(f, "thumbnail_b64");
    return in;
}

}  // namespace

StoreDentalImageInput decode_store_dental_image_input(const Json& v) {
    core::Fields f(v);
    StoreDentalImageInput in = decode_fields(f);
    in.original_b64 = text_view(f, "original_b64");
    return in;
}

StoreDentalImageInput decode_store_dental_image_fields(const Json& v, std::string original) {
    core::Fields f(v);
    if (f.has("original_b64"))
        throw core::DecodeError("the original's bytes are the request's body, so `original_b64` must be left out");
    StoreDentalImageInput in = decode_fields(f);
    // Having a value here, even an empty one, is what makes store_dental_image take the raw path
    // and ignore original_b64.
    in.original_bytes = std::move(original);
    return in;
}

StoreDentalImageInput take_store_dental_image_input(Json& v) {
    // Decoding comes first because it proves that original_b64 exists and is a text, which the
    // next line relies on. The view original_b64 and the pointer original_text then refer to the
    // same string, so emptying it through the pointer ends the view.
    StoreDentalImageInput in = decode_store_dental_image_input(v);
    in.original_text = &v["original_b64"].get_ref<std::string&>();
    return in;
}

void write_json(core::JsonWriter& w, const DentalImage& image) {
    w.begin_object();
    w.key("id").string(image.id);
    w.key("patient_id").string(image.patient_id);
    w.key("appointment_id").string(image.appointment_id);
    w.key("tooth_fdi_list").string(image.tooth_fdi_list);
    w.key("image_type").string(image.image_type);
    w.key("is_diagnostic").integer(image.is_diagnostic);
    w.key("captured_at").string(image.captured_at);
    w.key("width").integer(image.width);
    w.key("height").integer(image.height);
    w.key("mime_type").string(image.mime_type);
    w.key("byte_size").integer(image.byte_size);
    w.key("sha256").string(image.sha256);
    w.key("attachment_id").string(image.attachment_id);
    w.key("note").string(image.note);
    w.key("thumbnail_b64").string(image.thumbnail_b64);
    w.end_object();
}

std::optional<core::CommandError> check_base64_payload_size(core::RefusalCodeName code, std::size_t length,
                                                            std::size_t limit) {
    // Each started group of 4 characters counts as 3 bytes: length 8 gives 6, length 10 gives (2 +
    // 1) * 3 = 9. Padding is not deducted, so a padded text counts for one or two bytes more than
    // it decodes to. Dividing before multiplying keeps the product from overflowing.
    const std::size_t estimate = (length / 4 + (length % 4 == 0 ? 0 : 1)) * 3;
    if (estimate <= limit) return std::nullopt;
    return core::refusal(code, {std::to_string(estimate), std::to_string(limit)});
}

std::string store_dental_image(const std::shared_ptr<db::Pool>& pool, const StoreDentalImageInput& in) {
    const documents::AttachmentStore store = documents::open_attachment_store(pool);
    const bool raw = in.original_bytes.has_value();
    if (raw && in.original_bytes->size() > kMaxImageOriginalBytes)
        throw core::refusal("IMAGE_ORIGINAL_TOO_LARGE",
                            {std::to_string(in.original_bytes->size()), std::to_string(kMaxImageOriginalBytes)});
    // Both base64 texts are measured before either is decoded, so an oversized one costs no memory
    // for its bytes. If both are too large, the original's refusal is the one thrown. A raw
    // original was measured exactly above.
    for (auto refusal : {raw ? std::nullopt
                             : check_base64_payload_size("IMAGE_ORIGINAL_BASE64_TOO_LARGE", in.original_b64.size(),
                                                         kMaxImageOriginalBytes),
                         check_base64_payload_size("IMAGE_THUMBNAIL_BASE64_TOO_LARGE", in.thumbnail_b64.size(),
                                                   kMaxImageThumbnailBytes)}) {
        if (refusal) throw *refusal;
    }
    core::Bytes original = raw ? core::Bytes{} : decode_or_refuse(in.original_b64, "original");
    // Swapping with an empty string gives the memory back, where clear() could keep the capacity.
    // in.original_b64 was a view of this text and must not be read from here on.
    if (in.original_text) std::string().swap(*in.original_text);
    // Decoded before anything is stored, so a broken thumbnail leaves no bytes to take back.
    const core::Bytes thumbnail = decode_or_refuse(in.thumbnail_b64, "thumbnail");

    // Held until the row naming the bytes is committed or the bytes are taken
    // back, so that a delete of an image with the same bytes cannot remove
    // them in between.
    // Hashed and stored from the one buffer the bytes arrived in.
    const std::string_view bytes = raw ? std::string_view(*in.original_bytes) : as_text(original);
    // The digest is needed before the bytes are stored because it is the key of the lock.
    const std::string digest = core::sha256_hex(bytes);
    auto lease = documents::attachment_guard().lock(store.org_id, digest);
    const documents::PutAttachmentResult put = documents::put_attachment(store, bytes, in.mime_type, digest);
    // On the base64 path `bytes` was a view of this buffer, so it must not be used below.
    core::Bytes().swap(original);  // the stored original is not needed any more

    const std::string id = core::new_uuid();
    const std::int64_t diagnostic = in.is_diagnostic.value_or(false) ? 1 : 0;
    try {
        // The row and its write-path record commit together or not at all.
        db::WriteScope w(*pool);
        // SQLite binds a null pointer as NULL, and data() of an empty vector may be null; the
        // address of this byte with size 0 avoids that.
        static const char kEmpty = 0;  // an empty thumbnail is an empty BLOB, never NULL
        w.conn()
            .prepare(
                "INSERT INTO dental_images (id, patient_id, appointment_id, tooth_fdi_list, image_type, is_diagnostic, "
                "width, height, mime_type, original_format, byte_size, sha256, thumbnail, attachment_id, note, "
                "captured_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .bind(1, id)
            .bind(2, in.patient_id)
            .bind(3, in.appointment_id)
            .bind(4, in.tooth_fdi_list)
            .bind(5, in.image_type)
            .bind(6, diagnostic)
            .bind(7, in.width)
            .bind(8, in.height)
            .bind(9, in.mime_type)
            .bind(10, in.original_format)
            .bind(11, put.byte_size)
            .bind(12, put.sha256)
            .bind_blob(13, thumbnail.empty() ? static_cast<const void*>(&kEmpty) : thumbnail.data(), thumbnail.size())
            .bind(14, put.id)
            .bind(15, in.note)
            .bind(16, local_capture_time())
            .run();
        // Repeats the inserted columns except the thumbnail and captured_at; the id is passed
        // separately. A column added to the INSERT has to be considered here too.
        Json values = Json::object();
        values["patient_id"] = in.patient_id;
        values["appointment_id"] = opt_json(in.appointment_id);
        values["tooth_fdi_list"] = opt_json(in.tooth_fdi_list);
        values["image_type"] = in.image_type;
        values["is_diagnostic"] = diagnostic;
        values["width"] = opt_json(in.width);
        values["height"] = opt_json(in.height);
        values["mime_type"] = opt_json(in.mime_type);
        values["original_format"] = opt_json(in.original_format);
        values["byte_size"] = put.byte_size;
        values["sha256"] = put.sha256;
        values["attachment_id"] = put.id;
        values["note"] = opt_json(in.note);
        w.record_update("dental_images", id, values);
        w.commit();
    } catch (...) {
        // The WriteScope has already been destroyed by the time this block runs, so its write is
        // over before the pool is used again. The lease was taken outside the try block and is
        // still held, which keeps others off the same bytes. The first error is then thrown on.
        documents::reclaim_unused_attachment(*pool, store, put, lease);
        throw;
    }
    return id;
}

std::vector<DentalImage> get_dental_images(db::Pool& pool, const std::string& patient_id) {
    auto conn = pool.acquire();
    auto st = conn->prepare(
        "SELECT id, patient_id, appointment_id, tooth_fdi_list, image_type, is_diagnostic, captured_at, width, height, "
        "mime_type, byte_size, sha256, attachment_id, note, thumbnail FROM dental_images WHERE patient_id = ? AND "
        "is_deleted = 0 ORDER BY captured_at DESC, id DESC");
    st.bind(1, patient_id);
    std::vector<DentalImage> out;
    // The indexes below follow the SELECT list, counted from 0, so a column inserted in the middle
    // shifts the ones after it. Images captured in the same second are ordered by id.
    while (st.step()) {
        DentalImage d;
        d.id = st.text(0);
        d.patient_id = st.text(1);
        d.appointment_id = st.optional_text(2);
        d.tooth_fdi_list = st.optional_text(3);
        d.image_type = st.text(4);
        d.is_diagnostic = st.int64(5);
        d.captured_at = st.text(6);
        d.width = st.optional_int64(7);
        d.height = st.optional_int64(8);
        d.mime_type = st.optional_text(9);
        d.byte_size = st.optional_int64(10);
        d.sha256 = st.optional_text(11);
        d.attachment_id = st.optional_text(12);
        d.note = st.optional_text(13);
        d.thumbnail_b64 = thumbnail_b64(st, 14, d.id);
        out.push_back(std::move(d));
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> get_dental_image_original(const std::shared_ptr<db::Pool>& pool,
                                                                   const std::string& attachment_id) {
    const documents::AttachmentStore store = documents::open_attachment_store(pool);
    // Only the originals of live dental images are read here: a document's or
    // a chat message's attachment is not reachable through this command.
    {
        // The connection's scope ends before the attachment is read, so it is not held while the
        // bytes are loaded.
        auto conn = pool->acquire();
        auto st = conn->prepare("SELECT 1 FROM dental_images WHERE attachment_id = ? AND is_deleted = 0 LIMIT 1");
        st.bind(1, attachment_id);
        if (!st.step()) return std::nullopt;
    }
    return documents::get_attachment_data(store, attachment_id);
}

void delete_dental_image(const std::shared_ptr<db::Pool>& pool, const std::string& id) {
    const documents::AttachmentStore store = documents::open_attachment_store(pool);
    std::optional<std::string> attachment_id;
    std::optional<std::string> sha;
    {
        // Read without a test of is_deleted, so the attachment of an already deleted image is
        // found too. For an unknown id both values stay empty, and soft_delete below still runs.
        auto conn = pool->acquire();
        auto st = conn->prepare("SELECT attachment_id, sha256 FROM dental_images WHERE id = ?");
        st.bind(1, id);
        if (st.step()) {
            attachment_id = st.optional_text(0);
            sha = st.optional_text(1);
        }
    }
    {
        // Committed before the use check below: a check on another connection would not see the
        // deletion while it was still open.
        db::WriteScope w(*pool);
        w.soft_delete("dental_images", id);
        w.commit();
    }
    if (!attachment_id) return;
    // Chat messages count too: bytes a message still names are never taken.
    auto in_use = [&] { return documents::attachment_in_use(*pool, *attachment_id); };
    if (in_use()) return;
    // An error reported through this callback is logged and not thrown, since the deletion of the
    // row is already committed.
    documents::reclaim_if_unused(store, *attachment_id, sha, in_use, [&](const std::string& error) {
        core::log_error("[dental_images] reclaiming bytes for {} failed: {}", *attachment_id, error);
    });
}

}  // namespace talvenora::dental
