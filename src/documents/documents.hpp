// Documents: files kept in a patient's clinical file. The row describes the
// file; its bytes live in the attachment store under `attachment_id` (or,
// for documents stored before the store existed, in the legacy folder under
// the stored name `filename`).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::documents {

using OptText = std::optional<std::string>;

struct Document {
    std::string id;
    OptText patient_id;
    OptText record_id;
    OptText appointment_id;
    std::string filename;
    std::string original_filename;
    std::string file_type;
    std::int64_t file_size = 0;
    OptText mime_type;
    OptText category;
    OptText description;
    std::string uploaded_at;
    OptText attachment_id;
    OptText sha256;
};

// The document's JSON, also the values object handed to the write path:
// fourteen keys in the record's order, null for an absent value.
core::Json document_change_json(const Document& d);

// The row with the id (only a live one when live_only), or none. Throws DbError.
std::optional<Document> find_document(db::Connection& conn, const std::string& id, bool live_only);

// Live documents, newest upload first.
std::vector<Document> get_documents(db::Pool& pool);
std::vector<Document> get_documents_by_patient(db::Pool& pool, const std::string& patient_id);
std::vector<Document> get_documents_by_category(db::Pool& pool, const std::string& category);
// CommandError "Document not found" when no live document has the id.
Document get_document(db::Pool& pool, const std::string& id);
// Absent category keeps it, any text replaces it; absent description keeps
// it, "" clears it, any other text replaces it. The change and its recording
// commit together or not at all. CommandError "Document not found" when no
// live document has the id.
Document update_document(db::Pool& pool, const std::string& id, const OptText& category, const OptText& description);

}  // namespace talvenora::documents

namespace talvenora::documents {

// The largest file a document may hold, in bytes (100 MiB).
inline constexpr std::size_t kMaxDocumentBytes = 104'857'600;

struct UploadDocumentInput {
    OptText patient_id;
    OptText record_id;
    OptText appointment_id;
    std::string original_filename;
    std::string file_data;  // the file's bytes
    OptText mime_type;
    OptText description;
    OptText category;
};

// Stores the bytes in the attachment store of the open database and writes
// the document row with its recording in one transaction. A refusal leaves
// no row, and no bytes of its own in the store. Throws core::CommandError.
Document upload_document(const std::shared_ptr<db::Pool>& pool, const UploadDocumentInput& input);
// The live document's bytes, from the attachment store or else the legacy
// folder. Throws core::CommandError with a sentence a user can act on.
std::vector<std::uint8_t> get_document_data(const std::shared_ptr<db::Pool>& pool, const std::string& id);
// Soft-deletes the document (an unknown id is no error), then gives back its
// bytes when no other live document or dental image uses them. Only the
// read and the soft delete can fail it.
void delete_document(const std::shared_ptr<db::Pool>& pool, const std::string& id);

}  // namespace talvenora::documents
