// What a follower keeps of the transfers over its link to the hosting
// computer: the snapshot it asked for, chunk by chunk, and the attachments it
// asked for. Both hold only what this connection asked for, and never more
// than a bound, so a host (or anything posing as one) cannot make a follower
// hold more than the largest transfer it could legitimately want.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crypto/cipher.hpp"
#include "lan/wire/messages.hpp"
#include "lan/wire/transfer.hpp"

namespace talvenora::lan {

// The attachment bytes a follower holds across all unfinished transfers of
// one connection: one attachment at its largest.
inline constexpr std::uint64_t kAttachmentBytesInFlight = wire::kMaxAttachmentBytes;

// How long a partly received attachment may go without a chunk before it is
// asked for again: its sender may have left, or a relay broken off, without a
// not-found answer ever coming.
inline constexpr std::chrono::seconds kAttachmentStallAfter{30};

// The snapshot chunks of one session, at most wire::kMaxSnapshotChunks.
class SnapshotChunks {
public:
    // Keeps the chunk when this session asked for a snapshot, the chunk
    // declares a total, and fewer than that total are held. Otherwise drops
    // it with "[LocalSync] Dropping snapshot chunk (...)". A chunk declaring,
    // or bringing, more than the largest snapshot ends the collection: the
    // held chunks are released and every later chunk is dropped.
    bool keep(bool want_snapshot, wire::SnapshotChunkPayload chunk);
    // The held chunks, leaving none.
    std::vector<wire::SnapshotChunkPayload> take();
    std::size_t size() const { return chunks_.size(); }
    bool ended() const { return ended_; }

private:
    std::vector<wire::SnapshotChunkPayload> chunks_;
    bool ended_ = false;
};

// The attachments one connection asked for and the chunks received of them.
class AttachmentTransfers {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit AttachmentTransfers(std::uint64_t bytes_in_flight = kAttachmentBytesInFlight) : budget_(bytes_in_flight) {}

    // Notes an id as asked for; false when it was asked for, or chunks of it
    // came, less than kAttachmentStallAfter before `now` (the answer is on its
    // way: asking again would bring the file twice). Past that the transfer
    // has stalled: it is asked for again (true), keeping the chunks held,
    // which the new answer's copies replace, and its stall is counted afresh
    // from `now`.
    bool ask(const std::string& attachment_id, TimePoint now = std::chrono::steady_clock::now());
    bool asked(const std::string& attachment_id) const { return asked_.count(attachment_id) != 0; }
    // Forgets the id and its chunks (not found, failed, or given up).
    void forget(const std::string& attachment_id);

    enum class Result {
        NotAsked,    // dropped: this connection never asked for it
        OverBudget,  // the transfer was dropped to stay within the bound
        Refused,     // accept_attachment_chunk refused it; the transfer is forgotten
        Kept,
        Complete,  // `complete` holds the whole attachment; the transfer is forgotten
    };
    struct Outcome {
        Result result = Result::NotAsked;
        std::string error;  // for Refused
        std::optional<wire::IncomingAttachment> complete;
    };
    Outcome accept(const wire::AttachmentChunkPayload& chunk, TimePoint now = std::chrono::steady_clock::now());
    std::uint64_t held_bytes() const { return held_; }

private:
    std::uint64_t budget_;
    std::uint64_t held_ = 0;
    std::set<std::string> asked_;
    std::map<std::string, wire::IncomingAttachment> transfers_;
    std::map<std::string, TimePoint> last_heard_;  // per id asked for: its last chunk, or its last ask
};

// The keys a snapshot brings, sealed to the session's snapshot key.
struct SnapshotKeys {
    std::optional<std::string> org_channel_key_b64;
    std::optional<std::string> peer_auth_secret_b64;
};
// Opens `sealed_keys_b64` (base64 of a sealed envelope's JSON text holding a
// JSON object) with `secret`; none when any step fails. A member that is
// missing or not a string is absent.
std::optional<SnapshotKeys> open_snapshot_keys(const crypto::Key32& secret, const std::string& sealed_keys_b64);

// The snapshot document inside the assembled bytes (a sealed envelope's JSON
// text) opened with `secret`; throws when it does not open.
std::string open_sealed_snapshot(const crypto::Key32& secret, const std::string& assembled);

}  // namespace talvenora::lan
