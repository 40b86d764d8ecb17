// Cutting bytes into checked chunks for the sync connection and joining them
// back: the snapshot a hosting computer sends a joining one, and attachments
// either side serves. Nothing here looks inside the bytes or touches a socket.
//
// Chunks are 65,536 bytes (the last one holds the rest), each with the
// lowercase SHA-256 hex of its bytes; on the wire the bytes travel as
// standard, padded base64.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::lan::wire {

inline constexpr std::size_t kTransferChunkBytes = 65536;

// An attachment is refused past 4,096 chunks or 256 MiB of decoded bytes
// (at full chunks, the two limits meet).
inline constexpr std::uint32_t kMaxAttachmentChunks = 4096;
inline constexpr std::uint64_t kMaxAttachmentBytes = 268435456;

// The most chunks a joining computer keeps of one snapshot: the largest
// snapshot document (104,857,600 bytes) sealed for its recipient is the
// base64 of the document plus the cipher's 16-byte tag, with up to 4,096
// bytes of envelope around it.
inline constexpr std::uint64_t kMaxSnapshotDocumentBytes = 104857600;
inline constexpr std::uint32_t kMaxSnapshotChunks = static_cast<std::uint32_t>(
    (4 * ((kMaxSnapshotDocumentBytes + 16 + 2) / 3) + 4096 + kTransferChunkBytes - 1) / kTransferChunkBytes);
static_assert(kMaxSnapshotChunks == 2134);

// A refused chunk or a snapshot that cannot be joined; what() is the text.
struct TransferError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct SnapshotPiece {
    std::string_view data;  // at most 65,536 bytes, inside the bytes that were cut
    std::string checksum;   // SHA-256 hex of `data`
    std::uint32_t chunk_index = 0;
    std::uint32_t total_chunks = 0;  // the same in every piece
};

// The bytes in pieces, in index order; empty input gives no piece. The
// pieces view the bytes given, which must outlive them.
std::vector<SnapshotPiece> split_into_pieces(std::string_view bytes);

struct ChunkedSnapshot {
    std::vector<SnapshotPiece> pieces;
    std::string sha256_hex;  // of the whole bytes
};
ChunkedSnapshot chunk_snapshot(std::string_view bytes);

// Checks the received chunks (in arrival order) one by one and joins them in
// index order. Throws TransferError with the first failing check's text:
// "No snapshot chunks received", "Inconsistent total_chunks: chunk {} says
// {}, expected {}", "Chunk {} base64 decode failed: {}", "Checksum mismatch
// for chunk {}", "Duplicate chunk index {}", "Missing snapshot chunks: got {}
// of {}", "Missing snapshot chunk {}", "Final snapshot checksum mismatch:
// expected {}, got {}" (the final checksum is compared as exact text).
// Each chunk's base64 text is released as soon as it is decoded, so a caller
// that moves its chunks in holds little more than their text at the most.
std::string assemble_snapshot_chunks(std::vector<SnapshotChunkPayload> chunks, std::string_view final_checksum);

// One attachment being received: filled by accept_attachment_chunk from its
// first accepted chunk on; the id, checksum, MIME type and total come from
// that first chunk.
struct IncomingAttachment {
    std::string attachment_id;
    std::string sha256;
    std::optional<std::string> mime_type;
    std::map<std::uint32_t, core::Bytes> chunks;
    std::uint64_t received_bytes = 0;  // of the chunks held
    std::uint32_t total_chunks = 0;
};

// Checks and keeps one chunk; true once every index below the total is held.
// A chunk arriving again replaces the one held. Throws TransferError and
// leaves `state` as it was: "attachment chunk id mismatch", "attachment
// total_chunks {} exceeds cap 4096", "attachment chunk_index {} out of range
// for total {}", the base64 decoder's text, "attachment transfer exceeds
// 268435456 byte cap".
bool accept_attachment_chunk(IncomingAttachment& state, const AttachmentChunkPayload& chunk);

}  // namespace talvenora::lan::wire
