// Snapshot chunks and attachment chunks: cutting, checking and joining.
#include "lan/wire/transfer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.hpp"

namespace talvenora::lan::wire {
namespace {

// Bytes whose every chunk differs, so a chunk joined in the wrong place shows.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    // The i * 7 term repeats every 256 bytes, so by itself it would give each 65,536-byte chunk
    // the same content. Adding i / 65536 shifts a chunk by its number: its first byte is 0 in
    // chunk 0 and 1 in chunk 1.
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
    return s;
}

SnapshotChunkPayload as_frame(const SnapshotPiece& p) {
    return SnapshotChunkPayload{"CODE", p.chunk_index, p.total_chunks, core::base64_encode(p.data), p.checksum};
}

// A join that succeeds returns "(joined)", which matches no expected text, so a fault that goes
// unnoticed fails its case. Only TransferError is caught; another exception type escapes and fails
// the test.
std::string assemble_error(const std::vector<SnapshotChunkPayload>& chunks, const std::string& final_checksum) {
    try {
        assemble_snapshot_chunks(chunks, final_checksum);
    } catch (const TransferError& e) {
        return e.what();
    }
    return "(joined)";
}

TEST(SnapshotChunks, PiecesAreFullChunksWithTheRestLast) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> piece_sizes;
    };
    // The sizes sit on the edges of the cut: nothing gives no piece at all, exactly 65,536 bytes
    // give one piece with no empty one after it, one byte more starts a second, and 3 * 65536 - 1
    // = 196,607 leaves the last piece one byte short of full.
    for (const Case& c : std::vector<Case>{
             {0, {}}, {1, {1}}, {65536, {65536}}, {65537, {65536, 1}}, {3 * 65536 - 1, {65536, 65536, 65535}}}) {
        const std::string bytes = pattern(c.size);
        const ChunkedSnapshot cut = chunk_snapshot(bytes);
        EXPECT_EQ(cut.sha256_hex, core::sha256_hex(bytes));
        // Asserted rather than expected, since the loop below indexes piece_sizes by the piece
        // number and would run past its end on a longer cut.
        ASSERT_EQ(cut.pieces.size(), c.piece_sizes.size()) << c.size;
        std::string joined;
        for (std::size_t i = 0; i < cut.pieces.size(); ++i) {
            const SnapshotPiece& p = cut.pieces[i];
            EXPECT_EQ(p.data.size(), c.piece_sizes[i]);
            EXPECT_EQ(p.chunk_index, i);
            EXPECT_EQ(p.total_chunks, c.piece_sizes.size());
            EXPECT_EQ(p.checksum, core::sha256_hex(p.data));
            joined += p.data;
        }
        EXPECT_EQ(joined, bytes);
    }
}

TEST(SnapshotChunks, ChunksInAnyArrivalOrderJoinInIndexOrder) {
    // 131,089 bytes: two full pieces and a last one of 17, so a short chunk arriving first or in
    // the middle must still end up at the end.
    const std::string bytes = pattern(2 * 65536 + 17);
    const ChunkedSnapshot cut = chunk_snapshot(bytes);
    ASSERT_EQ(cut.pieces.size(), 3u);
    for (const auto& order : std::vector<std::vector<int>>{{0, 1, 2}, {2, 0, 1}, {1, 2, 0}}) {
        std::vector<SnapshotChunkPayload> frames;
        for (int i : order) frames.push_back(as_frame(cut.pieces[i]));
        EXPECT_EQ(assemble_snapshot_chunks(frames, cut.sha256_hex), bytes);
    }
}

