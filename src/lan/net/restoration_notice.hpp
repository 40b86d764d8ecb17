// The hosting computer's word to a computer it has just restored: connect
// again now, rather than at the end of the back-off a revoked computer waits
// out (up to five minutes, then not at all until someone starts sync).
//
// One UDP datagram to the discovery targets (the broadcast, or the test
// list), of one line:
//   TALVENORA-RESTORED|1|<org hash>|<device id>|<time>|<proofs>
// where time is the host's Unix seconds and proofs the first 16 bytes
// (base64) of HMAC-SHA256 over
//   label "|" org hash "|" device id "|" time
// under each organization channel key the host holds (current, previous),
// joined by ",". The restored computer takes a notice that names it and its
// practice, whose time is within five minutes of its clock, that one of its
// own channel keys proves, and that is newer than every notice it took
// before; any other is ignored. The newest time taken is kept in the
// practice's database, so a notice captured on the network and sent again,
// before or after a restart, changes nothing. The notices one run of the
// host's program sends carry increasing times, so none is mistaken for a
// repeat of another. A notice only moves the next try forward: the
// handshake still decides admission.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/cipher.hpp"
#include "lan/net/state.hpp"

namespace talvenora::db {
class Pool;
}

namespace talvenora::lan {

inline constexpr std::string_view kRestorationNoticeTag = "TALVENORA-RESTORED|";

std::string format_restoration_notice(const std::string& org_hash, const std::string& device_id, std::int64_t time,
                                      const std::vector<crypto::Key32>& keys);

// The time of `text` when it is a notice for `device_id` of `org_hash`,
// fresh at `now` and proven by one of `keys`; none otherwise.
std::optional<std::int64_t> proven_restoration_notice(std::string_view text, const std::string& device_id,
                                                      const std::string& org_hash, std::int64_t now,
                                                      const std::vector<crypto::Key32>& keys);

// Sends the notice for `device_id` under the channel keys held for
// `org_hash`, with a time later than that of any notice this process sent
// before (the clock's second, or one past the last notice's). False (said
// on standard error) when no key is held or the datagram could not leave.
bool send_restoration_notice(const std::string& org_hash, const std::string& device_id);

// The listener's handling of a datagram that starts with the tag: when it is
// proven for this computer, raises the state's `restoration_heard` to its
// time, where the coordination loop takes it when it is newer than every
// notice taken before. Reads the keys with no lock held.
void take_restoration_notice(const SharedCoordinatorState& state, std::string_view text);

// The time of the newest notice this computer took, kept in the practice's
// database: 0 before the first, none when it cannot be read.
std::optional<std::int64_t> read_taken_restoration_notice(db::Pool& pool);
// Keeps `time` as the newest notice taken; false when it could not be written.
bool store_taken_restoration_notice(db::Pool& pool, std::int64_t time);

}  // namespace talvenora::lan
