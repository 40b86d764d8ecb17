/*
 * Keeps, in the settings table, how far this computer has caught up with each peer's change log,
 * and works out the next catch-up request from it. A position is a change-log rowid stored with
 * the id of the change found there. On meeting a leader, `carry_over_sync_cursor` gives the first
 * request; after that each page, together with the stored position, decides whether another
 * follows. Failures reading the log are thrown as CatchUpError, while an unreadable cursor falls
 * back to the start, which costs a longer catch-up but skips nothing.
 */
#include "lan/data/cursor.hpp"

#include <charconv>
#include <cstdio>
#include <exception>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace talvenora::lan::data {

namespace {

// The key from when one position served for all peers. It is also the prefix of the per-peer keys:
// peer "a1" is kept under "lan_sync_last_version:a1", so the two forms never collide.
constexpr const char* kOldCursorKey = "lan_sync_last_version";

std::string version_key(const std::string& peer) {
    return std::string(kOldCursorKey) + ":" + peer;
}
std::string change_key(const std::string& peer) {
    return "lan_sync_cursor_change:" + peer;
}

// An optional sign and digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_position(const std::string& text) {
    // Stored text is not trusted to be a number: an empty string, a lone sign, a space or a
    // trailing letter gives nullopt. "+42" and "42" both give 42.
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Read the magnitude as unsigned so that the most negative value fits.
    std::uint64_t magnitude = 0;
    // Digits beyond the unsigned 64-bit range are reported through `ec`; values that fit there but
    // not in the signed range are caught by the checks below.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
    if (!negative) {
        if (magnitude > kMaxPositive) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    // The negative side reaches one further than the positive. A magnitude of 9223372036854775808
    // is returned as INT64_MIN directly, because it cannot be held as a positive int64 and then
    // negated.
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
}

// A missing key and a null value give the same answer, so callers have one case for "nothing
// stored".
std::optional<std::string> read_setting(db::Connection& conn, const std::string& key) {
    auto st = conn.prepare("SELECT value FROM settings WHERE key = ?");
    st.bind(1, key);
    if (!st.step() || st.is_null(0)) return std::nullopt;
    return st.text(0);
}

}  // namespace

// The highest rowid in the change log, or 0 when the log is empty, since MAX over no rows is null.
std::int64_t current_change_position(db::Connection& conn) {
    try {
        auto st = conn.prepare("SELECT COALESCE(MAX(rowid), 0) FROM sync_changelog");
        st.step();
        return st.int64(0);
    } catch (const std::exception& e) {
        throw CatchUpError(std::string("Failed to read sync cursor: ") + e.what());
    }
}

std::int64_t current_change_position(db::Pool& pool) {
    try {
        auto conn = pool.acquire();
        return current_change_position(*conn);
    } catch (const CatchUpError&) {
        // Already worded by the overload that takes a connection; passing it through keeps the
        // prefix from being added twice. The other pool overloads do the same.
        throw;
    } catch (const std::exception& e) {
        throw CatchUpError(std::string("Failed to read sync cursor: ") + e.what());
    }
}

// Lists the entities changed after `from`, up to and including `to`, each once, in the order they
// first appear in that range. Entities whose last change there is a delete are left out. For
// example, with 5 create A, 6 create B, 7 update A, 8 delete B and the range 4 to 8, only A is
// returned, placed by rowid 5. Passing one call's `to` as the next call's `from` neither repeats
// nor misses a row.
std::vector<wire::ChangeKey> read_changed_entities(db::Connection& conn, std::int64_t from, std::int64_t to) {
    try {
        auto st = conn.prepare(
            "WITH latest AS (\n"
            "            SELECT entity_type, entity_id, operation, rowid,\n"
            "                   ROW_NUMBER() OVER (PARTITION BY entity_type, entity_id ORDER BY rowid DESC) AS rn,\n"
            "                   MIN(rowid) OVER (PARTITION BY entity_type, entity_id) AS first_seen\n"
            "            FROM sync_changelog WHERE rowid > ? AND rowid <= ?\n"
            "         )\n"
            "         SELECT entity_type, entity_id FROM latest\n"
            "         WHERE rn = 1 AND operation != 'delete'\n"
            "         ORDER BY first_seen");
        st.bind(1, from).bind(2, to);
        std::vector<wire::ChangeKey> out;
        while (st.step()) out.push_back({st.text(0), st.text(1)});
        return out;
    } catch (const std::exception& e) {
        throw CatchUpError(std::string("Failed to read changed entities: ") + e.what());
    }
}

