/*
 * Collects the pieces of the transfers a follower asked its host for and opens the sealed ones.
 * Snapshot chunks pile up in arrival order until taken. An attachment must first be noted by
 * ask(), then accept() adds its chunks under one byte budget shared by all transfers, and both
 * completion and failure give its bytes back. Neither class locks, so calls on one object must not
 * overlap.
 */
#include "lan/net/client_transfer.hpp"

#include <sodium.h>

#include <algorithm>

#include "core/json.hpp"
#include "core/text.hpp"
#include "lan/net/log.hpp"

namespace talvenora::lan {

bool SnapshotChunks::keep(bool want_snapshot, wire::SnapshotChunkPayload chunk) {
    const std::size_t have = chunks_.size();
    // Declaring or bringing more than the largest sealed snapshot ends the
    // collection: nothing honest sends it, and holding on would let the
    // sender fill this computer's memory.
    const bool over_cap = chunk.total_chunks > wire::kMaxSnapshotChunks || have >= wire::kMaxSnapshotChunks;
    // `have` is the count before this chunk: with 3 declared, a chunk arriving at 2 held is kept
    // and one arriving at 3 is dropped.
    const bool kept = want_snapshot && !ended_ && !over_cap && chunk.total_chunks != 0 && have < chunk.total_chunks;
    if (kept) {
        chunks_.push_back(std::move(chunk));
        return true;
    }
    log_err(std::string("[LocalSync] Dropping snapshot chunk (want_snapshot=") + (want_snapshot ? "true" : "false") +
            ", have=" + std::to_string(have) + ", declared_total=" + std::to_string(chunk.total_chunks) + ")");
    if (want_snapshot && over_cap && !ended_) {
        ended_ = true;
        // Swapping with a temporary gives the memory back, which clear() need not do. `ended_` is
        // never reset, so take() does not reopen the collection.
        std::vector<wire::SnapshotChunkPayload>().swap(chunks_);
    }
    return false;
}

std::vector<wire::SnapshotChunkPayload> SnapshotChunks::take() {
    std::vector<wire::SnapshotChunkPayload> out;
    out.swap(chunks_);
    return out;
}

bool AttachmentTransfers::ask(const std::string& attachment_id, TimePoint now) {
    // An ask not yet answered counts like a chunk: asking again before it
    // stalls would have the holder send the whole file a second time.
    asked_.insert(attachment_id);
    auto heard = last_heard_.find(attachment_id);
    // A turned-down ask leaves the time alone, so repeated asks cannot put off the stall. With a
    // chunk heard at 20 s, an ask at 40 s answers false and one at 50 s true.
    if (heard != last_heard_.end() && now - heard->second < kAttachmentStallAfter) return false;
    last_heard_[attachment_id] = now;
    return true;
}

void AttachmentTransfers::forget(const std::string& attachment_id) {
    asked_.erase(attachment_id);
    last_heard_.erase(attachment_id);
    if (auto it = transfers_.find(attachment_id); it != transfers_.end()) {
        held_ -= std::min(held_, it->second.received_bytes);
        transfers_.erase(it);
    }
}

AttachmentTransfers::Outcome AttachmentTransfers::accept(const wire::AttachmentChunkPayload& chunk, TimePoint now) {
    Outcome out;
    if (!asked(chunk.attachment_id)) return out;
    // The decoded size is at most three quarters of the text: checked before
    // decoding, so the bound is never passed even for a moment.
    const std::uint64_t at_most = chunk.data.size() / 4 * 3 + 3;
    // The first test keeps the subtraction from wrapping below zero. With a budget of 100 and 8
    // characters of text, `at_most` is 9, so 91 held bytes pass and 92 do not.
    if (at_most > budget_ || held_ > budget_ - at_most) {
        forget(chunk.attachment_id);
        out.result = Result::OverBudget;
        return out;
    }
    auto& state = transfers_[chunk.attachment_id];
    const std::uint64_t before = state.received_bytes;
    try {
        const bool complete = wire::accept_attachment_chunk(state, chunk);
        // Only the change in this transfer's size counts: 50 held in all, with this one going from
        // 20 to 26, makes 56.
        held_ = held_ - std::min(held_, before) + state.received_bytes;
        last_heard_[chunk.attachment_id] = now;
        if (!complete) {
            out.result = Result::Kept;
            return out;
        }
        // `state` refers into the map and dies with the erase below, so the size is read from
        // `out.complete` afterwards.
        out.complete = std::move(state);
        transfers_.erase(chunk.attachment_id);
        last_heard_.erase(chunk.attachment_id);
        held_ -= std::min(held_, out.complete->received_bytes);
        asked_.erase(chunk.attachment_id);
        out.result = Result::Complete;
    } catch (const std::exception& e) {
        // Later chunks of this id answer NotAsked until ask() is called again, which then need not
        // wait out the stall.
        forget(chunk.attachment_id);
        out.result = Result::Refused;
        out.error = e.what();
    }
    return out;
}

std::optional<SnapshotKeys> open_snapshot_keys(const crypto::Key32& secret, const std::string& sealed_keys_b64) {
    try {
        auto sealed = core::base64_decode(sealed_keys_b64);
        if (!sealed) return std::nullopt;
        auto envelope = crypto::deserialize_sealed_envelope(crypto::as_view(*sealed));
        core::Bytes plain = crypto::open_sealed_envelope(secret, envelope);
        core::Json value;
        // The inner try exists to wipe the decrypted keys when parsing throws; the outer handler
        // can no longer reach `plain`.
        try {
            value = core::Json::parse(crypto::as_view(plain));
        } catch (...) {
            sodium_memzero(plain.data(), plain.size());
            return std::nullopt;
        }
        sodium_memzero(plain.data(), plain.size());
        SnapshotKeys keys;
        // Valid JSON that is no object, such as [], gives a result with both keys absent rather
        // than none.
        if (!value.is_object()) return keys;
        auto text = [&](const char* name) -> std::optional<std::string> {
            auto it = value.find(name);
            if (it == value.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        keys.org_channel_key_b64 = text("org_channel_key_b64");
        keys.peer_auth_secret_b64 = text("peer_auth_secret_b64");
        return keys;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Takes the envelope text directly, with no base64 layer, and lets failures reach the caller as
// exceptions.
std::string open_sealed_snapshot(const crypto::Key32& secret, const std::string& assembled) {
    auto envelope = crypto::deserialize_sealed_envelope(assembled);
    core::Bytes plain = crypto::open_sealed_envelope(secret, envelope);
    std::string text(crypto::as_view(plain));
    sodium_memzero(plain.data(), plain.size());
    return text;
}

}  // namespace talvenora::lan
