#include "documents/commands.hpp"

#include <algorithm>
#include <string_view>

#include "core/byte_road.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"
#include "documents/attachments.hpp"
#include "documents/documents.hpp"
#include "documents/upload_body.hpp"

namespace talvenora::documents {

using core::Args;
using core::CommandContext;
using core::Json;

namespace {

// The content type under which the interface sends an upload's JSON text
// for its byte arrays to be read straight into bytes.
constexpr std::string_view kByteBodyType = "application/vnd.talvenora.bytes+json";

// Each document's JSON and `arriving`: true for one whose contents are kept
// under an attachment this device does not hold yet (added on another
// computer, its file on its way here), so that the list can say so rather
// than offer a download that fails. False wherever the store cannot be read.
Json list_json(const std::shared_ptr<db::Pool>& pool, const std::vector<Document>& items) {
    Json out = Json::array();
    for (const auto& d : items) {
        out.push_back(document_change_json(d));
        out.back()["arriving"] = false;
    }
    const bool any_attachment = std::any_of(
        items.begin(), items.end(), [](const Document& d) { return d.attachment_id && !d.attachment_id->empty(); });
    if (!any_attachment) return out;
    try {
        const AttachmentStore store = open_attachment_store(pool);
        auto conn = store.pool->acquire();
        auto held = conn->prepare("SELECT 1 FROM attachments WHERE org_id = ? AND id = ? LIMIT 1");
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Document& d = items[i];
            if (!d.attachment_id || d.attachment_id->empty()) continue;
            held.reset();
            held.bind(1, store.org_id).bind(2, *d.attachment_id);
            out[i]["arriving"] = !held.step();
        }
    } catch (const std::exception&) {
        // The store cannot be read: nothing is said to be arriving.
    }
    return out;
}

// The input's fields but the file, which arrives as the request's raw body.
UploadDocumentInput decode_upload_fields(const Json& v) {
    core::Fields f(v);
    if (f.has("file_data"))
        throw core::DecodeError("the file's bytes are the request's body, so `file_data` must be left out");
    UploadDocumentInput in;
    in.patient_id = f.optional<std::string>("patient_id");
    in.record_id = f.optional<std::string>("record_id");
    in.appointment_id = f.optional<std::string>("appointment_id");
    in.original_filename = f.required<std::string>("original_filename");
    in.mime_type = f.optional<std::string>("mime_type");
    in.description = f.optional<std::string>("description");
    in.category = f.optional<std::string>("category");
    return in;
}

UploadDocumentInput decode_upload(const Json& v) {
    core::Fields f(v);
    UploadDocumentInput in;
    in.patient_id = f.optional<std::string>("patient_id");
    in.record_id = f.optional<std::string>("record_id");
    in.appointment_id = f.optional<std::string>("appointment_id");
    in.original_filename = f.required<std::string>("original_filename");
    if (!f.has("file_data")) throw core::DecodeError("missing field `file_data`");
    in.file_data = core::decode_bytes(v["file_data"]);
    in.mime_type = f.optional<std::string>("mime_type");
    in.description = f.optional<std::string>("description");
    in.category = f.optional<std::string>("category");
    return in;
}

}  // namespace

void register_document_commands(core::CommandRegistry& r) {
    r.add("get_documents", [](CommandContext& cx, const Args&) {
        return list_json(db::current_pool(cx), get_documents(*db::current_pool(cx)));
    });
    r.add("get_documents_by_patient", [](CommandContext& cx, const Args& args) {
        auto patient_id = args.required<std::string>("patientId");
        return list_json(db::current_pool(cx), get_documents_by_patient(*db::current_pool(cx), patient_id));
    });
    r.add("get_documents_by_category", [](CommandContext& cx, const Args& args) {
        auto category = args.required<std::string>("category");
        return list_json(db::current_pool(cx), get_documents_by_category(*db::current_pool(cx), category));
    });
    r.add("get_document", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        return document_change_json(get_document(*db::current_pool(cx), id));
    });
    r.add("update_document", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto category = args.optional<std::string>("category");
        auto description = args.optional<std::string>("description");
        return document_change_json(update_document(*db::current_pool(cx), id, category, description));
    });
    r.add("upload_document", [](CommandContext& cx, const Args& args) {
        if (core::has_raw_body(args.payload())) {
            UploadDocumentInput input = args.record<UploadDocumentInput>("input", decode_upload_fields);
            input.file_data = core::take_raw_body(args);
            return document_change_json(upload_document(db::current_pool(cx), input));
        }
        const auto type = args.payload().headers.find("content-type");
        const bool byte_body =
            args.payload().is_raw && type != args.payload().headers.end() && type->second.starts_with(kByteBodyType);
        if (!byte_body) {
            UploadDocumentInput input = args.record<UploadDocumentInput>("input", decode_upload);
            return document_change_json(upload_document(db::current_pool(cx), input));
        }
        // The interface sends large files as the same JSON text under a byte
        // body's content type: the file's array is read straight into bytes
        // and only the rest becomes a JSON value, within a budget of half
        // the body's size whatever the text holds.
        core::Payload payload;
        std::optional<std::string> bytes;
        try {
            const std::string_view text = args.payload().raw;
            payload.value = read_upload_arguments(text, bytes, upload_tree_budget(text.size()));
        } catch (const core::JsonError& e) {
            throw db::refusal_behind_code("REQUEST_COULD_NOT_READ", e);
        }
        if (!payload.value.is_object()) payload.value = Json::object();
        UploadDocumentInput input = Args(args.command(), payload).record<UploadDocumentInput>("input", decode_upload);
        if (bytes) input.file_data = std::move(*bytes);
        return document_change_json(upload_document(db::current_pool(cx), input));
    });
    r.add("get_document_data", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        return core::byte_value(get_document_data(db::current_pool(cx), id), core::BytesForm::Numbers);
    });
    r.add("delete_document", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_document(db::current_pool(cx), id);
        return Json(true);
    });
}

}  // namespace talvenora::documents