std::vector<wire::ChangeKey> read_changed_entities(db::Pool& pool, std::int64_t from, std::int64_t to) {
    try {
        auto conn = pool.acquire();
        return read_changed_entities(*conn, from, to);
    } catch (const CatchUpError&) {
        throw;
    } catch (const std::exception& e) {
        throw CatchUpError(std::string("Failed to read changed entities: ") + e.what());
    }
}

// The id of the last change at or before the position, so a gap in the rowids does no harm: with
// rows 5 and 8, position 7 gives the id of row 5. Nullopt means no row lies that low.
std::optional<std::string> change_at_position(db::Connection& conn, std::int64_t position) {
    try {
        auto st = conn.prepare("SELECT id FROM sync_changelog WHERE rowid <= ? ORDER BY rowid DESC LIMIT 1");
        st.bind(1, position);
        if (!st.step()) return std::nullopt;
        return st.text(0);
    } catch (const std::exception& e) {
        throw CatchUpError("Failed to read the change at position " + std::to_string(position) + ": " + e.what());
    }
}

std::optional<std::string> change_at_position(db::Pool& pool, std::int64_t position) {
    try {
        auto conn = pool.acquire();
        return change_at_position(*conn, position);
    } catch (const CatchUpError&) {
        throw;
    } catch (const std::exception& e) {
        throw CatchUpError("Failed to read the change at position " + std::to_string(position) + ": " + e.what());
    }
}

// Never throws: an empty peer, a missing setting, text that is not a number and a database failure
// all read as 0.
std::int64_t read_peer_sync_version(db::Pool& pool, const std::string& peer) {
    if (peer.empty()) return 0;
    try {
        auto conn = pool.acquire();
        auto value = read_setting(*conn, version_key(peer));
        if (!value) return 0;
        return parse_position(*value).value_or(0);
    } catch (const std::exception&) {
        return 0;
    }
}

std::string read_peer_change_cursor(db::Pool& pool, const std::string& peer) {
    if (peer.empty()) return {};
    try {
        auto conn = pool.acquire();
        return read_setting(*conn, change_key(peer)).value_or(std::string());
    } catch (const std::exception&) {
        return {};
    }
}

// Writes the position and the change id in one statement, so a reader never finds a new position
// beside an old id. It stores what it is given, lower values included, which is how a cursor is
// reset.
void store_peer_sync_cursor(db::Pool& pool, const std::string& peer, std::int64_t version,
                            const std::string& change_id) {
    if (peer.empty()) return;
    try {
        const std::string now = core::rfc3339_now();
        auto conn = pool.acquire();
        auto st = conn->prepare(
            "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?), (?, ?, ?) ON CONFLICT(key) DO UPDATE SET "
            "value = excluded.value, updated_at = excluded.updated_at");
        st.bind(1, version_key(peer)).bind(2, std::to_string(version)).bind(3, now);
        st.bind(4, change_key(peer)).bind(5, change_id).bind(6, now);
        st.run();
    } catch (const std::exception&) {
        // A cursor left behind only makes the next catch-up go over more.
    }
}

