// The document list, read and edit commands of the interface.
#pragma once

namespace talvenora::core {
class CommandRegistry;
}

namespace talvenora::documents {

// Registers get_documents, get_documents_by_patient, get_documents_by_category,
// get_document and update_document.
void register_document_commands(core::CommandRegistry& registry);

}  // namespace talvenora::documents
