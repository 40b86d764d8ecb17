/*
 * Walks the live document rows in upload order and brings each one's file from the plaintext
 * folder into the attachment store. A row passes a name check, a read and a hash, then a put and
 * an update that links it, then a read back from the store; the file is deleted last. A step that
 * fails leaves the file in place, so a later run can take it up again, and a row that already
 * names an attachment goes straight to the read back.
 */
#include "documents/legacy_sweep.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "documents/attachments.hpp"
#include "documents/file_names.hpp"
#include "documents/legacy_files.hpp"

namespace talvenora::documents {

namespace {

struct LegacyRow {
    std::string id;
    std::string filename;
    std::optional<std::string> mime_type;
    std::optional<std::string> attachment_id;
};

// Hashes the bytes the store gives back instead of relying on a recorded digest. Absent bytes or
// an exception count as not held, which keeps the plaintext file.
bool store_holds(const AttachmentStore& store, const std::string& attachment_id, const std::string& digest) {
    try {
        auto bytes = get_attachment_data(store, attachment_id);
        return bytes && core::sha256_hex(
                            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())) == digest;
    } catch (const std::exception&) {
        return false;
    }
}

// Whether another live document without an attachment still reads the file.
bool file_still_needed(db::Pool& pool, const LegacyRow& row) {
    // A failed query or a missing result answers true, so doubt keeps the file. If rows A and B
    // share a file and neither is linked, A's turn counts 1 and leaves it; B's turn, with A now
    // linked, counts 0 and lets it go.
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare(
            "SELECT COUNT(*) FROM documents\n             WHERE filename = ? AND id != ?\n               AND "
            "(attachment_id IS NULL OR attachment_id = '')\n               AND (is_deleted = 0 OR is_deleted IS NULL)");
        st.bind(1, row.filename).bind(2, row.id);
        return !st.step() || st.int64(0) >= 1;
    } catch (const std::exception&) {
        return true;
    }
}

}  // namespace

SweepCounts sweep_legacy_documents(const std::filesystem::path& app_data_dir, const std::shared_ptr<db::Pool>& pool) {
    SweepCounts n;
    const std::filesystem::path folder = app_data_dir / "documents";
    std::error_code ec;
    // symlink_status does not follow links, so a link in the folder's place ends the sweep here.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) return n;
    // An unreadable folder also yields the end iterator, but remove deletes only an empty
    // directory, so its files stay.
    if (std::filesystem::directory_iterator(folder, ec) == std::filesystem::directory_iterator() || ec) {
        std::filesystem::remove(folder, ec);
        return n;
    }
    AttachmentStore store = open_attachment_store(pool);

    std::vector<LegacyRow> rows;
    try {
        auto conn = pool->acquire();
        auto st = conn->prepare(
            "SELECT id, filename, mime_type, attachment_id FROM documents\n         WHERE (is_deleted = 0 OR "
            "is_deleted IS NULL)\n         ORDER BY uploaded_at");
        while (st.step()) rows.push_back({st.text(0), st.text(1), st.optional_text(2), st.optional_text(3)});
    } catch (const std::exception&) {
        // A list cut short by an error is dropped whole; the loop then has nothing to do.
        rows.clear();
    }

    for (const auto& row : rows) {
        if (!is_safe_stored_filename(row.filename)) {
            ++n.skipped;
            continue;
        }
        const LegacyFile file = read_legacy_file(folder, row.filename);
        // Not counted as skipped: this is the usual case for a row whose file an earlier run has
        // removed.
        if (file.outcome == LegacyRead::Missing) continue;
        if (file.outcome != LegacyRead::Ok) {
            ++n.skipped;
            continue;
        }
        const std::string digest = core::sha256_hex(file.bytes);
        std::string attachment_id;
        if (row.attachment_id && !row.attachment_id->empty()) {
            attachment_id = *row.attachment_id;
        } else {
            // Held from the put until the row refers to the bytes or they are
            // taken back, as an upload holds it.
            auto lease = attachment_guard().lock(store.org_id, digest);
            PutAttachmentResult put;
            try {
                put = put_attachment(store, file.bytes, row.mime_type, digest);
            } catch (const std::exception&) {
                ++n.skipped;
                continue;
            }
            std::int64_t changed = 0;
            try {
                auto conn = pool->acquire();
                auto st = conn->prepare(
                    "UPDATE documents SET attachment_id = ?, sha256 = ?\n                     WHERE id = ? AND "
                    "(attachment_id IS NULL OR attachment_id = '')");
                // The condition on attachment_id guards against a row linked since the list was
                // read: changed is then 0 and the put is taken back while the lease is still held.
                st.bind(1, put.id).bind(2, put.sha256).bind(3, row.id);
                changed = st.run();
            } catch (const std::exception&) {
                changed = 0;
            }
            if (changed != 1) {
                reclaim_unused_attachment(*pool, store, put, lease);
                ++n.skipped;
                continue;
            }
            ++n.moved;
            attachment_id = put.id;
        }
        // Rows linked earlier are tested too, so a file that differs from its attachment is kept.
        if (!store_holds(store, attachment_id, digest)) {
            ++n.skipped;
            continue;
        }
        if (file_still_needed(*pool, row)) continue;
        // The counts can overlap: a row linked in this run whose file cannot be removed adds to
        // both moved and skipped.
        remove_legacy_file(folder, row.filename) ? ++n.removed : ++n.skipped;
    }
    if (n.moved != 0 || n.removed != 0)
        core::log_warn(
            "[documents] moved {} legacy document(s) into the encrypted store, removed {} plaintext file(s), skipped "
            "{}",
            n.moved, n.removed, n.skipped);
    std::filesystem::remove(folder, ec);
    return n;
}

}  // namespace talvenora::documents