TEST(SnapshotChunks, EachFaultIsRefusedWithItsText) {
    const std::string bytes = pattern(2 * 65536 + 3);
    const ChunkedSnapshot cut = chunk_snapshot(bytes);
    const auto c0 = as_frame(cut.pieces[0]), c1 = as_frame(cut.pieces[1]), c2 = as_frame(cut.pieces[2]);
    // Takes the chunk by value, so each case alters its own copy and c0, c1 and c2 stay intact for
    // the cases after it.
    auto with = [](SnapshotChunkPayload c, auto change) {
        change(c);
        return c;
    };
    const std::string upper = [&] {
        std::string s = cut.sha256_hex;
        for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return s;
    }();
    struct Case {
        const char* name;
        std::vector<SnapshotChunkPayload> chunks;
        std::string final_checksum;
        std::string error;
    };
    // The partial lists also fix the order of the checks: with chunk 2 absent, bad base64 in chunk
    // 1 is reported rather than the missing chunk, so chunks are checked one by one before they
    // are counted. The changed chunk 0 decodes well but is one byte short, so its checksum gives
    // it away.
    const std::vector<Case> cases = {
        {"nothing received", {}, cut.sha256_hex, "No snapshot chunks received"},
        {"a later chunk declares another total",
         {c0, with(c1, [](auto& c) { c.total_chunks = 4; }), c2},
         cut.sha256_hex,
         "Inconsistent total_chunks: chunk 1 says 4, expected 3"},
        {"data that is not base64",
         {c0, with(c1, [](auto& c) { c.data = "abc"; })},
         cut.sha256_hex,
         "Chunk 1 base64 decode failed: Invalid padding"},
        {"a chunk whose bytes changed on the way",
         {with(c0, [&](auto& c) { c.data = core::base64_encode(cut.pieces[0].data.substr(1)); }), c1, c2},
         cut.sha256_hex,
         "Checksum mismatch for chunk 0"},
        {"an identical second copy", {c0, c1, c1, c2}, cut.sha256_hex, "Duplicate chunk index 1"},
        {"a chunk missing", {c2, c0}, cut.sha256_hex, "Missing snapshot chunks: got 2 of 3"},
        // The count matches, but index 5 lies beyond the declared total.
        {"an index beyond the total",
         {with(c0, [](auto& c) { c.total_chunks = 2; }), with(c2,
                                                              [](auto& c) {
                                                                  // Both chunks say 2 and two arrive, so the totals
                                                                  // agree and the count check passes. The checksum
                                                                  // covers the data alone and still fits. What fails
                                                                  // is the lookup of index 1, which no chunk carries.
                                                                  c.total_chunks = 2;
                                                                  c.chunk_index = 5;
                                                              })},
         cut.sha256_hex,
         "Missing snapshot chunk 1"},
        {"the final checksum in upper case",
         {c0, c1, c2},
         upper,
         "Final snapshot checksum mismatch: expected " + upper + ", got " + cut.sha256_hex},
        // The first failing check decides: the duplicate comes before the
        // inconsistent total in arrival order.
        {"the first fault in arrival order",
         {c0, c0, with(c1, [](auto& c) { c.total_chunks = 9; })},
         cut.sha256_hex,
         "Duplicate chunk index 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(assemble_error(c.chunks, c.final_checksum), c.error) << c.name;
}

// ---- Attachments ---------------------------------------------------------------

AttachmentChunkPayload att(std::uint32_t index, std::uint32_t total, std::string_view bytes,
                           const std::string& id = "att-1") {
    // The sum is a label, not a digest of the bytes: completion here depends on the indexes held,
    // and the label only has to be kept as given.
    return AttachmentChunkPayload{id,    "sum-of-" + id, std::string("image/png"),
                                  index, total,          core::base64_encode(bytes)};
}

// Feeds the chunks in order; each outcome is "complete", "open" or the refusal.
std::vector<std::string> feed(IncomingAttachment& s, const std::vector<AttachmentChunkPayload>& chunks) {
    std::vector<std::string> out;
    for (const auto& c : chunks) {
        // The try sits inside the loop so that a refusal is recorded as an outcome and the next
        // chunk still meets the same transfer state. The later-total case needs this: it completes
        // after a refused chunk.
        try {
            out.push_back(accept_attachment_chunk(s, c) ? "complete" : "open");
        } catch (const TransferError& e) {
            out.push_back(e.what());
        }
    }
    return out;
}

TEST(AttachmentChunks, TransfersCompleteOnceEveryIndexIsHeld) {
    struct Case {
        const char* name;
        std::vector<AttachmentChunkPayload> chunks;
        std::vector<std::string> outcomes;
        std::size_t held;
        std::uint64_t bytes;
    };
    const std::string a(65536, 'a'), b(1, 'b');
    // In the duplicate case the one-byte copy replaces the full chunk 0, so the byte count goes
    // 65536, then 65536 + 1 - 65536 = 1, then 2 with chunk 1. In the later-total case index 2 is
    // refused against the 2 announced first, not the 9 it brings.
    const std::vector<Case> cases = {
        {"an empty attachment, total 0 read as 1", {att(0, 0, "")}, {"complete"}, 1, 0},
        {"one full chunk", {att(0, 1, a)}, {"complete"}, 1, 65536},
        {"two chunks, out of order", {att(1, 2, b), att(0, 2, a)}, {"open", "complete"}, 2, 65537},
        {"a duplicate never completes by itself",
         {att(0, 2, a), att(0, 2, b), att(1, 2, b)},
         {"open", "open", "complete"},
         2,
         2},
        {"4,096 chunks announced", {att(4095, 4096, b)}, {"open"}, 1, 1},
        {"4,097 chunks announced", {att(0, 4097, b)}, {"attachment total_chunks 4097 exceeds cap 4096"}, 0, 0},
        {"the last index of the total", {att(2, 3, b)}, {"open"}, 1, 1},
        {"an index at the total", {att(3, 3, b)}, {"attachment chunk_index 3 out of range for total 3"}, 0, 0},
        // Later chunks cannot change the total the first one fixed.
        {"a later total is ignored",
         {att(0, 2, b), att(2, 9, b), att(1, 9, b)},
         {"open", "attachment chunk_index 2 out of range for total 2", "complete"},
         2,
         2},
        {"another attachment's chunk",
         {att(0, 2, a), att(1, 2, b, "att-2")},
         {"open", "attachment chunk id mismatch"},
         1,
         65536},
        {"data that is not base64",
         {att(0, 2, a),
          [] {
              auto c = att(1, 2, "");
              // Two characters without the closing == are refused, and the transfer stays as it
              // was: one chunk, 65,536 bytes.
              c.data = "QQ";
              return c;
          }()},
         {"open", "Invalid padding"},
         1,
         65536},
    };
    for (const Case& c : cases) {
        IncomingAttachment s;
        EXPECT_EQ(feed(s, c.chunks), c.outcomes) << c.name;
        EXPECT_EQ(s.chunks.size(), c.held) << c.name;
        EXPECT_EQ(s.received_bytes, c.bytes) << c.name;
        // When the first chunk is refused nothing is held, and the identity fields are not looked
        // at. Otherwise they must be those of the first chunk, even after one from att-2 was
        // offered.
        if (!s.chunks.empty()) {
            EXPECT_EQ(s.attachment_id, "att-1") << c.name;
            EXPECT_EQ(s.sha256, "sum-of-att-1") << c.name;
            EXPECT_EQ(s.mime_type, std::optional<std::string>("image/png")) << c.name;
        }
    }
}

TEST(AttachmentChunks, TheByteCapCountsEveryChunkOffered) {
    // A transfer already holding all but 10 bytes of the cap (the count is
    // what the check reads; the bytes themselves need not be there).
    auto near_cap = [] {
        IncomingAttachment s;
        s.attachment_id = "att-1";
        s.sha256 = "sum-of-att-1";
        s.total_chunks = 4096;
        // Chunk 0 really holds 4 bytes, the amount taken off the count when it is replaced.
        s.chunks[0] = core::Bytes(4, 'x');
        s.received_bytes = kMaxAttachmentBytes - 10;
        return s;
    };
    const std::string cap_text = "attachment transfer exceeds 268435456 byte cap";
    struct Case {
        const char* name;
        AttachmentChunkPayload chunk;
        std::string outcome;
        std::uint64_t bytes;
    };
    // The new chunk is added to the count before the check. A replacement of 11 bytes gives cap -
    // 10 + 11 = cap + 1 and is refused, although dropping the old 4 bytes would leave cap - 3. One
    // of 10 bytes reaches the cap exactly, passes, and ends at cap - 4.
    for (const Case& c : std::vector<Case>{
             {"exactly up to the cap", att(1, 4096, std::string(10, 'y')), "open", kMaxAttachmentBytes},
             {"one byte past it", att(1, 4096, std::string(11, 'y')), cap_text, kMaxAttachmentBytes - 10},
             // A replaced chunk is counted whole before its predecessor is taken off.
             {"a replacement past it", att(0, 4096, std::string(11, 'y')), cap_text, kMaxAttachmentBytes - 10},
             {"a replacement within it", att(0, 4096, std::string(10, 'y')), "open", kMaxAttachmentBytes - 4},
         }) {
        IncomingAttachment s = near_cap();
        EXPECT_EQ(feed(s, {c.chunk}), std::vector<std::string>{c.outcome}) << c.name;
        EXPECT_EQ(s.received_bytes, c.bytes) << c.name;
    }
}

}  // namespace
}  // namespace talvenora::lan::wire
