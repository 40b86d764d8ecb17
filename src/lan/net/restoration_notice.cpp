/*
 * Makes, sends, checks and remembers the notice that tells a restored computer to connect again.
 * On the host, send_restoration_notice gathers the held channel keys, formats one packet and sends
 * it to each discovery target. On the receiving side, take_restoration_notice checks a packet
 * against that computer's own keys and raises `restoration_heard` in the shared state. Both sides
 * compute proofs with the same function, so its input must stay identical on both. Reading and
 * storing the newest notice taken are separate steps, left to the caller.
 */
#include "lan/net/restoration_notice.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "crypto/device_identity.hpp"
#include "db/pool.hpp"
#include "lan/net/channel_key.hpp"
#include "lan/net/discovery.hpp"
#include "lan/net/log.hpp"

namespace talvenora::lan {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Part of the text under the MAC, so a proof made with the same key for another purpose does not
// match. Computers with different labels cannot prove notices to each other.
constexpr std::string_view kRestorationLabel = "talvenora/sync-restored/v1";
// The settings row (this computer's own, never synchronized) of the newest
// notice taken.
constexpr const char* kTakenNoticeSetting = "lan_sync_restoration_notice";

std::string proof(const crypto::Key32& key, const std::string& org_hash, const std::string& device_id,
                  std::int64_t time) {
    std::string message(kRestorationLabel);
    for (const std::string& part : {org_hash, device_id, std::to_string(time)}) {
        message += '|';
        message += part;
    }
    // The text under the MAC looks like "talvenora/sync-restored/v1|<org hash>|<device
    // id>|1700000000". Only the first 16 of its 32 bytes are sent, and the checker shortens its
    // own the same way.
    const auto mac = crypto::hmac_sha256(crypto::as_view(key.bytes), message);
    return core::base64_encode(mac.data(), 16);
}

// Empty fields are kept: "a||b" gives three, and an empty text gives one empty field. The views
// point into `text`, which must outlive them.
std::vector<std::string_view> fields(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(sep, start);
        out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

// The current key comes first, then the previous one; a key that is not found is left out, so the
// result may be empty.
std::vector<crypto::Key32> held_keys(const std::string& org_hash) {
    std::vector<crypto::Key32> keys;
    for (const std::string& account : {org_hash, previous_key_account(org_hash)}) {
        LoadedKey k = load_org_channel_key(account);
        if (k.found()) keys.push_back(k.key);
    }
    return keys;
}

std::optional<std::int64_t> whole_number(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // std::from_chars stops quietly at the first character it cannot use, so "12x" is caught only
    // by the test on `end`. A number too large for 64 bits is caught by `ec`.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A time later than that of every notice this process sent before: two
// restorations within one second must not look like one notice sent twice.
std::int64_t next_notice_time() {
    static std::atomic<std::int64_t> last{0};
    const std::int64_t now = crypto::unix_now_seconds();
    std::int64_t before = last.load();
    // When another thread got in first, the failed exchange reloads `before` and the maximum is
    // worked out anew. With 1000 stored and the clock at 1000 the notice gets 1001, and the next
    // one in that second 1002.
    while (!last.compare_exchange_weak(before, std::max(now, before + 1))) {
    }
    // A successful exchange leaves `before` untouched, so this is the very value just stored.
    return std::max(now, before + 1);
}

}  // namespace

std::string format_restoration_notice(const std::string& org_hash, const std::string& device_id, std::int64_t time,
                                      const std::vector<crypto::Key32>& keys) {
    std::string proofs;
    for (const auto& key : keys) {
        if (!proofs.empty()) proofs += ',';
        proofs += proof(key, org_hash, device_id, time);
    }
    return std::string(kRestorationNoticeTag) + "1|" + org_hash + "|" + device_id + "|" + std::to_string(time) + "|" +
           proofs;
}

std::optional<std::int64_t> proven_restoration_notice(std::string_view text, const std::string& device_id,
                                                      const std::string& org_hash, std::int64_t now,
                                                      const std::vector<crypto::Key32>& keys) {
    const auto f = fields(text, '|');
    // Six fields are the tag, "1", the organization hash, the device id, the time and the proofs;
    // a further "|" anywhere makes the count wrong and the notice is ignored.
    if (f.size() != 6 || f[0] != "TALVENORA-RESTORED" || f[1] != "1" || f[2] != org_hash || f[3] != device_id)
        return std::nullopt;
    const std::optional<std::int64_t> time = whole_number(f[4]);
    if (!time || std::llabs(now - *time) > kAnnouncementFreshness) return std::nullopt;
    // Every own key is tried against every proof given, so one key in common is enough. A host
    // holding a new and an old key can still reach a computer that has only the old one.
    for (const auto& key : keys) {
        const std::string expected = proof(key, org_hash, device_id, *time);
        for (std::string_view given : fields(f[5], ','))
            if (given.size() == expected.size() && crypto::constant_time_equal(given, expected)) return time;
    }
    return std::nullopt;
}

bool send_restoration_notice(const std::string& org_hash, const std::string& device_id) {
    const std::vector<crypto::Key32> keys = held_keys(org_hash);
    if (keys.empty()) {
        log_err("[LocalSync] could not tell " + device_id + " it was restored: no practice key is held here");
        return false;
    }
    const std::string packet = format_restoration_notice(org_hash, device_id, next_notice_time(), keys);
    const DiscoverySettings settings = discovery_settings_from_environment();
    // Never run: the socket needs a context to exist, but every call on it below is synchronous.
    asio::io_context io;
    udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    // Without this option the system refuses to send to a broadcast address.
    if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
    if (ec) {
        log_err("[LocalSync] could not tell " + device_id + " it was restored: " + ec.message());
        return false;
    }
    bool sent = false;
    for (const auto& [host, port] : settings.targets) {
        const auto address = asio::ip::make_address_v4(host, ec);
        // A target that is not a literal IPv4 address is skipped. `ec` is set afresh by each call,
        // so one bad target does not stop the others.
        if (ec) continue;
        socket.send_to(asio::buffer(packet), udp::endpoint(address, port), 0, ec);
        // One target reached by the send is enough for true. UDP reports no delivery, so this says
        // only that the packet left.
        if (!ec) sent = true;
    }
    if (!sent) log_err("[LocalSync] could not tell " + device_id + " it was restored: the notice did not leave");
    return sent;
}

void take_restoration_notice(const SharedCoordinatorState& state, std::string_view text) {
    std::string device_id;
    std::optional<std::string> org_hash;
    {
        // The lock ends with this block, before the keys are read; only the copies are used until
        // the write lock below.
        auto st = state->read();
        device_id = st->device_id;
        org_hash = st->org_hash;
    }
    if (!org_hash) return;
    const std::optional<std::int64_t> time =
        proven_restoration_notice(text, device_id, *org_hash, crypto::unix_now_seconds(), held_keys(*org_hash));
    if (!time) return;
    // The maximum keeps a late, older notice from lowering a newer time already heard.
    auto st = state->write();
    // The practice may have changed while the keys were read.
    if (st->org_hash == org_hash) st->restoration_heard = std::max(st->restoration_heard, *time);
}

std::optional<std::int64_t> read_taken_restoration_notice(db::Pool& pool) {
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare("SELECT value FROM settings WHERE key = ?");
        st.bind(1, std::string(kTakenNoticeSetting));
        // No row or a null value is an ordinary start and gives 0, which the caller can tell from
        // a failed read, answered with none.
        if (!st.step() || st.is_null(0)) return 0;
        // A row this code did not write counts as none: only proven notices
        // are kept, so the next one is taken.
        return whole_number(st.text(0)).value_or(0);
    } catch (const std::exception& e) {
        log_err(std::string("[LocalSync] could not read the last restoration notice taken: ") + e.what());
        return std::nullopt;
    }
}

bool store_taken_restoration_notice(db::Pool& pool, std::int64_t time) {
    try {
        auto conn = pool.acquire();
        // One row is kept and overwritten, which relies on `key` being unique in `settings`. The
        // new time is not compared with the stored one, so the caller must pass the newer.
        auto st = conn->prepare(
            "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) DO UPDATE SET value = "
            "excluded.value, updated_at = excluded.updated_at");
        st.bind(1, std::string(kTakenNoticeSetting)).bind(2, std::to_string(time)).bind(3, core::rfc3339_now());
        st.run();
        return true;
    } catch (const std::exception& e) {
        log_err(std::string("[LocalSync] could not keep the restoration notice taken: ") + e.what());
        return false;
    }
}

}  // namespace talvenora::lan
