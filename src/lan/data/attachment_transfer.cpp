/*
 * Moves attachment bytes between computers: finds the ids that rows here name but whose bytes are
 * not held, cuts a stored attachment into base64 chunks, and puts received chunks back together.
 * Two databases take part: store.clinical has the rows that name attachments, store.pool has the
 * attachments themselves. The naming row has to arrive before the bytes, because a received
 * attachment is refused until a live row here names its id. Nothing is written until the joined
 * bytes match the expected SHA-256.
 */
#include "lan/data/attachment_transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "core/text.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "documents/attachments.hpp"

namespace talvenora::lan::data {

namespace {

// A chat message's attachment that a clinical delete removed: no live
// document or dental image names it and a deleted one does.
constexpr const char* kRemovedByClinicalDelete =
    "(NOT EXISTS (SELECT 1 FROM documents d WHERE d.attachment_id = chat_messages.attachment_id AND (d.is_deleted = 0 "
    "OR d.is_deleted IS NULL)) AND NOT EXISTS (SELECT 1 FROM dental_images di WHERE di.attachment_id = "
    "chat_messages.attachment_id AND (di.is_deleted = 0 OR di.is_deleted IS NULL)) AND (EXISTS (SELECT 1 FROM "
    "documents d WHERE d.attachment_id = chat_messages.attachment_id AND d.is_deleted = 1) OR EXISTS (SELECT 1 FROM "
    "dental_images di WHERE di.attachment_id = chat_messages.attachment_id AND di.is_deleted = 1)))";

}  // namespace

std::vector<std::string> list_missing_attachments(const documents::AttachmentStore& store) {
    std::vector<std::string> named;
    {
        // The inner scope gives the clinical connection back before one is taken from store.pool.
        auto conn = store.clinical->acquire();
        // UNION also drops duplicates across the three tables, so an id named by both a document
        // and a chat message is looked up once.
        auto st = conn->prepare(fmt::format(
            "SELECT DISTINCT attachment_id FROM dental_images WHERE attachment_id IS NOT NULL AND attachment_id != '' "
            "AND (is_deleted = 0 OR is_deleted IS NULL) UNION SELECT DISTINCT attachment_id FROM documents WHERE "
            "attachment_id IS NOT NULL AND attachment_id != '' AND (is_deleted = 0 OR is_deleted IS NULL) UNION "
            "SELECT DISTINCT attachment_id FROM chat_messages WHERE attachment_id IS NOT NULL AND attachment_id != '' "
            "AND (is_deleted = 0 OR is_deleted IS NULL) AND NOT {}",
            kRemovedByClinicalDelete));
        while (st.step()) named.push_back(st.text(0));
    }
    std::vector<std::string> missing;
    auto conn = store.pool->acquire();
    auto held = conn->prepare("SELECT 1 FROM attachments WHERE org_id = ? AND id = ? LIMIT 1");
    for (const std::string& id : named) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset comes first on each pass.
        held.reset();
        held.bind(1, store.org_id).bind(2, id);
        if (!held.step()) missing.push_back(id);
    }
    return missing;
}

// Answers none when neither table has a row for the id, or when the row exists but its bytes
// cannot be had.
std::optional<std::vector<wire::AttachmentChunkPayload>> read_attachment_for_transfer(
    const documents::AttachmentStore& store, const std::string& attachment_id) {
    std::string sha256;
    std::optional<std::string> mime_type;
    {
        auto conn = store.pool->acquire();
        auto own = conn->prepare("SELECT sha256, mime_type FROM attachments WHERE org_id = ? AND id = ?");
        own.bind(1, store.org_id).bind(2, attachment_id);
        // The organisation's own row wins; attachments_shared is asked only when there is none.
        if (own.step()) {
            sha256 = own.text(0);
            mime_type = own.optional_text(1);
        } else {
            auto shared = conn->prepare("SELECT sha256, mime_type FROM attachments_shared WHERE id = ?");
            shared.bind(1, attachment_id);
            if (!shared.step()) return std::nullopt;
            sha256 = shared.text(0);
            mime_type = shared.optional_text(1);
        }
    }
    auto bytes = documents::get_attachment_data(store, attachment_id);
    if (!bytes) return std::nullopt;
    const std::size_t size = bytes->size();
    const std::size_t chunk = wire::kTransferChunkBytes;
    // Rounds up: two full chunks plus one byte give 3. An empty attachment still gives 1, so one
    // chunk with no data is sent and carries the hash and type.
    const auto total = static_cast<std::uint32_t>(size == 0 ? 1 : (size + chunk - 1) / chunk);
    std::vector<wire::AttachmentChunkPayload> out;
    out.reserve(total);
    for (std::uint32_t i = 0; i < total; ++i) {
        const std::size_t from = static_cast<std::size_t>(i) * chunk;
        const std::size_t n = std::min(chunk, size - from);
        out.push_back(wire::AttachmentChunkPayload{attachment_id, sha256, mime_type, i, total,
                                                   core::base64_encode(bytes->data() + from, n)});
    }
    return out;
}

