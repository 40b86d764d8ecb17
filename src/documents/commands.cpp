#include "documents/commands.hpp"

#include "core/command.hpp"
#include "db/pool.hpp"
#include "documents/documents.hpp"

namespace talvenora::documents {

using core::Args;
using core::CommandContext;
using core::Json;

namespace {

Json list_json(const std::vector<Document>& items) {
    Json out = Json::array();
    for (const auto& d : items) out.push_back(document_change_json(d));
    return out;
}

}  // namespace

void register_document_commands(core::CommandRegistry& r) {
    r.add("get_documents",
          [](CommandContext& cx, const Args&) { return list_json(get_documents(*db::current_pool(cx))); });
    r.add("get_documents_by_patient", [](CommandContext& cx, const Args& args) {
        auto patient_id = args.required<std::string>("patientId");
        return list_json(get_documents_by_patient(*db::current_pool(cx), patient_id));
    });
    r.add("get_documents_by_category", [](CommandContext& cx, const Args& args) {
        auto category = args.required<std::string>("category");
        return list_json(get_documents_by_category(*db::current_pool(cx), category));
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
}

}  // namespace talvenora::documents
