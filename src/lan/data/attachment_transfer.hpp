// Moving attachment bytes between computers: which attachments the local
// rows name that the store lacks, serving one in chunk frames, and storing
// one received whole after checking it against a hash this computer trusts.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "lan/wire/messages.hpp"
#include "lan/wire/transfer.hpp"

namespace talvenora::documents {
struct AttachmentStore;
}

namespace talvenora::lan::data {

// Ids named by live documents, dental images and organization chat messages
// (a chat message's attachment removed by a clinical delete excluded), in
// query order, that the store's own scope lacks. Throws with the database's text.
std::vector<std::string> list_missing_attachments(const documents::AttachmentStore& store);

// The attachment in 65,536-byte chunks (an empty one as one empty chunk), or
// none when the store lacks it. Throws with the database's text.
std::optional<std::vector<wire::AttachmentChunkPayload>> read_attachment_for_transfer(
    const documents::AttachmentStore& store, const std::string& attachment_id);

// Checks a complete received attachment against the hash of the local rows
// naming it and stores it under its id. Throws std::runtime_error with the
// refusal: "trusted-hash lookup failed: ...", "attachment <id> was removed by
// a clinical delete; not storing it", "no local metadata for attachment <id>;
// deferring store until it syncs", "missing attachment chunk <i>",
// "attachment checksum mismatch (expected <h>, got <h>)", or the store's error.
void store_received_attachment(const documents::AttachmentStore& store, const wire::IncomingAttachment& received);

}  // namespace talvenora::lan::data