// Moves the single old position to this leader, then builds the first request to send it. If the
// move fails, the old key is still there for the next call, and the request is built from whatever
// is stored for the leader.
wire::SyncRequestPayload carry_over_sync_cursor(db::Pool& pool, const std::string& leader,
                                                std::int64_t leader_position) {
    try {
        auto conn = pool.acquire();
        db::Transaction tx(*conn);
        // A position already stored for this leader wins over the old one. The old key is deleted
        // either way, in the same transaction, so a different leader met later cannot inherit a
        // position that was never its own.
        if (auto old = read_setting(*conn, kOldCursorKey)) {
            auto put = conn->prepare(
                "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO NOTHING");
            put.bind(1, version_key(leader)).bind(2, *old).bind(3, core::rfc3339_now());
            put.run();
            auto drop = conn->prepare("DELETE FROM settings WHERE key = ?");
            drop.bind(1, kOldCursorKey);
            drop.run();
            tx.commit();
        }
    } catch (const std::exception& e) {
        core::log_warn("[LocalSync] could not carry the earlier catch-up cursor over: {}", e.what());
        std::fflush(stderr);
    }

    wire::SyncRequestPayload request;
    const std::int64_t cursor = read_peer_sync_version(pool, leader);
    // A cursor past the end of the leader's log, say 120 against 40, cannot refer to the log the
    // leader has now. The stored position is cleared and the request goes out with its default
    // fields.
    if (cursor > leader_position) {
        store_peer_sync_cursor(pool, leader, 0, "");
        return request;
    }
    request.since_version = cursor;
    request.since_change_id = read_peer_change_cursor(pool, leader);
    return request;
}

// Takes from a page just what the choice of the next request depends on. The values are matched by
// position, so their order must follow the struct's declaration.
PageCursorFields page_cursor_fields(const wire::SyncResponsePayload& page) {
    return PageCursorFields{page.current_change_id, page.sender_device_id, page.since_version,
                            page.current_version,   page.has_more,         page.retry_pass};
}

// The request that can be made from the page alone, before it is applied. A page that ends before
// it starts is answered with a default request. A page covering 100 to 200 with more to come gives
// a request from 200. A retry page or the last page gives nullopt, since what follows depends on
// how applying went.
std::optional<wire::SyncRequestPayload> request_ahead_of_apply(const PageCursorFields& page) {
    wire::SyncRequestPayload request;
    if (page.current_version < page.since_version) return request;
    if (page.retry_pass || !page.has_more) return std::nullopt;
    request.since_version = page.current_version;
    if (page.current_version != 0) request.since_change_id = page.current_change_id;
    return request;
}

// Call once the page has been applied: the stored position then shows how far applying came, and a
// gap between it and the end of the page starts a retry pass.
std::optional<wire::SyncRequestPayload> read_peer_sync_cursor(db::Pool& pool, const PageCursorFields& page) {
    // The requests that the page alone decides are the ones that may be
    // asked for before it applies; keeping one rule for both means an early
    // request is always the one the applied page would have sent.
    if (page.current_version < page.since_version || (page.has_more && !page.retry_pass))
        return request_ahead_of_apply(page);
    const std::int64_t stored = read_peer_sync_version(pool, page.sender_device_id);
    // Keeps the change id in step with the position: none at 0, the page's own id at the page's
    // end, and otherwise the id stored with the cursor.
    auto from = [&](std::int64_t since, bool retry) {
        wire::SyncRequestPayload request;
        request.since_version = since;
        request.retry_pass = retry;
        if (since == 0)
            request.since_change_id.clear();
        else if (since == page.current_version)
            request.since_change_id = page.current_change_id;
        else
            request.since_change_id = read_peer_change_cursor(pool, page.sender_device_id);
        return request;
    };
    // A retry goes on only while it gets somewhere: the cursor must have reached this page's end
    // and more must remain. A retry that stops short ends here, so a change that keeps failing
    // cannot make the two computers ask forever.
    if (page.retry_pass) {
        if (stored == page.current_version && page.has_more) return from(stored, true);
        return std::nullopt;
    }
    // The last page of a normal pass left the cursor behind. With the page ending at 200 and 150
    // stored, one retry pass is asked for from 150; with 200 stored, the catch-up is complete.
    if (stored < page.current_version) return from(stored, true);
    return std::nullopt;
}

}  // namespace talvenora::lan::data
