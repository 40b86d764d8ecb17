// The attachment store: one encrypted SQLite file "attachments.db" beside the
// clinical databases, holding the bytes that documents, dental images and
// chat messages refer to by `attachment_id`. Each row belongs to one scope
// (the organization of the open database, or "personal"); within a scope the
// store is content-addressed by SHA-256.
//
// A file of more than one mebibyte keeps its first mebibyte in the `data` of
// its `attachments` row and the rest in `attachment_pieces` (org_id, id, seq
// 1, 2, ..., data), a mebibyte a row; deleting the row deletes its pieces.
// Whoever copies rows of `attachments` elsewhere copies their pieces too, and
// whoever reads the bytes goes through get_attachment_data.
//
//   AttachmentStore store = open_attachment_store(clinical_pool);
//   auto guard = attachment_guard().lock(store.org_id, sha256_hex(bytes));
//   PutAttachmentResult put = put_attachment(store, bytes, "application/pdf");
//   ... write the row that refers to put.id; on failure:
//   reclaim_unused_attachment(*clinical_pool, store, put, guard);
#pragma once
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.hpp"

namespace talvenora::documents {

struct AttachmentStore {
    std::string org_id;
    std::shared_ptr<db::Pool> pool;      // the store file, one connection
    std::shared_ptr<db::Pool> clinical;  // the open clinical database the scope came from
};

struct PutAttachmentResult {
    std::string id;
    std::string sha256;
    std::int64_t byte_size = 0;
    bool reused = false;
};

// The store of the open clinical database, in "attachments.db" of the
// application-data folder. The first opening of the file in this process
// splits the shared rows of the earlier layout into their organizations'
// scopes (see attachment_split.hpp). Throws DbError with the
// refusal text ("could not tell which organization the open clinical
// database belongs to", "Failed to open <path>: <why>", ...).
AttachmentStore open_attachment_store(const std::shared_ptr<db::Pool>& clinical);

// A one-connection pool on a store file with its layout brought up to date
// (the single-table layout becomes `attachments_shared`). Throws DbError.
std::shared_ptr<db::Pool> open_attachment_db(const std::filesystem::path& path);

// Store paths opened by this process so far.
bool attachment_store_seen(const std::filesystem::path& path);

PutAttachmentResult put_attachment(const AttachmentStore& store, std::string_view bytes,
                                   const std::optional<std::string>& mime_type);
// The same, for a caller that has hashed the bytes already (to take their
// lease): `sha256_hex` must be their SHA-256 in lower-case hex.
PutAttachmentResult put_attachment(const AttachmentStore& store, std::string_view bytes,
                                   const std::optional<std::string>& mime_type, std::string sha256_hex);
// Stores bytes received from another computer under the id its rows name
// (INSERT OR IGNORE: a row already held under that id stays). Holds the
// guard of (scope, sha256) while it writes. `sha256_hex` is the bytes' own
// lower-case SHA-256. Throws DbError.
void insert_attachment_with_id(const AttachmentStore& store, const std::string& id, std::string_view bytes,
                               const std::optional<std::string>& mime_type, const std::string& sha256_hex);
// The bytes of the scope's row, else of a shared row of the earlier layout,
// but a shared row only when the open clinical database refers to the id
// (rows of another organization are never reachable by id alone).
std::optional<std::vector<std::uint8_t>> get_attachment_data(const AttachmentStore& store, const std::string& id);
// Removes the scope's row; failing that, a shared row once nothing is left to
// split and only when the open clinical database refers to the id. An id
// that is nowhere changes nothing.
void delete_attachment(const AttachmentStore& store, const std::string& id);

// Whether the open clinical database refers to the id in any row of
// documents, dental_images or chat_messages, deleted rows included. A missing
// table or column refers to nothing; a failed read answers false.
bool clinical_refers_to(db::Pool& clinical, const std::string& id);

// A process-wide lock per (scope, SHA-256). Held by an upload from before its
// put until its row is committed or its bytes reclaimed, and by every delete
// of bytes from its in-use test until the delete is done, so that bytes an
// upload is reusing are never taken away between the test and the delete.
class AttachmentGuard {
public:
    class Lease {
    public:
        Lease(Lease&& other) noexcept : guard_(std::exchange(other.guard_, nullptr)), key_(std::move(other.key_)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease();

    private:
        friend class AttachmentGuard;
        Lease(AttachmentGuard* guard, std::pair<std::string, std::string> key) : guard_(guard), key_(std::move(key)) {}
        AttachmentGuard* guard_;
        std::pair<std::string, std::string> key_;
    };
    // Waits until no other lease holds the key.
    Lease lock(const std::string& scope, const std::string& sha256);

private:
    void release(const std::pair<std::string, std::string>& key);
    // Guards `held_`; `cv_` waits on it.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::pair<std::string, std::string>, bool> held_;
};

AttachmentGuard& attachment_guard();

// Called by a delete of bytes between its in-use test and the delete itself;
// empty in the running program. Tests set it to widen that window.
std::function<void()>& reclaim_pause_for_tests();

// The key a delete of an attachment's bytes locks the guard under: the
// store's own SHA-256 of the bytes, else `row_sha` (what the referring row
// recorded), else "".
std::string attachment_guard_digest(const AttachmentStore& store, const std::string& attachment_id,
                                    const std::optional<std::string>& row_sha);

// After the delete of a row that named `attachment_id` has committed: takes
// the guard of the bytes, asks `in_use` and, when nothing live names them any
// more, deletes them from the store. Under the guard an upload that reuses the
// bytes has either committed its row (so `in_use` sees it) or not yet stored
// them. A failed delete is reported to `on_failure` with its text; nothing
// throws.
void reclaim_if_unused(const AttachmentStore& store, const std::string& attachment_id,
                       const std::optional<std::string>& row_sha, const std::function<bool()>& in_use,
                       const std::function<void(const std::string&)>& on_failure);

// Bytes uploaded for a row that is written later (a chat file is uploaded
// before the message that names it is sent). Until that row names them, or
// for 24 hours at most, attachment_in_use counts them as in use, so a delete
// of another row naming the same bytes cannot take them in between. Process
// wide; take the hold under the bytes' guard lease, before letting it go.
void hold_unnamed_upload(const std::string& attachment_id);
// After the naming row has committed (it now keeps the bytes itself).
void release_unnamed_upload(const std::string& attachment_id);

// Reference tests on the open clinical database. A failed test answers
// "in use": a test that cannot be made never lets bytes go.
bool attachment_in_use(db::Pool& clinical, const std::string& attachment_id,
                       const std::optional<std::string>& except_document = std::nullopt);
bool attachment_in_use_by_records(db::Pool& clinical, const std::string& attachment_id,
                                  const std::optional<std::string>& except_document = std::nullopt);
// Whether a clinical delete removed the attachment (only deleted documents or
// images hold it). Throws DbError.
bool attachment_was_removed(db::Pool& clinical, const std::string& attachment_id);
// Takes back bytes a failed write had just stored: nothing when the put
// reused an existing row or anything still refers to it. The caller holds the
// guard of the put's (scope, SHA-256). Never throws.
void reclaim_unused_attachment(db::Pool& clinical, const AttachmentStore& store, const PutAttachmentResult& put,
                               const AttachmentGuard::Lease& held);

}  // namespace talvenora::documents
