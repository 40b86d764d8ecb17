#include "lan/wire/transfer.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace talvenora::lan::wire {

namespace {

std::string_view as_text(const core::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string n(std::uint64_t v) {
    return std::to_string(v);
}

}  // namespace

std::vector<SnapshotPiece> split_into_pieces(std::string_view bytes) {
    const std::uint64_t total = (bytes.size() + kTransferChunkBytes - 1) / kTransferChunkBytes;
    std::vector<SnapshotPiece> pieces;
    pieces.reserve(total);
    for (std::size_t at = 0, i = 0; at < bytes.size(); at += kTransferChunkBytes, ++i) {
        SnapshotPiece piece;
        piece.data = bytes.substr(at, kTransferChunkBytes);
        piece.checksum = core::sha256_hex(piece.data);
        piece.chunk_index = static_cast<std::uint32_t>(i);
        piece.total_chunks = static_cast<std::uint32_t>(total);
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

ChunkedSnapshot chunk_snapshot(std::string_view bytes) {
    return ChunkedSnapshot{split_into_pieces(bytes), core::sha256_hex(bytes)};
}

std::string assemble_snapshot_chunks(std::vector<SnapshotChunkPayload> chunks, std::string_view final_checksum) {
    if (chunks.empty()) throw TransferError("No snapshot chunks received");
    const std::uint32_t expected = chunks.front().total_chunks;
    // Chunks are decoded and checked one at a time as they are taken. Those
    // arriving in index order go straight onto the joined bytes (reserved up
    // front when the total is one a snapshot can have); others wait for their
    // turn. Each chunk's text is released once decoded.
    std::string joined;
    if (expected <= kMaxSnapshotChunks) joined.reserve(std::size_t{expected} * kTransferChunkBytes);
    std::set<std::uint32_t> taken;
    std::map<std::uint32_t, core::Bytes> waiting;
    std::uint64_t next = 0;  // the lowest index not yet joined
    for (SnapshotChunkPayload& chunk : chunks) {
        if (chunk.total_chunks != expected)
            throw TransferError("Inconsistent total_chunks: chunk " + n(chunk.chunk_index) + " says " +
                                n(chunk.total_chunks) + ", expected " + n(expected));
        std::string reason;
        auto decoded = core::base64_decode_strict(chunk.data, reason);
        if (!decoded) throw TransferError("Chunk " + n(chunk.chunk_index) + " base64 decode failed: " + reason);
        std::string().swap(chunk.data);
        if (core::sha256_hex(as_text(*decoded)) != chunk.checksum)
            throw TransferError("Checksum mismatch for chunk " + n(chunk.chunk_index));
        if (!taken.insert(chunk.chunk_index).second)
            throw TransferError("Duplicate chunk index " + n(chunk.chunk_index));
        if (chunk.chunk_index != next) {
            waiting.emplace(chunk.chunk_index, std::move(*decoded));
            continue;
        }
        joined.append(as_text(*decoded));
        for (++next; !waiting.empty() && waiting.begin()->first == next; ++next) {
            joined.append(as_text(waiting.begin()->second));
            waiting.erase(waiting.begin());
        }
    }
    if (taken.size() != expected)
        throw TransferError("Missing snapshot chunks: got " + n(taken.size()) + " of " + n(expected));
    // Every index below `next` was taken and `next` was not.
    if (next < expected) throw TransferError("Missing snapshot chunk " + n(next));
    const std::string got = core::sha256_hex(joined);
    if (got != final_checksum)
        throw TransferError("Final snapshot checksum mismatch: expected " + std::string(final_checksum) + ", got " +
                            got);
    return joined;
}

bool accept_attachment_chunk(IncomingAttachment& state, const AttachmentChunkPayload& chunk) {
    // Every check runs before anything is kept, so a refusal changes nothing.
    const bool first = state.chunks.empty();
    std::uint32_t total = state.total_chunks;
    if (!first) {
        if (chunk.attachment_id != state.attachment_id) throw TransferError("attachment chunk id mismatch");
    } else {
        total = chunk.total_chunks == 0 ? 1 : chunk.total_chunks;
        if (total > kMaxAttachmentChunks)
            throw TransferError("attachment total_chunks " + n(total) + " exceeds cap " + n(kMaxAttachmentChunks));
    }
    if (chunk.chunk_index >= total)
        throw TransferError("attachment chunk_index " + n(chunk.chunk_index) + " out of range for total " + n(total));
    std::string reason;
    auto decoded = core::base64_decode_strict(chunk.data, reason);
    if (!decoded) throw TransferError(reason);

    // The cap is checked against what was held plus the whole new chunk, even
    // when the chunk replaces an earlier copy of its index.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t size = decoded->size();
    const std::uint64_t offered = size > kMax - state.received_bytes ? kMax : state.received_bytes + size;
    if (offered > kMaxAttachmentBytes)
        throw TransferError("attachment transfer exceeds " + n(kMaxAttachmentBytes) + " byte cap");
    std::uint64_t held = state.received_bytes;
    if (auto existing = state.chunks.find(chunk.chunk_index); existing != state.chunks.end())
        held -= std::min<std::uint64_t>(held, existing->second.size());

    if (first) {
        state.attachment_id = chunk.attachment_id;
        state.sha256 = chunk.sha256;
        state.mime_type = chunk.mime_type;
        state.total_chunks = total;
    }
    state.chunks[chunk.chunk_index] = std::move(*decoded);
    state.received_bytes = held + size;
    return state.chunks.size() >= state.total_chunks;
}

}  // namespace talvenora::lan::wire
