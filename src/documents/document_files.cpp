// Uploading, reading and deleting a document's bytes.
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "db/write_path.hpp"
#include "documents/attachments.hpp"
#include "documents/documents.hpp"
#include "documents/file_names.hpp"
#include "documents/legacy_files.hpp"

namespace talvenora::documents {

namespace {

constexpr const char* kEmptyContents = "This document was stored with no contents, so there is nothing to open.";

// The document, or none; a database failure is "Database error: <message>".
std::optional<Document> find(db::Pool& pool, const std::string& id, bool live_only) {
    // Getting the connection and running the query share one try, so a failure of either carries
    // the same code. A missing row is no failure: it comes back as none, and the caller decides
    // what that means.
    try {
        auto conn = pool.acquire();
        return find_document(*conn, id, live_only);
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("DATABASE_ERROR", e);
    }
}

}  // namespace

// Works in a fixed order: open the store, check the size, derive the names, take the lease, put
// the bytes, then write the row and its recording in one transaction. The bytes go in before the
// row because the row needs the attachment id and digest that the put returns, so a failure after
// the put has to give the bytes back.
Document upload_document(const std::shared_ptr<db::Pool>& pool, const UploadDocumentInput& in) {
    // A store that cannot be opened is refused by its own code (a folder that
    // cannot be made, a key this device lacks) or is a fault.
    AttachmentStore store = open_attachment_store(pool);
    const std::size_t n = in.file_data.size();
    // The limit itself is allowed: 104857600 bytes pass, 104857601 are refused with both numbers
    // given to the refusal.
    if (n > kMaxDocumentBytes)
        throw core::refusal("DOCUMENT_TOO_LARGE_BYTES_LIMIT", {std::to_string(n), std::to_string(kMaxDocumentBytes)});
    if (n == 0) throw core::refusal("SELECTED_FILE_EMPTY_THERE_NOTHING");

    Document d;
    d.id = core::new_uuid();
    const std::string extension = document_file_extension(in.original_filename);
    d.file_type = document_file_type(extension, in.mime_type);
    d.filename = stored_document_filename(d.id, in.original_filename);
    // Reading and deleting apply this same check to the stored name, so a name they would turn
    // away must not get into a row here.
    if (!is_safe_stored_filename(d.filename)) throw core::refusal("REFUSING_STORE_DOCUMENT_UNDER_UNSAFE");

    // Held until the row that uses the bytes is committed or the bytes are
    // taken back, so that no delete of the same bytes slips in between.
    const std::string digest = core::sha256_hex(in.file_data);
    AttachmentGuard::Lease lease = attachment_guard().lock(store.org_id, digest);
    PutAttachmentResult put;
    try {
        put = put_attachment(store, in.file_data, in.mime_type, digest);
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_STORE_DOCUMENT", e);
    }
    try {
        db::WriteScope w(*pool);
        try {
            w.conn()
                .prepare(
                    "\n        INSERT INTO documents (id, patient_id, record_id, appointment_id, filename, "
                    "original_filename, file_type, file_size, mime_type, category, description, attachment_id, "
                    "sha256)\n        VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n        ")
                .bind(1, d.id)
                .bind(2, in.patient_id)
                .bind(3, in.record_id)
                .bind(4, in.appointment_id)
                .bind(5, d.filename)
                .bind(6, in.original_filename)
                .bind(7, d.file_type)
                .bind(8, static_cast<std::int64_t>(n))
                .bind(9, in.mime_type)
                .bind(10, in.category)
                .bind(11, in.description)
                .bind(12, put.id)
                .bind(13, put.sha256)
                .run();
        } catch (const db::DbError& e) {
            throw db::refusal_behind_code("DATABASE_ERROR", e);
        }
        // The INSERT sets no uploaded_at, so the row is read back over the same connection, which
        // sees its own uncommitted insert. The recording and the caller then get the values as
        // stored.
        std::optional<Document> written;
        try {
            written = find_document(w.conn(), d.id, false);
        } catch (const std::exception& e) {
            throw db::refusal_behind_code("FAILED_FETCH_DOCUMENT", e);
        }
        if (!written) throw core::refusal("DOCUMENT_FETCH_NO_ROWS");
        d = *written;
        w.record_update("documents", d.id, document_change_json(d));
        w.commit();
    } catch (const std::exception& e) {
        // Reached by refusals as well as database failures, with the lease still held because it
        // was declared outside the try. A CommandError then goes on unchanged, as it already has
        // its own code; any other exception becomes DATABASE_ERROR.
        reclaim_unused_attachment(*pool, store, put, lease);
        if (dynamic_cast<const core::CommandError*>(&e)) throw;
        throw db::refusal_behind_code("DATABASE_ERROR", e);
    }
    return d;
}

std::vector<std::uint8_t> get_document_data(const std::shared_ptr<db::Pool>& pool, const std::string& id) {
    // A store that fails to open does not end the read, since a document without an attachment id
    // needs only the legacy folder. The failure is logged and `store` stays empty until the row
    // shows whether it matters.
    std::optional<AttachmentStore> store;
    try {
        store = open_attachment_store(pool);
    } catch (const std::exception& e) {
        core::log_warn("[documents] could not open the attachments store: {}", e.what());
    }
    const std::filesystem::path folder = documents_dir();
    std::optional<Document> d = find(*pool, id, true);
    if (!d) throw core::refusal("DOCUMENT_NOT_FOUND");

    // Remembered instead of thrown at once, because the legacy folder may still hold the file. The
    // refusal follows only when that folder lacks it too.
    bool store_unavailable = false;
    if (d->attachment_id && !d->attachment_id->empty()) {
        if (!store) {
            store_unavailable = true;
        } else {
            std::optional<std::vector<std::uint8_t>> bytes;
            try {
                bytes = get_attachment_data(*store, *d->attachment_id);
            } catch (const std::exception& e) {
                throw db::refusal_behind_code("FAILED_READ_DOCUMENT", e);
            }
            // No value lets the read go on to the legacy folder; a value of zero length ends it
            // with a refusal.
            if (bytes) {
                if (bytes->empty()) throw core::refusal("DOCUMENT_STORED_NO_CONTENTS_THERE");
                return std::move(*bytes);
            }
        }
    }

    // The row's name is about to pick a file inside the folder, so it must be one plain component:
    // a separator or ".." could lead elsewhere.
    if (!is_safe_stored_filename(d->filename)) throw core::refusal("DOCUMENT_UNSAFE_STORED_FILENAME_REFUSING");
    const LegacyFile file = read_legacy_file(folder, d->filename);
    // Missing is the one outcome that goes on to the refusals below. A file that is there but
    // empty, unreadable or not regular ends the read with its own message.
    switch (file.outcome) {
        case LegacyRead::Ok:
            if (file.bytes.empty()) throw core::refusal("DOCUMENT_STORED_NO_CONTENTS_THERE");
            return std::vector<std::uint8_t>(file.bytes.begin(), file.bytes.end());
        case LegacyRead::Failed:
            throw core::refusal("FAILED_READ_DOCUMENT_FILE", {file.error});
        case LegacyRead::NotRegular:
            throw core::refusal("DOCUMENT_FILE_NOT_REGULAR");
        case LegacyRead::Missing:
            break;
    }
    // With no bytes found anywhere, the message depends on why: the store would not open, the row
    // names no attachment, or the store opened but does not hold the contents.
    if (store_unavailable) throw core::refusal("ENCRYPTED_DOCUMENT_STORE_COULD_NOT");
    if (!d->attachment_id) throw core::refusal("FAILED_READ_FILE_STORED_DOCUMENT");
    throw core::refusal("DOCUMENT_CONTENTS_NOT_DEVICE_YET");
}

void delete_document(const std::shared_ptr<db::Pool>& pool, const std::string& id) {
    // Deleted rows are looked up too, so a document that is already soft-deleted is not taken for
    // an unknown id.
    std::optional<Document> d = find(*pool, id, false);
    if (!d) return;
    try {
        db::WriteScope w(*pool);
        w.soft_delete("documents", id);
        w.commit();
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("DATABASE_ERROR", e);
    }

    const bool has_attachment = d->attachment_id && !d->attachment_id->empty();
    // Asked after the soft delete is committed and with this document's id passed along, so that
    // other records decide whether the bytes stay.
    if (has_attachment && !attachment_in_use_by_records(*pool, *d->attachment_id, d->id)) {
        try {
            AttachmentStore store = open_attachment_store(pool);
            const std::string attachment_id = *d->attachment_id;
            // The question of use is handed over as a function, so it can be asked again at the
            // moment of reclaiming instead of resting on the answer above. Failures from here on
            // are logged, as the document is already deleted.
            reclaim_if_unused(
                store, attachment_id, d->sha256,
                [&] { return attachment_in_use_by_records(*pool, attachment_id, d->id); },
                [&](const std::string& error) {
                    core::log_error("[documents] failed to reclaim attachment {}: {}", attachment_id, error);
                });
        } catch (const std::exception& e) {
            core::log_warn("[documents] could not open attachments store to reclaim: {}", e.what());
        }
    }

    // Starts at 1 so that only a count actually read as 0 lets the file go. If one other live row
    // has the same filename the count is 1 and the file stays; soft-deleted rows do not count.
    std::int64_t others = 1;
    try {
        auto conn = pool->acquire();
        auto st = conn->prepare(
            "SELECT COUNT(*) FROM documents\n         WHERE filename = ? AND id != ? AND (is_deleted = 0 OR is_deleted "
            "IS NULL)");
        st.bind(1, d->filename).bind(2, d->id);
        others = st.step() ? st.int64(0) : 1;
    } catch (const std::exception&) {
        // Unknown: the file is kept, as if another document still named it.
    }
    if (others != 0) return;
    if (!is_safe_stored_filename(d->filename)) {
        core::log_warn("[documents] refusing to delete file with unsafe stored filename: {}", d->filename);
        return;
    }
    std::filesystem::path folder;
    try {
        folder = documents_dir();
    } catch (const std::exception&) {
        // The soft delete already stands, so without a folder the file is simply left where it is.
        return;
    }
    remove_legacy_file(folder, d->filename);
}

}  // namespace talvenora::documents