// Throws std::runtime_error for its own refusals, each before the insert, so a refused attachment
// leaves nothing stored.
void store_received_attachment(const documents::AttachmentStore& store, const wire::IncomingAttachment& received) {
    const std::string& id = received.attachment_id;
    // source is 0 for a dental image or document and 1 for a chat message.
    struct Meta {
        std::optional<std::string> sha256;
        int source;
    };
    std::vector<Meta> rows;
    try {
        auto conn = store.clinical->acquire();
        auto st = conn->prepare(
            "SELECT sha256, 0 AS src FROM dental_images WHERE attachment_id = ? AND (is_deleted = 0 OR is_deleted IS "
            "NULL) UNION ALL SELECT sha256, 0 AS src FROM documents WHERE attachment_id = ? AND (is_deleted = 0 OR "
            "is_deleted IS NULL) UNION ALL SELECT sha256, 1 AS src FROM chat_messages WHERE attachment_id = ? AND "
            "(is_deleted = 0 OR is_deleted IS NULL)");
        st.bind(1, id).bind(2, id).bind(3, id);
        while (st.step()) rows.push_back(Meta{st.optional_text(0), static_cast<int>(st.int64(1))});
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("trusted-hash lookup failed: ") + e.what());
    }
    const bool clinical = std::any_of(rows.begin(), rows.end(), [](const Meta& m) { return m.source == 0; });
    // A live chat message alone does not bring back an attachment a clinical delete removed; a
    // live clinical row does, and skips this check.
    if (!clinical && documents::attachment_was_removed(*store.clinical, id))
        throw std::runtime_error(fmt::format("attachment {} was removed by a clinical delete; not storing it", id));
    std::optional<std::string> trusted;
    // Clinical rows are consulted before chat rows, and the first non-empty hash within a source
    // wins.
    for (int source : {0, 1}) {
        bool any = false;
        for (const Meta& m : rows) {
            if (m.source != source) continue;
            any = true;
            if (m.sha256 && !m.sha256->empty()) {
                trusted = *m.sha256;
                break;
            }
        }
        // Rows that name the id without a hash settle for the sender's. With one document lacking
        // a hash and a chat message having one, source 0 already ends the search and the chat hash
        // is not used.
        if (!trusted && any) trusted = received.sha256;
        if (trusted) break;
    }
    if (!trusted)
        throw std::runtime_error(
            fmt::format("no local metadata for attachment {}; deferring store until it syncs", id));
    std::string bytes;
    // Looking chunks up by index joins them in order whatever order they came in, and a gap stops
    // the store.
    for (std::uint32_t i = 0; i < received.total_chunks; ++i) {
        auto it = received.chunks.find(i);
        if (it == received.chunks.end()) throw std::runtime_error(fmt::format("missing attachment chunk {}", i));
        bytes.append(reinterpret_cast<const char*>(it->second.data()), it->second.size());
    }
    const std::string digest = core::sha256_hex(bytes);
    // Only the expected hash is lowered, so the comparison relies on sha256_hex writing lower-case
    // digits; the error text keeps the stored spelling.
    std::string expected = *trusted;
    std::transform(expected.begin(), expected.end(), expected.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (digest != expected)
        throw std::runtime_error(fmt::format("attachment checksum mismatch (expected {}, got {})", *trusted, digest));
    documents::insert_attachment_with_id(store, id, bytes, received.mime_type, digest);
}

}  // namespace talvenora::lan::data
