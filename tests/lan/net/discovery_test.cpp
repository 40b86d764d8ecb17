// Discovery packets, the peer list and the election, on a CoordinatorState
// driven directly, with keys in the in-memory credential store.
#include "lan/net/discovery.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "crypto/device_identity.hpp"
#include "lan/net/channel_key.hpp"
#include "platform/keyring.hpp"
#include "runtime/channels.hpp"
#include "support/stderr_capture.hpp"

namespace talvenora::lan {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Elections break ties by comparing device ids as text, so the other ids in these tests are picked
// around this one: "0000", "aaaa" and the shorter "bbbb000" sort before it, "cccc" and "dddd"
// after it.
const std::string kSelf = "bbbb0000000000000000000000000000";
// Three clocks meet in these tests. This wall-clock text is what last_seen is measured from,
// announced_at counts Unix seconds and is covered by the proofs, and the Steady time points passed
// to the election measure its waiting times. Moving one does not move the others.
const std::string kDiscoveryNow = "2026-03-01T10:00:00+00:00";

// A fresh organization hash per use: the key cache lives for the process.
std::string fresh_org() {
    // The counter makes each call hash a different text ("discovery-org-1", then
    // "discovery-org-2"), so a key stored or cached by one case is not found by the next, even
    // when one test asks for several organizations.
    static std::atomic<int> n{0};
    return core::short_hash("discovery-org-" + std::to_string(++n));
}

// Called for its effect as much as for its result: after it this computer holds the channel key of
// org_hash, and the election then demands proofs under that key. Some tests drop the returned key
// for that reason. Cases that need a computer without a key must not call it for their hash.
crypto::Key32 key_for(const std::string& org_hash) {
    return require_org_channel_key(org_hash);
}

// The default of 10 s puts the start behind the six-second quiet start, so an election decides at
// once. Tests about the quiet start pass 0s or 1s. Authority, peers and hosting keep their
// defaults until the test sets them.
CoordinatorState running_state(const std::string& org_hash, std::chrono::seconds since_start = 10s) {
    CoordinatorState st;
    st.device_id = kSelf;
    st.org_hash = org_hash;
    st.status = SyncStatus::of(SyncStatus::Kind::Discovering);
    st.started_at = Steady::now() - since_start;
    return st;
}

// Builds an announcement that proves nothing: the time and the timed proofs stay unset, and
// `proof` fills only the untimed authority proof. The helpers further down start from this and add
// what they need. Its port, 41235, matters because the timed proofs cover it.
DiscoveredPeer peer(const std::string& id, const std::string& org_hash, std::uint32_t authority = 0,
                    std::string proof = "") {
    DiscoveredPeer p;
    p.device_id = id;
    p.ip_address = "192.168.1.20";
    p.ws_port = 41235;
    p.org_hash = org_hash;
    p.last_seen = kDiscoveryNow;
    p.authority = authority;
    p.authority_proof = std::move(proof);
    return p;
}

// The separator may not appear inside a field, so the writer turns "Front|desk" into "Front_desk".
// Left alone it would split the name in two and push "desk" into the place of the authority.
// Without a time the packet ends at its eighth field, the comma-separated authority proofs.
TEST(DiscoveryPacket, ParsesWhatTheSenderWritesAndRefusesWhatIsNotOurs) {
    std::string text = format_discovery_packet("dev-1", 41236, "0011223344556677", std::string("Front|desk"), 3,
                                               {"AAAAAAAAAAAAAAAAAAAAAA==", "BBBBBBBBBBBBBBBBBBBBBB=="});
    EXPECT_EQ(text,
              "TALVENORA|1.0|dev-1|41236|0011223344556677|Front_desk|3|AAAAAAAAAAAAAAAAAAAAAA==,"
              "BBBBBBBBBBBBBBBBBBBBBB==");
    auto p = parse_discovery_packet(text, "10.0.0.7", kDiscoveryNow);
    ASSERT_TRUE(p);
    // The whole JSON text is compared, so a changed key order, a null that becomes an absent key
    // or an added key fails here. An unknown user is written as null, not left out.
    EXPECT_EQ(core::dump_compact(peer_json(*p)),
              R"({"device_id":"dev-1","ip_address":"10.0.0.7","ws_port":41236,"org_hash":"0011223344556677",)"
              R"("last_seen":"2026-03-01T10:00:00+00:00","is_leader":false,"device_name":"Front_desk",)"
              R"("user_id":null,"user_display_name":null,"authority":3,)"
              R"("authority_proof":"AAAAAAAAAAAAAAAAAAAAAA==,BBBBBBBBBBBBBBBBBBBBBB==","is_away":false})");

    // The timed fields follow; an earlier version's reader stops at the eighth.
    std::string timed = format_discovery_packet("dev-1", 41236, "0011223344556677", std::nullopt, 3, {"AA=="},
                                                1800000000, {"KK==", "LL=="}, {"I|1"});
    // Once a time is given, all thirteen fields are written, empty ones included: the closing "||"
    // is the empty hosting list followed by the empty followed host. An absent device name is sent
    // as "Unknown", and the reader turns that word back into no name.
    EXPECT_EQ(timed, "TALVENORA|1.0|dev-1|41236|0011223344556677|Unknown|3|AA==|1800000000|KK==,LL==|I_1||");
    auto t = parse_discovery_packet(timed, "10.0.0.7", kDiscoveryNow);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->authority_proof, "AA==");
    EXPECT_EQ(t->announced_at, 1800000000);
    EXPECT_EQ(t->key_proofs, "KK==,LL==");
    EXPECT_EQ(t->invitation_proofs, "I_1");
    // Having the twelfth field and having something in it are two different statements. Here the
    // field is present and empty, so the sender can speak about hosting and says it does not host.
    // The eleven-field packet below leaves the question open, and the election treats such a peer
    // differently.
    EXPECT_TRUE(t->hosting_proofs.empty());
    EXPECT_TRUE(t->speaks_hosting);
    EXPECT_FALSE(p->speaks_hosting);
    EXPECT_FALSE(parse_discovery_packet("TALVENORA|1.0|d|41235|h|D|1|x|1800000000|k|i", "10.0.0.7", kDiscoveryNow)
                     ->speaks_hosting);
    EXPECT_FALSE(p->announced_at);
    // A running host adds its hosting proofs as a twelfth field, which the
    // eleven-field readers pass over; the thirteenth names the host a
    // follower follows.
    std::string hosting = format_discovery_packet("dev-1", 41236, "0011223344556677", std::nullopt, 3, {"AA=="},
                                                  1800000000, {"KK=="}, {}, {"HH==", "GG=="});
    EXPECT_EQ(hosting, "TALVENORA|1.0|dev-1|41236|0011223344556677|Unknown|3|AA==|1800000000|KK==||HH==,GG==|");
    auto h = parse_discovery_packet(hosting, "10.0.0.7", kDiscoveryNow);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->key_proofs, "KK==");
    EXPECT_EQ(h->hosting_proofs, "HH==,GG==");
    EXPECT_EQ(h->followed_host, "");
    auto f = parse_discovery_packet(format_discovery_packet("dev-1", 41236, "0011223344556677", std::nullopt, 3, {},
                                                            1800000000, {"KK=="}, {}, {}, "host|1"),
                                    "10.0.0.7", kDiscoveryNow);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->followed_host, "host_1");
    // A time that is negative, not a number or too large for 64 bits (twenty nines) costs the
    // packet its time but not its acceptance: the result is dereferenced here without a check, so
    // a refusal would not go unnoticed.
    for (const char* bad_time : {"-5", "soon", "99999999999999999999"})
        EXPECT_FALSE(parse_discovery_packet("TALVENORA|1.0|d|41235|h|D|1|x|" + std::string(bad_time) + "|k|i",
                                            "10.0.0.7", kDiscoveryNow)
                         ->announced_at)
            << bad_time;

    // For accepted packets the name, authority and proof are compared as well. For refused ones
    // those three members are placeholders that the loop does not read.
    struct Case {
        std::string text;
        bool accepted;
        std::optional<std::string> name;
        std::uint32_t authority;
        std::string proof;
    };
    // The first five fields decide acceptance: exact magic word and version, and a port that fits
    // 16 bits, with a leading "+" allowed but no space. The later fields are lenient. Authority
    // and proof are trimmed (" 7 " gives 7), and an authority that is no 32-bit number, such as
    // 4294967296, one above the largest, counts as 0.
    const Case cases[] = {
        {"TALVENORA|1.0|d|41235|h", true, std::nullopt, 0, ""},
        {"TALVENORA|1.0|d|41235|h|Unknown|9| p ", true, std::nullopt, 9, "p"},
        {"TALVENORA|1.0|d|+41235|h|Desk| 7 |", true, "Desk", 7, ""},
        {"TALVENORA|1.0|d|41235|h|Desk|abc|", true, "Desk", 0, ""},
        {"TALVENORA|1.0|d|41235|h|Desk|-1|", true, "Desk", 0, ""},
        {"TALVENORA|1.0|d|41235|h|Desk|4294967296|", true, "Desk", 0, ""},
        {"TALVENORA|1.0|d|41235|h|Desk|1|x|extra|more", true, "Desk", 1, "x"},
        {"TALVENORA|1.1|d|41235|h", false, {}, 0, ""},
        {"TALVENORA|1.0|d|65536|h", false, {}, 0, ""},
        {"TALVENORA|1.0|d| 41235|h", false, {}, 0, ""},
        {"TALVENORA|1.0|d|-1|h", false, {}, 0, ""},
        {"TALVENORA|1.0|d|+|h", false, {}, 0, ""},
        {"TALVENORA|1.0|d|41235", false, {}, 0, ""},
        {"talvenora|1.0|d|41235|h", false, {}, 0, ""},
    };
    for (const auto& c : cases) {
        auto got = parse_discovery_packet(c.text, "10.0.0.7", kDiscoveryNow);
        // An assertion rather than an expectation, because the lines below dereference the result
        // for accepted packets.
        ASSERT_EQ(got.has_value(), c.accepted) << c.text;
        if (!got) continue;
        EXPECT_EQ(got->device_name, c.name) << c.text;
        EXPECT_EQ(got->authority, c.authority) << c.text;
        EXPECT_EQ(got->authority_proof, c.proof) << c.text;
    }
}

TEST(DiscoveryPacket, InvalidUtf8BecomesReplacementCharacters) {
    // Well-formed text passes through byte for byte. The lengths are given explicitly so that the
    // inputs are exactly these bytes, and literals are split where a following letter such as "b"
    // would otherwise be read as part of the hex escape.
    EXPECT_EQ(utf8_lossy(std::string("ok\xC3\xA9", 4)), "ok\xC3\xA9");
    EXPECT_EQ(utf8_lossy(std::string("a\xFF"
                                     "b",
                                     3)),
              "a\xEF\xBF\xBD"
              "b");
    // A sequence that starts well but is cut off (E2 82 without its third byte) becomes one
    // replacement character for both bytes.
    EXPECT_EQ(utf8_lossy(std::string("a\xE2\x82", 3)), "a\xEF\xBF\xBD");
    // ED may not be followed by A0, since that would encode a surrogate, so nothing here is the
    // start of a valid sequence. Each of the three bytes is replaced on its own, giving three
    // characters, not one.
    EXPECT_EQ(utf8_lossy(std::string("\xED\xA0\x80", 3)), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // The conversion comes before the parsing, so one bad byte in a name costs that byte and not
    // the packet. The separators are ASCII and stay where they were.
    auto p = parse_discovery_packet(utf8_lossy(std::string("TALVENORA|1.0|d|41235|h|Dr\xFF|1|", 29)), "1.2.3.4",
                                    kDiscoveryNow);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->device_name, "Dr\xEF\xBF\xBD");
}

// A peer whose announcement, sent `age` seconds ago, carries the given
// timed key and invitation proofs (made by `key_proof` / `invitation_proof`
// over its id, authority and time).
DiscoveredPeer announced(const std::string& id, const std::string& org_hash, std::uint32_t authority,
                         const crypto::Key32* key, const crypto::Key32* invite_key = nullptr, std::int64_t age = 0) {
    DiscoveredPeer p = peer(id, org_hash, authority);
    // Age is counted back from the wall clock, and a negative age gives an announcement from the
    // future: -301 means 301 s ahead. The proofs below are made over this very value, so changing
    // the time afterwards makes them fail.
    p.announced_at = crypto::unix_now_seconds() - age;
    // The proof covers id, organization, authority, time and port as they stand now. A test that
    // alters one of these later gets a packet that no longer verifies, unless it makes the proof
    // again.
    if (key) p.key_proofs = discovery_key_proof(*key, id, org_hash, authority, *p.announced_at, p.ws_port);
    if (invite_key)
        p.invitation_proofs =
            discovery_invitation_proof(*invite_key, id, org_hash, authority, *p.announced_at, p.ws_port);
    // speaks_hosting is left unset, so the election takes this for a computer that cannot say
    // whether it hosts. Use `current` for one that can and does not.
    return p;
}

TEST(DiscoveryPeers, OwnAndForeignPacketsAreDroppedAndARefreshKeepsTheVerdict) {
    const std::string org = fresh_org();
    CoordinatorState st = running_state(org);
    // A computer hears its own broadcasts, so a packet with its own id must be dropped, or it
    // would list itself as a peer. The second packet has a foreign organization hash. Both calls
    // return false and leave list and status as they were.
    EXPECT_FALSE(accept_discovered_peer(st, peer(kSelf, org), Steady::now()));
    EXPECT_FALSE(accept_discovered_peer(st, peer("aaaa", "ffffffffffffffff"), Steady::now()));
    EXPECT_TRUE(st.peers.empty());
    EXPECT_TRUE(st.status.is(SyncStatus::Kind::Discovering));

    // Without the practice's key or an invitation, a device of the directory may lead.
    st.directory_device_ids = {"aaaa"};
    // The result is true because the peer is new to the list. No separate election call is needed:
    // accepting the packet also runs the election, which is why the leader and the Connected
    // status are checked straight away.
    EXPECT_TRUE(accept_discovered_peer(st, peer("aaaa", org), Steady::now()));
    ASSERT_EQ(st.peers.size(), 1u);
    // "aaaa" sorts before this computer at equal authority.
    EXPECT_TRUE(st.peers[0].is_leader);
    EXPECT_EQ(st.leader_device_id, "aaaa");
    EXPECT_TRUE(st.status.is(SyncStatus::Kind::Connected));
    // The user id does not come from a packet. It is set here by hand to show below that a refresh
    // updates address and last_seen in place instead of replacing the whole entry, which would
    // lose it.
    st.peers[0].user_id = "u-1";

    DiscoveredPeer again = peer("aaaa", org);
    again.ip_address = "192.168.1.99";
    again.org_hash = org;
    again.last_seen = "2026-03-01T10:00:05+00:00";
    EXPECT_FALSE(accept_discovered_peer(st, again, Steady::now()));
    ASSERT_EQ(st.peers.size(), 1u);
    EXPECT_EQ(st.peers[0].ip_address, "192.168.1.99");
    EXPECT_EQ(st.peers[0].last_seen, "2026-03-01T10:00:05+00:00");
    EXPECT_EQ(st.peers[0].user_id, "u-1");
}

// Two questions are tested together: who is a candidate, and who ranks first. Ranking is by higher
// authority, then smaller id. Candidacy depends on what this computer holds: with the key a fresh
// key proof is needed, while joining a fresh invitation proof, and with neither an entry in the
// directory.
TEST(Election, CandidatesAndOrder) {
    // The peers are built by a function because the organization hash and the keys exist only once
    // the loop reaches the case. `key` is null when the case holds none. An empty `leader` means
    // that nobody is chosen.
    struct Case {
        const char* what;
        std::uint32_t own_authority;
        bool hold_key;
        bool joining;  // with an invitation, whose proof key is `invite`
        std::vector<DiscoveredPeer> (*peers)(const std::string& org, const crypto::Key32* key,
                                             const crypto::Key32* invite);
        std::set<std::string> directory;
        std::set<std::string> revoked;
        std::string leader;
    };
    // Static, so that the lambdas can name it without a capture. With a capture they would no
    // longer convert to the plain function pointers the table holds.
    static const crypto::Key32 foreign = crypto::random_key_32();
    const Case cases[] = {
        {"equal authority: the smaller device id leads",
         0,
         true,
         false,
         [](const std::string& org, const crypto::Key32* key, const crypto::Key32*) {
             // Both peers are proven and at authority 0 like this computer, so the ids alone
             // decide: "aaaa" comes before "bbbb…", which comes before "cccc".
             return std::vector{announced("cccc", org, 0, key), announced("aaaa", org, 0, key)};
         },
         {},
         {},
         "aaaa"},
        {"a shorter id leads over a longer one it begins",
         0,
         true,
         false,
         [](const std::string& org, const crypto::Key32* key, const crypto::Key32*) {
             // The comparison is that of text, where a prefix sorts first: "bbbb000" comes before
             // this computer's id, and this computer's id comes before the same id with one more
             // zero.
             return std::vector{announced("bbbb00000000000000000000000000000", org, 0, key),
                                announced("bbbb000", org, 0, key)};
         },
         {},
         {},
         "bbbb000"},
        {"key held: a proven authority leads",
         2,
         true,
         false,
         [](const std::string& org, const crypto::Key32* key, const crypto::Key32*) {
             return std::vector{announced("dddd", org, 1000, key)};
         },
         {},
         {},
         "dddd"},
        {"key held: an announcement 300 s old still counts",
         2,
         true,
         false,
         [](const std::string& org, const crypto::Key32* key, const crypto::Key32*) {
             return std::vector{announced("dddd", org, 1000, key, nullptr, 300)};
         },
         {},
         {},
         "dddd"},
        {"key held: one 301 s old (a replay) does not",
         2,
         true,
         false,
         [](const std::string& org, const crypto::Key32* key, const crypto::Key32*) {
             // One second past the limit is enough: the window is 300 s inclusive. The peer's
             // authority of 1000 against 2 would win if it were still a candidate, so its leaving
             // the race is what makes this computer lead.
             return std::vector{announced("dddd", org, 1000, key, nullptr, 301)};
         },
         {},
         {},
         kSelf},
        {"key held: one 301 s ahead does not",
         2,
         true,
         false,
         [](const std::string& org, const crypto::Key32* key, const crypto::Key32*) {
             // The window reaches equally far in both directions. Without the forward limit an
             // announcement dated ahead would stay valid for longer than 300 s after it was sent.
             return std::vector{announced("dddd", org, 1000, key, nullptr, -301)};
         },
         {},
         {},
         kSelf},
        {"key held: a proof made under another practice's key is no candidate",
         2,
         true,
         false,
         [](const std::string& org, const crypto::Key32*, const crypto::Key32*) {
             return std::vector{announced("dddd", org, 1000, &foreign)};
         },
         {},
         {},
         kSelf},
        {"key held: a proof over another authority does not verify",
         2,
         true,
         false,
         [](const std::string& org, const crypto::Key32* key, const crypto::Key32*) {
             // The proof is made for 999 and the claim then raised to 1000. Even 999 would beat
             // this computer's 2, so the result shows that the peer is dropped altogether and not
             // ranked by the authority it did prove.
             auto p = announced("dddd", org, 999, key);
             p.authority = 1000;
             return std::vector{p};
         },
         {},
         {},
         kSelf},
        {"key held: a proof over another time does not verify",
         2,
         true,
         false,
         [](const std::string& org, const crypto::Key32* key, const crypto::Key32*) {
             auto p = announced("dddd", org, 1000, key);
             *p.announced_at += 1;
             return std::vector{p};
         },
         {},
         {},
         kSelf},
        {"key held: only the second proof verifies, pieces not of 16 bytes are skipped",
         2,
         true,
         false,
         [](const std::string& org, const crypto::Key32* key, const crypto::Key32*) {
             auto p = announced("dddd", org, 1000, key);
             // The list is read piece by piece: "AAAA" decodes to three bytes and is skipped, the
             // piece between the two commas is empty, the foreign proof has the right length but
             // fails, and the last one verifies after its leading space is trimmed. One failure
             // must not end the search.
             p.key_proofs = "AAAA,," + announced("dddd", org, 1000, &foreign).key_proofs + " , " + p.key_proofs;
             return std::vector{p};
         },
         {},
         {},
         "dddd"},
        {"key held: the untimed proof of earlier versions counts for nothing",
         0,
         true,
         false,
         [](const std::string& org, const crypto::Key32* key, const crypto::Key32*) {
             // The proof is made with the right key and the peer would win with authority 5
             // against 0. It has no time in it, however, so a recorded copy could be sent at a
             // later date, and holding the key therefore means asking for timed proofs.
             return std::vector{peer("aaaa", org, 5, discovery_authority_proof(*key, "aaaa", org, 5))};
         },
         {},
         {},
         kSelf},
        {"key held: a peer without proofs does not lead, even of the directory",
         0,
         true,
         false,
         [](const std::string& org, const crypto::Key32*, const crypto::Key32*) {
             // "aaaa" would win the tie at authority 0 and is in the directory. The directory
             // counts only while this computer has no key to check proofs with.
             return std::vector{peer("aaaa", org)};
         },
         {"aaaa"},
         {},
         kSelf},
        {"no key, no invitation: a stranger's authority and proofs count for nothing",
         0,
         false,
         false,
         [](const std::string& org, const crypto::Key32*, const crypto::Key32*) {
             // The strongest claim there is, the largest 32-bit authority together with the
             // smallest id, so either ranking rule would choose this peer if it were a candidate.
             auto p = announced("0000", org, 4294967295u, &foreign, &foreign);
             p.authority_proof = "AAAAAAAAAAAAAAAAAAAAAA==";
             return std::vector{p};
         },
         {},
         {},
         kSelf},
        {"no key, no invitation: a directory device leads at authority 0, as this one counts its own",
         5,
         false,
         false,
         [](const std::string& org, const crypto::Key32*, const crypto::Key32*) {
             // The claimed 1000 cannot be checked without a key, so it counts as 0, and this
             // computer must count its own 5 as 0 too. The smaller id then decides. If it kept its
             // 5 it would choose itself.
             return std::vector{announced("aaaa", org, 1000, &foreign)};
         },
         {"aaaa"},
         {},
         "aaaa"},
        {"joining: only the peer proving the invitation counts",
         0,
         false,
         true,
         [](const std::string& org, const crypto::Key32*, const crypto::Key32* invite) {
             // While joining, being in the directory is no help either: "0000" is listed there,
             // with the largest authority, and still loses to "dddd", the one peer whose
             // invitation proof verifies.
             return std::vector{announced("0000", org, 4294967295u, &foreign, &foreign),
                                announced("dddd", org, 3, nullptr, invite)};
         },
         {"0000"},
         {},
         "dddd"},
        {"joining: a stale invitation proof does not count, and a joiner never leads",
         0,
         false,
         true,
         [](const std::string& org, const crypto::Key32*, const crypto::Key32* invite) {
             return std::vector{announced("aaaa", org, 3, nullptr, invite, 301)};
         },
         {},
         {},
         ""},
        {"a revoked peer is never elected",
         0,
         true,
         false,
         [](const std::string& org, const crypto::Key32* key, const crypto::Key32*) {
             // Authority 1000 is out because "dddd" is revoked, although its proof is good. What
             // is left is a tie at 0 with "eeee", which this computer wins by id.
             return std::vector{announced("dddd", org, 1000, key), announced("eeee", org, 0, key)};
         },
         {},
         {"dddd"},
         kSelf},
    };
    for (const auto& c : cases) {
        // A hash of its own for each case. With a shared one, a key made for an earlier case would
        // turn the cases without a key into cases that hold one.
        const std::string org = fresh_org();
        std::optional<crypto::Key32> key;
        if (c.hold_key) key = key_for(org);
        const crypto::Key32 invite = crypto::random_key_32();
        CoordinatorState st = running_state(org);
        st.authority = c.own_authority;
        if (c.joining) {
            st.pending_invite_code = "ABCD-EFGH";
            st.pending_invite_key_code = "ABCD-EFGH";
            st.pending_invite_key = invite;
        }
        // Whether a key is held reaches the builder as a pointer, null when there is none. The
        // pointer refers to the local `key`, which is enough because the proofs are computed
        // during this call.
        st.peers = c.peers(org, key ? &*key : nullptr, &invite);
        st.directory_device_ids = c.directory;
        st.revoked_device_ids = c.revoked;
        elect_leader(st, Steady::now());
        // Nobody chosen must show in both places, no leader id and this computer not leading
        // either. The checks below assume that there is a leader, so the case ends here.
        if (c.leader.empty()) {
            EXPECT_FALSE(st.leader_device_id) << c.what;
            EXPECT_FALSE(st.is_leader) << c.what;
            continue;
        }
        EXPECT_EQ(st.leader_device_id, c.leader) << c.what;
        EXPECT_EQ(st.is_leader, c.leader == kSelf) << c.what;
        EXPECT_TRUE(st.status.is(c.leader == kSelf ? SyncStatus::Kind::Leader : SyncStatus::Kind::Connected)) << c.what;
        // The list must agree with the leader id: the mark sits on the chosen peer, and on none
        // when this computer leads. A mark left over from another choice would raise the count or
        // contradict the comparison.
        int marked = 0;
        for (const auto& p : st.peers) {
            marked += p.is_leader;
            EXPECT_EQ(p.is_leader, p.device_id == c.leader) << c.what;
        }
        EXPECT_LE(marked, 1) << c.what;
    }
}

TEST(Election, AnUnreadableKeyRemovesProvingPeersForThisRun) {
    const std::string org = fresh_org();
    const crypto::Key32 other = crypto::random_key_32();
    // The key's text stored without its outer layer: present but unreadable.
    platform::keyring_set(kOrgChannelKeyService, org, core::base64_encode(crypto::random_key_32().bytes.data(), 32));
    CoordinatorState st = running_state(org);
    st.peers = {announced("aaaa", org, 50, &other), peer("0000", org)};
    // This is what separates an unreadable key from no key. Without a key the directory device
    // "0000" would lead, having the smaller id. Here neither it nor the peer with a proof counts,
    // so this computer is the candidate that remains.
    st.directory_device_ids = {"0000"};
    elect_leader(st, Steady::now());
    EXPECT_EQ(st.leader_device_id, kSelf) << "no announcement can be checked";
}

// A stranger's announcements are logged once per source address and claimed
// id, however often they come.
TEST(DiscoveryPeers, UnprovenAnnouncementsAreLoggedOncePerSource) {
    const std::string org = fresh_org();
    // With the key held, the peers below, which carry no timed proofs, count as strangers. It is
    // called before the capture starts, so the captured text covers the announcements alone.
    key_for(org);
    CoordinatorState st = running_state(org);
    ::testing::internal::CaptureStderr();
    for (const char* id : {"0000", "0000", "0001"})
        accept_discovered_peer(st, peer(id, org, 4294967295u, "x"), Steady::now());
    DiscoveredPeer elsewhere = peer("0002", org);
    elsewhere.ip_address = "192.168.1.21";
    accept_discovered_peer(st, elsewhere, Steady::now());
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Four announcements give three lines: the second "0000" from the same address adds none,
    // while "0001" from that address and "0002" from another each add one. The whole output is
    // compared, so another message printed on this path would fail the test too.
    EXPECT_EQ(log,
              "[LocalSync] Ignoring announcements from 192.168.1.20 claiming to be 0000: they do not prove they belong "
              "to this practice\n"
              "[LocalSync] Ignoring announcements from 192.168.1.20 claiming to be 0001: they do not prove they belong "
              "to this practice\n"
              "[LocalSync] Ignoring announcements from 192.168.1.21 claiming to be 0002: they do not prove they belong "
              "to this practice\n");
    EXPECT_EQ(st.leader_device_id, kSelf);
}

TEST(Election, AlonePeerlessComputerWaitsSixSecondsBeforeLeading) {
    const std::string org = fresh_org();
    // Started just now and in the Error state, to show that an election held too early leaves both
    // the leader and the status alone instead of replacing the error text.
    CoordinatorState st = running_state(org, 0s);
    st.status = SyncStatus::failed("listener");
    elect_leader(st, Steady::now());
    EXPECT_FALSE(st.leader_device_id);
    EXPECT_TRUE(st.status.is(SyncStatus::Kind::Error));
    // A peer heard inside the six seconds is listed, but this computer,
    // which may not have heard a running host yet, does not choose itself
    // before they are over.
    accept_discovered_peer(st, peer("cccc", org), Steady::now());
    EXPECT_EQ(st.peers.size(), 1u);
    EXPECT_FALSE(st.leader_device_id);
    // Later moments are passed in as the election's time, so the test does not sleep. Exactly 6000
    // ms already counts as over. The listed peer has no proof and is not in the directory, so it
    // does not compete.
    elect_leader(st, *st.started_at + 6000ms);
    EXPECT_EQ(st.leader_device_id, kSelf);
    // Alone at 6 s, this computer leads and an Error is replaced.
    CoordinatorState later = running_state(org, 0s);
    later.status = SyncStatus::failed("listener");
    elect_leader(later, *later.started_at + 6000ms);
    EXPECT_EQ(later.leader_device_id, kSelf);
    EXPECT_TRUE(later.status.is(SyncStatus::Kind::Leader));
}

// The announcement of a computer of this version that does not host.
DiscoveredPeer current(const std::string& id, const std::string& org_hash, std::uint32_t authority,
                       const crypto::Key32& key) {
    // The difference from `announced` is one flag, and it changes the meaning: with speaks_hosting
    // set and no hosting proofs the peer says that it does not host, instead of saying nothing
    // about it.
    DiscoveredPeer p = announced(id, org_hash, authority, &key);
    p.speaks_hosting = true;
    return p;
}

// The announcement of a computer whose sync server runs.
DiscoveredPeer hosting(const std::string& id, const std::string& org_hash, std::uint32_t authority,
                       const crypto::Key32& key, const crypto::Key32* hosting_key = nullptr) {
    // The key proof is made with `key` whatever `hosting_key` is. A test can so build a peer that
    // belongs to the organization but whose claim to host does not verify.
    DiscoveredPeer p = current(id, org_hash, authority, key);
    p.hosting_proofs =
        discovery_hosting_proof(hosting_key ? *hosting_key : key, id, org_hash, authority, *p.announced_at, p.ws_port);
    return p;
}

// `p` with its key and hosting proofs made again over its fields as they are.
DiscoveredPeer hosting_at(DiscoveredPeer p, const crypto::Key32& key) {
    // To be called after the time or the port of a copied announcement is changed, because the old
    // proofs cover the old values. The key proof also covers the followed host, the hosting proof
    // does not.
    p.key_proofs =
        discovery_key_proof(key, p.device_id, p.org_hash, p.authority, *p.announced_at, p.ws_port, p.followed_host);
    p.hosting_proofs = discovery_hosting_proof(key, p.device_id, p.org_hash, p.authority, *p.announced_at, p.ws_port);
    return p;
}

// Who leads when a computer already hosts: a running host keeps sync while it
// is heard, whatever the order says; of two hosts the lower steps back.
TEST(Election, ARunningHostKeepsSyncUntilItIsNoLongerHeard) {
    // The peers are again built by a function, but the key is passed as a reference because this
    // computer holds it in each of these cases. since_start tells whether the quiet start is over,
    // and self_hosting whether its own server runs.
    struct Case {
        const char* what;
        std::uint32_t own_authority;
        bool self_hosting;
        std::chrono::seconds since_start;
        std::vector<DiscoveredPeer> (*peers)(const std::string& org, const crypto::Key32& key);
        std::optional<std::string> leader;  // none: the election decides nothing yet
    };
    static const crypto::Key32 foreign = crypto::random_key_32();
    const Case cases[] = {
        {"host heard late: a computer ranking above the host follows it", 9, false, 10s,
         [](const std::string& org, const crypto::Key32& key) {
             return std::vector{current("dddd", org, 1, key), hosting("cccc", org, 3, key)};
         },
         "cccc"},
        {"the same, within the first six seconds", 9, false, 1s,
         [](const std::string& org, const crypto::Key32& key) { return std::vector{hosting("cccc", org, 3, key)}; },
         "cccc"},
        {"nobody hosts yet and six seconds have not passed: no choice", 9, false, 1s,
         [](const std::string& org, const crypto::Key32& key) { return std::vector{current("cccc", org, 3, key)}; },
         std::nullopt},
        {"nobody hosts yet: the order decides", 9, false, 10s,
         [](const std::string& org, const crypto::Key32& key) { return std::vector{current("cccc", org, 3, key)}; },
         kSelf},
        {"nobody hosts yet and another ranks first: it is chosen at once", 1, false, 1s,
         [](const std::string& org, const crypto::Key32& key) { return std::vector{current("cccc", org, 3, key)}; },
         "cccc"},
        {"this computer hosts and counts fewer devices than a follower: it stays", 2, true, 60s,
         [](const std::string& org, const crypto::Key32& key) { return std::vector{current("aaaa", org, 7, key)}; },
         kSelf},
        {"two hosts: this one ranks lower and steps back", 3, true, 60s,
         [](const std::string& org, const crypto::Key32& key) {
             // Only hosts are compared with each other here: 5 beats this computer's 3, while the
             // 9 of "aaaa", which does not host, is ignored although it is the highest of the
             // three.
             return std::vector{hosting("cccc", org, 5, key), current("aaaa", org, 9, key)};
         },
         "cccc"},
        {"two hosts: this one ranks first and stays", 5, true, 60s,
         [](const std::string& org, const crypto::Key32& key) {
             return std::vector{hosting("aaaa", org, 4, key), hosting("cccc", org, 3, key)};
         },
         kSelf},
        {"a computer of an earlier version ranks first: the order alone, as it decides too", 3, true, 60s,
         [](const std::string& org, const crypto::Key32& key) {
             // "cccc" cannot say whether it hosts and decides by rank alone. If this computer
             // applied the hosting rule, the two would reach different answers, so once such a
             // peer ranks first (5 against 3 and 1) rank decides, and even the running host "dddd"
             // gives no reason to differ.
             return std::vector{announced("cccc", org, 5, &key), hosting("dddd", org, 1, key)};
         },
         "cccc"},
        {"a hosting proof under another practice's key does not count", 9, false, 10s,
         [](const std::string& org, const crypto::Key32& key) {
             // The key proof holds, so "cccc" remains a candidate with authority 3 but is not
             // taken for a host. Rank then decides, and 9 beats 3.
             return std::vector{hosting("cccc", org, 3, key, &foreign)};
         },
         kSelf},
        {"a host that no longer proves itself is no candidate", 9, false, 10s,
         [](const std::string& org, const crypto::Key32& key) {
             // A hosting proof does not stand by itself. Once the key proofs are cleared the peer
             // is no candidate, and its still valid hosting proof does not keep sync with it.
             DiscoveredPeer stale = hosting("cccc", org, 3, key);
             stale.key_proofs.clear();
             return std::vector{stale, current("dddd", org, 1, key)};
         },
         kSelf},
    };
    // A computer joining with an invitation, without the practice's key,
    // never hosts: it chooses nobody until the host proves the invitation.
    {
        const std::string org = fresh_org();
        const crypto::Key32 invite = crypto::random_key_32();
        // Started 60 s ago, so the quiet start cannot be the reason why nobody is chosen below.
        CoordinatorState st = running_state(org, 60s);
        st.pending_invite_code = "JOIN-CODE";
        st.pending_invite_key_code = "JOIN-CODE";
        st.pending_invite_key = invite;
        st.peers = {peer("cccc", org, 3)};
        elect_leader(st, Steady::now());
        EXPECT_FALSE(st.leader_device_id) << "nobody proves the invitation";
        EXPECT_FALSE(st.is_leader);
        st.peers.push_back(announced("dddd", org, 3, nullptr, &invite));
        elect_leader(st, Steady::now());
        EXPECT_EQ(st.leader_device_id, "dddd");
        // Given the practice's key as it joins, it can no longer check what
        // it heard under the invitation, and may count more devices than the
        // host announced: for a quiet start's length it keeps following
        // rather than start a second host beside the one it joined.
        const crypto::Key32 key = key_for(org);
        // The time the key was taken opens a quiet period of its own. Without it the next election
        // would drop "dddd", whose only proof is under the invitation, and choose this computer
        // with its authority of 9.
        st.key_taken_at = Steady::now();
        st.authority = 9;
        elect_leader(st, Steady::now());
        EXPECT_EQ(st.leader_device_id, "dddd");
        EXPECT_FALSE(st.is_leader);
        // The host's next announcement proves that it hosts: it stays the leader.
        st.peers = {hosting("dddd", org, 3, key)};
        // At exactly 6000 ms the quiet period is over and the usual rules apply. "dddd" stays
        // because its hosting proof now verifies under the key, although 9 ranks above its 3. In
        // the next step the same peer without that proof loses.
        elect_leader(st, *st.key_taken_at + 6000ms);
        EXPECT_EQ(st.leader_device_id, "dddd");
        EXPECT_FALSE(st.is_leader);
        // Once the quiet time is over and nobody hosts, the order decides as ever.
        st.peers = {current("dddd", org, 3, key)};
        elect_leader(st, *st.key_taken_at + 6000ms);
        EXPECT_EQ(st.leader_device_id, kSelf);
    }
    for (const auto& c : cases) {
        const std::string org = fresh_org();
        const crypto::Key32 key = key_for(org);
        CoordinatorState st = running_state(org, c.since_start);
        st.authority = c.own_authority;
        // A hosting computer has already chosen itself, so the three members are set together. A
        // server running under another leader would be a different situation from the one these
        // cases describe.
        st.hosting = c.self_hosting;
        st.is_leader = c.self_hosting;
        if (c.self_hosting) st.leader_device_id = kSelf;
        st.peers = c.peers(org, key);
        elect_leader(st, Steady::now());
        EXPECT_EQ(st.leader_device_id, c.self_hosting && !c.leader ? std::optional<std::string>(kSelf) : c.leader)
            << c.what;
        // Comparing an empty optional with a string gives false, so where no choice is expected
        // this line also requires that this computer does not lead, and the loop below that no
        // peer is marked.
        EXPECT_EQ(st.is_leader, c.leader == kSelf) << c.what;
        for (const auto& p : st.peers) EXPECT_EQ(p.is_leader, p.device_id == c.leader) << c.what;
    }
}

// The host falls silent: after the peer time-out it leaves the list, and the
// computer ranking first among those left leads.
TEST(Election, AHostSilentForFifteenSecondsIsReplaced) {
    const std::string org = fresh_org();
    const crypto::Key32 key = key_for(org);
    CoordinatorState st = running_state(org);
    st.authority = 9;
    st.peers = {hosting("cccc", org, 3, key), current("dddd", org, 1, key)};
    // The two peers are last heard 14 s apart, so the second check below passes the limit for
    // "cccc" alone: 15.001 s against 1.001 s for "dddd".
    st.peers[0].last_seen = "2026-03-01T10:00:00+00:00";
    st.peers[1].last_seen = "2026-03-01T10:00:14+00:00";
    elect_leader(st, Steady::now());
    ASSERT_EQ(st.leader_device_id, "cccc");
    core::TimePoint now;
    ASSERT_TRUE(core::parse_time("2026-03-01T10:00:14+00:00", now));
    // Two times go in because two clocks are involved: the wall-clock time is compared with
    // last_seen, and the steady time is for the election that follows a removal.
    EXPECT_TRUE(remove_stale_peers(st, now, Steady::now()).empty());
    EXPECT_EQ(st.leader_device_id, "cccc") << "heard 14 s ago, it still hosts";
    ASSERT_TRUE(core::parse_time("2026-03-01T10:00:15.001+00:00", now));
    EXPECT_EQ(remove_stale_peers(st, now, Steady::now()), std::vector<std::string>{"cccc"});
    EXPECT_EQ(st.leader_device_id, kSelf);
    EXPECT_TRUE(st.is_leader);
    EXPECT_TRUE(st.status.is(SyncStatus::Kind::Leader));
}

TEST(DiscoveryCleanup, FifteenSecondsIsTheLimitAndTheElectionFollows) {
    const std::string org = fresh_org();
    core::TimePoint now;
    ASSERT_TRUE(core::parse_time("2026-03-01T10:00:15.001+00:00", now));
    CoordinatorState st = running_state(org);
    st.peers = {peer("aaaa", org), peer("cccc", org)};
    st.directory_device_ids = {"aaaa", "cccc"};
    // Together with `now` this puts the peers on either side of the limit: a silence of exactly 15
    // s is kept and 15.001 s is removed.
    st.peers[1].last_seen = "2026-03-01T10:00:00.001+00:00";
    elect_leader(st, Steady::now());
    ASSERT_EQ(st.leader_device_id, "aaaa");
    // aaaa was heard 15.001 s ago, cccc exactly 15 s ago.
    auto removed = remove_stale_peers(st, now, Steady::now());
    EXPECT_EQ(removed, std::vector<std::string>{"aaaa"});
    ASSERT_EQ(st.peers.size(), 1u);
    // The removal has run the election by itself. The remaining peer ties with this computer at
    // authority 0, and "bbbb…" sorts before "cccc".
    EXPECT_EQ(st.leader_device_id, kSelf);
    EXPECT_TRUE(st.status.is(SyncStatus::Kind::Leader));

    // A last_seen that cannot be read gives no age, so the peer stays even an hour later. Treating
    // it as infinitely old would drop a peer over a formatting problem.
    st.peers[0].last_seen = "not a time";
    EXPECT_TRUE(remove_stale_peers(st, now + 1h, Steady::now()).empty());

    // Emptied within the first 6 s: no election, and Connected falls back to Discovering.
    CoordinatorState young = running_state(org, 0s);
    young.peers = {peer("aaaa", org)};
    young.status = SyncStatus::of(SyncStatus::Kind::Connected);
    young.leader_device_id = "aaaa";
    remove_stale_peers(young, now, Steady::now());
    EXPECT_TRUE(young.peers.empty());
    // The leader id stays because the quiet start holds back the election. Only the status is
    // corrected, since with an empty list there is nobody to be connected to.
    EXPECT_EQ(young.leader_device_id, "aaaa");
    EXPECT_TRUE(young.status.is(SyncStatus::Kind::Discovering));
}

// The announcement of a computer that follows `followed`, proven under `key`
// or `invite_key` (each may be none).
DiscoveredPeer following(const std::string& id, const std::string& org_hash, std::uint32_t authority,
                         const std::string& followed, const crypto::Key32* key, const crypto::Key32* invite_key) {
    // Naming itself as the followed host is how a computer says that it has chosen itself. No
    // hosting proofs are set here, so such a peer has made its choice but has not shown that its
    // server runs.
    DiscoveredPeer p = peer(id, org_hash, authority);
    p.speaks_hosting = true;
    p.followed_host = followed;
    p.announced_at = crypto::unix_now_seconds();
    // The followed id goes into the proof. Without that, somebody could keep the proof and rewrite
    // whom the peer claims to follow, which other computers act on.
    if (key) p.key_proofs = discovery_key_proof(*key, id, org_hash, authority, *p.announced_at, p.ws_port, followed);
    if (invite_key)
        p.invitation_proofs =
            discovery_invitation_proof(*invite_key, id, org_hash, authority, *p.announced_at, p.ws_port, followed);
    return p;
}

// Once a peer proved itself, what is known of it changes only with a newer
// proven announcement: strangers' packets under its id, replays from
// elsewhere and proofs that do not cover what the packet says change
// nothing; a computer not yet known is listed whatever it proves.
TEST(DiscoveryPeers, AProvenPeerChangesOnlyWithANewerProvenAnnouncement) {
    // Each packet is derived from the announcement already taken, so it differs from it in just
    // the point being tested. `changes` tells whether the entry must afterwards match the packet
    // or the taken announcement.
    struct Case {
        const char* what;
        DiscoveredPeer (*packet)(const DiscoveredPeer& taken, const crypto::Key32& key);
        bool changes;
    };
    static const crypto::Key32 foreign = crypto::random_key_32();
    const Case cases[] = {
        {"no proof, from another address and port",
         [](const DiscoveredPeer& taken, const crypto::Key32&) {
             DiscoveredPeer p = peer(taken.device_id, taken.org_hash, taken.authority);
             p.ip_address = "192.168.1.66";
             p.ws_port = 41299;
             return p;
         },
         false},
        {"a proof under another practice's key",
         [](const DiscoveredPeer& taken, const crypto::Key32&) {
             // This packet is made with the current second while the taken one is dated a second
             // back, so it is the newer of the two. Its age is therefore not what rules it out,
             // the foreign key is.
             DiscoveredPeer p = hosting(taken.device_id, taken.org_hash, taken.authority, foreign);
             p.ip_address = "192.168.1.66";
             return p;
         },
         false},
        {"the taken packet replayed from another address",
         [](const DiscoveredPeer& taken, const crypto::Key32&) {
             // The sender's address is not covered by the proof, so this copy still verifies. What
             // stops it is the time: a packet of the same second may refresh the entry only from
             // the same address.
             DiscoveredPeer p = taken;
             p.ip_address = "192.168.1.66";
             return p;
         },
         false},
        {"the taken packet with another port, which its proof does not cover",
         [](const DiscoveredPeer& taken, const crypto::Key32&) {
             DiscoveredPeer p = taken;
             p.ws_port = 41299;
             return p;
         },
         false},
        {"a proven packet older than the taken one",
         [](const DiscoveredPeer& taken, const crypto::Key32& key) {
             // The proof is good. The packet is dated two seconds back and the taken one a single
             // second, so it would return the entry to an older state and is ignored.
             DiscoveredPeer p = announced(taken.device_id, taken.org_hash, taken.authority, &key, nullptr, 2);
             p.ip_address = "192.168.1.66";
             return p;
         },
         false},
        {"a proven packet of the same second from the same place (a refresh)",
         [](const DiscoveredPeer& taken, const crypto::Key32&) {
             DiscoveredPeer p = taken;
             p.last_seen = "2026-03-01T10:00:03+00:00";
             return p;
         },
         true},
        {"a newer proven packet from another address and port",
         [](const DiscoveredPeer& taken, const crypto::Key32& key) {
             // The one way to move a proven peer: a later second and proofs made over the new
             // port. It carries hosting proofs too, so the leader stays the same after the move.
             DiscoveredPeer p = peer(taken.device_id, taken.org_hash, taken.authority);
             p.ip_address = "192.168.1.66";
             p.ws_port = 41299;
             p.speaks_hosting = true;
             p.announced_at = *taken.announced_at + 1;
             p.key_proofs = discovery_key_proof(key, p.device_id, p.org_hash, p.authority, *p.announced_at, p.ws_port);
             p.hosting_proofs =
                 discovery_hosting_proof(key, p.device_id, p.org_hash, p.authority, *p.announced_at, p.ws_port);
             return p;
         },
         true},
    };
    for (const auto& c : cases) {
        const std::string org = fresh_org();
        const crypto::Key32 key = key_for(org);
        CoordinatorState st = running_state(org);
        st.authority = 1;
        DiscoveredPeer taken = hosting("aaaa", org, 3, key);
        // Dating the taken packet a second back leaves room for a newer one that is not in the
        // future. The time is part of the proofs, so they must be made again right after.
        taken.announced_at = *taken.announced_at - 1;
        taken = hosting_at(taken, key);
        talvenora::testing::StderrCapture captured;
        EXPECT_TRUE(accept_discovered_peer(st, taken, Steady::now())) << c.what;
        ASSERT_EQ(st.leader_device_id, "aaaa") << c.what;
        DiscoveredPeer packet = c.packet(taken, key);
        accept_discovered_peer(st, packet, Steady::now());
        captured.take();
        ASSERT_EQ(st.peers.size(), 1u) << c.what;
        const DiscoveredPeer& now = st.peers[0];
        // All fields are compared with one whole packet, either the new one or the old one. An
        // entry mixed from both, such as the new address with the old proof, would fail.
        const DiscoveredPeer& want = c.changes ? packet : taken;
        EXPECT_EQ(now.ip_address, want.ip_address) << c.what;
        EXPECT_EQ(now.ws_port, want.ws_port) << c.what;
        EXPECT_EQ(now.last_seen, want.last_seen) << c.what;
        EXPECT_EQ(now.key_proofs, want.key_proofs) << c.what;
        EXPECT_EQ(now.announced_at, want.announced_at) << c.what;
        EXPECT_TRUE(now.proven) << c.what;
        EXPECT_EQ(st.leader_device_id, "aaaa") << c.what << ": followers keep following the proven host";
    }
    // A computer asking to join proves nothing yet: it is listed (the host
    // shows it) but is no candidate, and its next packets refresh it.
    const std::string org = fresh_org();
    key_for(org);
    CoordinatorState st = running_state(org);
    ::testing::internal::CaptureStderr();
    // The key is held here, so this peer without proofs is no candidate, yet it enters the list.
    // The next packet may refresh it without a proof, because the strict rule starts once an entry
    // has been proven.
    EXPECT_TRUE(accept_discovered_peer(st, peer("0000", org), Steady::now()));
    DiscoveredPeer later = peer("0000", org);
    later.last_seen = "2026-03-01T10:00:09+00:00";
    EXPECT_FALSE(accept_discovered_peer(st, later, Steady::now()));
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(st.peers.size(), 1u);
    EXPECT_FALSE(st.peers[0].proven);
    EXPECT_EQ(st.peers[0].last_seen, "2026-03-01T10:00:09+00:00");
    EXPECT_EQ(st.leader_device_id, kSelf);
}

// A host whose link was lost leaves the list and the election at once; its
// late or replayed announcements change nothing, a new one brings it back.
TEST(Election, ALostHostIsOutUntilItAnnouncesItselfAnew) {
    const std::string org = fresh_org();
    const crypto::Key32 key = key_for(org);
    CoordinatorState st = running_state(org);
    st.authority = 3;
    // Counts how often the leader changes, not how often an election runs: "aaaa" taking the lead
    // makes 1, "cccc" joining the list adds nothing, and the loss of the host makes 2.
    int told = 0;
    st.on_leader_change.push_back([&] { ++told; });
    // Kept as it was sent, because the same packet is offered again after the loss to stand for a
    // late or repeated delivery.
    DiscoveredPeer host = hosting("aaaa", org, 3, key);
    ASSERT_TRUE(accept_discovered_peer(st, host, Steady::now()));
    ASSERT_TRUE(accept_discovered_peer(st, current("cccc", org, 3, key), Steady::now()));
    ASSERT_EQ(st.leader_device_id, "aaaa");
    EXPECT_EQ(told, 1);
    // Reporting the loss does the whole step: it takes the host off the list, runs the election
    // and tells the listeners. Waiting for the 15 s time-out instead would leave the followers
    // without sync for that long.
    note_host_lost(st, "aaaa", Steady::now());
    EXPECT_EQ(st.leader_device_id, kSelf) << "bbbb ranks before cccc at equal authority";
    EXPECT_TRUE(st.status.is(SyncStatus::Kind::Leader));
    EXPECT_EQ(told, 2);
    ASSERT_EQ(st.peers.size(), 1u);
    // Its last announcement, arriving late or replayed: still lost.
    EXPECT_FALSE(accept_discovered_peer(st, host, Steady::now()));
    EXPECT_EQ(st.peers.size(), 1u);
    EXPECT_EQ(st.leader_device_id, kSelf);
    // Announcing itself anew (a later time), it is back, and hosts.
    DiscoveredPeer back = host;
    // One second is enough, since the comparison is with the time of the last announcement before
    // the loss. The proofs are made again for the new time, or the packet would fail for that
    // reason instead.
    back.announced_at = *host.announced_at + 1;
    back = hosting_at(back, key);
    EXPECT_TRUE(accept_discovered_peer(st, back, Steady::now()));
    EXPECT_EQ(st.leader_device_id, "aaaa");
    // The note about the loss is cleared when the host returns. From then on it is treated like
    // any other proven peer.
    EXPECT_TRUE(st.lost_hosts.empty());
    // Losing a computer that is not listed changes nothing.
    note_host_lost(st, "ffff", Steady::now());
    EXPECT_EQ(st.leader_device_id, "aaaa");
}

// A computer given the key moments ago, as it joined, that loses the host
// it followed takes over at once when every other computer listed proved
// itself under the key: none of them can be a host it has not heard. One
// not yet proven keeps it waiting out the quiet start, as before.
TEST(Election, AJoinerThatLosesItsHostTakesOverAtOnceWhenEveryOtherPeerIsProven) {
    for (const bool other_proven : {true, false}) {
        const std::string org = fresh_org();
        const crypto::Key32 key = key_for(org);
        CoordinatorState st = running_state(org);
        st.authority = 3;
        ASSERT_TRUE(accept_discovered_peer(st, hosting("aaaa", org, 3, key), Steady::now()));
        // The two rounds differ in this one peer. Its proven form states that it does not host,
        // while its bare form might belong to a host that this computer cannot recognize yet.
        ASSERT_TRUE(accept_discovered_peer(st, other_proven ? current("cccc", org, 3, key) : peer("cccc", org, 3),
                                           Steady::now()));
        // Set after both packets are taken, so the host is already being followed when the new
        // quiet period starts. The loss then falls right at its beginning.
        st.key_taken_at = Steady::now();
        note_host_lost(st, "aaaa", Steady::now());
        EXPECT_EQ(st.is_leader, other_proven) << other_proven;
        EXPECT_EQ(st.status.is(SyncStatus::Kind::Leader), other_proven) << other_proven;
        // When the period is over the unproven peer no longer holds it back. It was never a
        // candidate, so this computer leads in both rounds.
        elect_leader(st, *st.key_taken_at + 6000ms);
        EXPECT_TRUE(st.is_leader) << other_proven;
    }
}

// Within its first six seconds a computer that does not host chooses itself
// only when a peer proves that it follows it already; a computer just given
// the key never does. It ranks itself by what it last announced.
TEST(Election, APeerFollowingThisComputerEndsTheQuietStart) {
    // Every case runs one second after the start, inside the quiet period. An empty `leader` means
    // that the computer goes on waiting.
    struct Case {
        const char* what;
        bool just_keyed;
        DiscoveredPeer (*peer)(const std::string& org, const crypto::Key32& key, const crypto::Key32& invite);
        std::optional<std::string> leader;
    };
    static const crypto::Key32 foreign = crypto::random_key_32();
    const Case cases[] = {
        {"a peer that follows nobody yet: no choice", false,
         [](const std::string& org, const crypto::Key32& key, const crypto::Key32&) {
             return following("cccc", org, 1, "", &key, nullptr);
         },
         std::nullopt},
        {"a peer proving under the key that it follows this computer", false,
         [](const std::string& org, const crypto::Key32& key, const crypto::Key32&) {
             return following("cccc", org, 1, kSelf, &key, nullptr);
         },
         kSelf},
        {"a joiner proving an invitation this computer holds open", false,
         [](const std::string& org, const crypto::Key32&, const crypto::Key32& invite) {
             // A joiner has no key yet, so its word is checked against the invitations this
             // computer holds open. Its proof under one of them carries the same weight here as a
             // key proof.
             return following("cccc", org, 0, kSelf, nullptr, &invite);
         },
         kSelf},
        {"the claim proven under another practice's key", false,
         [](const std::string& org, const crypto::Key32&, const crypto::Key32&) {
             return following("cccc", org, 1, kSelf, &foreign, nullptr);
         },
         std::nullopt},
        {"a proof over another followed computer", false,
         [](const std::string& org, const crypto::Key32& key, const crypto::Key32&) {
             // The proof is made for "dddd" and the field then changed to this computer's id. The
             // claim no longer matches its proof, so it does not end the wait.
             DiscoveredPeer p = following("cccc", org, 1, "dddd", &key, nullptr);
             p.followed_host = kSelf;
             return p;
         },
         std::nullopt},
        {"just given the key, it waits even so", true,
         [](const std::string& org, const crypto::Key32& key, const crypto::Key32&) {
             return following("cccc", org, 1, kSelf, &key, nullptr);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string org = fresh_org();
        const crypto::Key32 key = key_for(org);
        const crypto::Key32 invite = crypto::random_key_32();
        CoordinatorState st = running_state(org, 1s);
        st.authority = 2;
        st.open_invite_keys = {invite};
        if (c.just_keyed) st.key_taken_at = Steady::now();
        st.peers = {c.peer(org, key, invite)};
        elect_leader(st, Steady::now());
        EXPECT_EQ(st.leader_device_id, c.leader) << c.what;
    }
    // Counting more devices than it announced, it ranks by what it announced.
    const std::string org = fresh_org();
    const crypto::Key32 key = key_for(org);
    CoordinatorState st = running_state(org);
    st.authority = 9;
    // The others rank this computer by the 1 it sent out, so it must use that number as well. By
    // its new count of 9 it would choose itself while they choose "cccc" with 3, and two hosts
    // would start.
    st.announced_authority = 1;
    st.peers = {current("cccc", org, 3, key)};
    elect_leader(st, Steady::now());
    EXPECT_EQ(st.leader_device_id, "cccc");
}

// A computer that does not host never chooses itself, whatever its rank,
// while a peer's proven word tells of a host running elsewhere; it follows
// that host, or chooses nobody while that host is not heard here.
TEST(Election, AHostHeardOfElsewhereIsNeverJoinedByASecondOne) {
    // chose_itself and hosting are kept apart because there is a moment between them: the computer
    // has made its choice but its server is not running yet. In that moment it can still step back
    // without cutting anybody off.
    struct Case {
        const char* what;
        bool chose_itself;  // this computer chose itself a moment ago, its server not yet running
        bool hosting;
        std::vector<DiscoveredPeer> (*peers)(const std::string& org, const crypto::Key32& key);
        std::optional<std::string> leader;
    };
    static const crypto::Key32 foreign = crypto::random_key_32();
    const Case cases[] = {
        {"a follower names a host not heard here: nobody", false, false,
         [](const std::string& org, const crypto::Key32& key) {
             // "dddd" is not in the list, so it cannot be followed. The proven word that it hosts
             // is still enough to keep this computer, with its authority of 9, from starting a
             // second host.
             return std::vector{following("cccc", org, 1, "dddd", &key, nullptr)};
         },
         std::nullopt},
        {"the same when this computer had chosen itself: it steps back", true, false,
         [](const std::string& org, const crypto::Key32& key) {
             return std::vector{following("cccc", org, 1, "dddd", &key, nullptr)};
         },
         std::nullopt},
        {"a follower names a listed host whose server is not proven yet", false, false,
         [](const std::string& org, const crypto::Key32& key) {
             return std::vector{following("cccc", org, 1, "dddd", &key, nullptr), current("dddd", org, 1, key)};
         },
         "dddd"},
        {"a peer that chose itself, ranking below this computer", false, false,
         [](const std::string& org, const crypto::Key32& key) {
             return std::vector{following("dddd", org, 1, "dddd", &key, nullptr)};
         },
         "dddd"},
        {"two chose themselves: the smaller id keeps its choice", true, false,
         [](const std::string& org, const crypto::Key32& key) {
             // Between two computers that chose themselves and have no proven server, the id
             // decides and not the authority. Both know both ids, so both come to the same answer.
             // The next case gives way to "aaaa" in spite of 9 against 1.
             return std::vector{following("dddd", org, 1, "dddd", &key, nullptr)};
         },
         kSelf},
        {"two chose themselves: the larger id steps back", true, false,
         [](const std::string& org, const crypto::Key32& key) {
             return std::vector{following("aaaa", org, 1, "aaaa", &key, nullptr)};
         },
         "aaaa"},
        {"a follower names this computer", false, false,
         [](const std::string& org, const crypto::Key32& key) {
             return std::vector{following("cccc", org, 1, kSelf, &key, nullptr)};
         },
         kSelf},
        {"a word proven under another practice's key counts for nothing", false, false,
         [](const std::string& org, const crypto::Key32&) {
             return std::vector{following("cccc", org, 1, "dddd", &foreign, nullptr)};
         },
         kSelf},
        {"two hosts: the one the others follow keeps sync, whatever the rank", true, true,
         [](const std::string& org, const crypto::Key32& key) {
             // Between two running hosts a proven follower weighs more than rank: "cccc" is with
             // "dddd", so this computer gives way although it has 9 against 1. That way the
             // follower does not have to move.
             return std::vector{hosting("dddd", org, 1, key), following("cccc", org, 1, "dddd", &key, nullptr)};
         },
         "dddd"},
        {"this computer hosts: a follower naming another does not depose it", true, true,
         [](const std::string& org, const crypto::Key32& key) {
             // "dddd" is named but has not proven a server. A computer whose own server is running
             // does not stop it on such a word alone.
             return std::vector{following("cccc", org, 1, "dddd", &key, nullptr), current("dddd", org, 1, key)};
         },
         kSelf},
    };
    for (const auto& c : cases) {
        const std::string org = fresh_org();
        const crypto::Key32 key = key_for(org);
        // Started 10 s ago by default, so an empty leader in these cases comes from what the peers
        // say and not from the quiet start.
        CoordinatorState st = running_state(org);
        st.authority = 9;
        st.hosting = c.hosting;
        if (c.chose_itself) {
            st.is_leader = true;
            st.leader_device_id = kSelf;
        }
        st.peers = c.peers(org, key);
        elect_leader(st, Steady::now());
        EXPECT_EQ(st.leader_device_id, c.leader) << c.what;
        EXPECT_EQ(st.is_leader, c.leader == kSelf) << c.what;
        EXPECT_EQ(st.status.is(SyncStatus::Kind::Leader), c.leader == kSelf) << c.what;
    }

    // The host this computer followed is lost: what the other follower last
    // said of it no longer counts, and the order decides at once.
    const std::string org = fresh_org();
    const crypto::Key32 key = key_for(org);
    CoordinatorState st = running_state(org);
    st.authority = 9;
    ASSERT_TRUE(accept_discovered_peer(st, hosting("dddd", org, 1, key), Steady::now()));
    ASSERT_TRUE(accept_discovered_peer(st, following("cccc", org, 1, "dddd", &key, nullptr), Steady::now()));
    ASSERT_EQ(st.leader_device_id, "dddd");
    // "cccc" still names "dddd" in its last announcement. If that word still counted, this would
    // be the first case of the table again and nobody would be chosen.
    note_host_lost(st, "dddd", Steady::now());
    EXPECT_EQ(st.leader_device_id, kSelf);
    EXPECT_TRUE(st.is_leader);
}

// A host back from a pause goes on hosting for the followers that still
// follow it, but says so (its status, its announcements) only once one of
// them shows that it does: what was queued while it did not run proves
// nothing, a word sent since or a follower admitted on its server does. When
// another computer took over it steps down at once, follows that one, and
// does not choose itself again within a quiet start.
TEST(Election, AHostBackFromAPauseKeepsHostingUnlessAnotherTookOver) {
    // A follower's word naming this computer, sent `later` seconds after now.
    const auto follower_word = [](const std::string& org, const crypto::Key32& key, std::int64_t later) {
        // Moving the time makes the proof from `following` useless, so a new one is made over the
        // later time. The announcement is otherwise the same as the word queued during the pause.
        DiscoveredPeer p = following("cccc", org, 1, kSelf, &key, nullptr);
        *p.announced_at += later;
        p.key_proofs = discovery_key_proof(key, p.device_id, org, 1, *p.announced_at, p.ws_port, kSelf);
        return p;
    };
    // A std::function is needed here, unlike the plain pointers in the other tables, because one
    // of the cases captures follower_word.
    struct Case {
        const char* what;
        // What the host hears after the follower's word queued during its pause.
        std::function<void(CoordinatorState&, const std::string&, const crypto::Key32&, Steady::time_point)> then;
        std::string leader;
        bool unconfirmed;  // it hosts without saying so yet
    };
    const Case cases[] = {
        {"only the queued word: it hosts and waits for word",
         [](CoordinatorState&, const std::string&, const crypto::Key32&, Steady::time_point) {}, kSelf, true},
        {"a follower's word sent since names it",
         [&](CoordinatorState& st, const std::string& org, const crypto::Key32& key, Steady::time_point back) {
             // The second is moved on in both clocks, in the announcement and in the moment of
             // arrival. A word dated in the same second as the return could also have been sent
             // before it.
             accept_discovered_peer(st, follower_word(org, key, 1), back + 1s);
         },
         kSelf, false},
        {"a follower is admitted on its server",
         [](CoordinatorState& st, const std::string& org, const crypto::Key32&, Steady::time_point back) {
             // An admission is something this computer sees for itself as it happens, so no
             // announcement is needed to confirm that it still has a follower.
             note_follower_admitted(st, load_org_channel_key(org), back + 100ms);
         },
         kSelf, false},
        {"another computer proves that it hosts",
         [](CoordinatorState& st, const std::string& org, const crypto::Key32& key, Steady::time_point back) {
             accept_discovered_peer(st, hosting("dddd", org, 1, key), back + 100ms);
         },
         "dddd", false},
        {"a follower names another computer, which chose itself",
         [](CoordinatorState& st, const std::string& org, const crypto::Key32& key, Steady::time_point back) {
             // Two proven words are given: "dddd" has chosen itself, and the former follower
             // "cccc" now names it. This computer's server is running, and it gives way although
             // "dddd" has shown no hosting proof.
             accept_discovered_peer(st, following("dddd", org, 1, "dddd", &key, nullptr), back + 100ms);
             accept_discovered_peer(st, following("cccc", org, 1, "dddd", &key, nullptr), back + 200ms);
         },
         "dddd", false},
    };
    for (const Case& c : cases) {
        const std::string org = fresh_org();
        const crypto::Key32 key = key_for(org);
        CoordinatorState st = running_state(org);
        st.authority = 9;
        ASSERT_TRUE(accept_discovered_peer(st, following("cccc", org, 1, kSelf, &key, nullptr), Steady::now()));
        ASSERT_TRUE(st.is_leader) << c.what;
        // Set only after the election has chosen this computer, the order in which a server comes
        // to run. The pause that follows is thus that of a running host.
        st.hosting = true;
        const auto back = Steady::now();
        // A pause is recognized by this computer's own announcement being long overdue: the sender
        // would have gone on if the program had been running. Here it is 60 s late.
        st.announcement_due = back - 60s;
        ASSERT_TRUE(announcement_overdue(st, back));
        // The first packet handled after the pause also records the return. The announcement is
        // then no longer overdue, and the computer counts as unconfirmed until one of the events
        // in the table, or until the waiting time is over.
        accept_discovered_peer(st, following("cccc", org, 1, kSelf, &key, nullptr), back);
        EXPECT_FALSE(announcement_overdue(st, back)) << c.what;
        EXPECT_TRUE(return_unconfirmed(st, back)) << c.what;
        EXPECT_TRUE(st.is_leader) << c.what << ": the queued word leaves it hosting";
        c.then(st, org, key, back);
        EXPECT_EQ(st.leader_device_id, c.leader) << c.what;
        EXPECT_EQ(st.is_leader, c.leader == kSelf) << c.what;
        EXPECT_EQ(return_unconfirmed(st, back + 1s), c.unconfirmed) << c.what;
        if (c.leader == kSelf) {
            // Nobody took over within ten seconds: it hosts as before.
            EXPECT_FALSE(return_unconfirmed(st, back + 11s)) << c.what;
            continue;
        }
        // Stepped down, it does not choose itself again within a quiet start
        // even once the host it follows is gone.
        st.peers = {current("cccc", org, 1, key)};
        // The host it gave way to is no longer listed, and "cccc" names nobody, so rank alone
        // would choose this computer. The quiet start is counted anew from its return: at 1 s it
        // still waits, at 7 s the six seconds are over.
        elect_leader(st, back + 1s);
        EXPECT_FALSE(st.is_leader) << c.what;
        elect_leader(st, back + 7s);
        EXPECT_TRUE(st.is_leader) << c.what;
    }
}

// Back from a pause, a computer that followed the host running now and then
// loses that host has heard the present: it takes over at once instead of
// waiting out the rest of the quiet start after its return.
TEST(Election, AComputerBackFromAPauseThatLosesItsNewHostTakesOverAtOnce) {
    const std::string org = fresh_org();
    const crypto::Key32 key = key_for(org);
    CoordinatorState st = running_state(org);
    st.authority = 9;
    const auto back = Steady::now();
    // The announcement is 20 s overdue, so the packet taken next is treated as the first after a
    // pause and starts the quiet period counted from `back`.
    st.announcement_due = back - 20s;
    accept_discovered_peer(st, hosting("dddd", org, 1, key), back);
    ASSERT_EQ(st.leader_device_id, "dddd");
    ASSERT_TRUE(accept_discovered_peer(st, following("cccc", org, 1, "dddd", &key, nullptr), back + 100ms));
    // The loss comes well within six seconds of the return. The one peer left has proven itself
    // and does not host, so there is nothing to wait for. Its word naming "dddd" stops counting
    // along with the lost host.
    note_host_lost(st, "dddd", Steady::now());
    EXPECT_EQ(st.leader_device_id, kSelf);
    EXPECT_TRUE(st.is_leader);
}

TEST(DiscoveryProof, MatchesTheFixedVector) {
    crypto::Key32 key;
    // A simple key, bytes 0 to 31, so the expected text can be worked out again by other means.
    // Comparing with a fixed result catches a change in what the proof covers or how it is
    // encoded, which tests that make and check proofs with the same code would let through.
    for (std::size_t i = 0; i < 32; ++i) key.bytes[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(discovery_authority_proof(key, "0123456789abcdef0123456789abcdef", "9fbe2ffdb6bf8ba1", 7),
              "06U9yp7Bkp9zvoYrdUFYVQ==");
}

TEST(DiscoverySettings, UnicastTargetsReplaceTheBroadcast) {
    setenv("TALVENORA_LAN_DISCOVERY_PORT", "45001", 1);
    // The space before the second target is trimmed and "bad", which has no port, is skipped
    // without affecting the others, so two targets remain. With targets given, broadcasting is
    // off.
    setenv("TALVENORA_LAN_DISCOVERY_TARGETS", "127.0.0.1:45002, 127.0.0.1:45003,bad", 1);
    auto s = discovery_settings_from_environment();
    EXPECT_EQ(s.listen_port, 45001);
    EXPECT_FALSE(s.broadcast);
    ASSERT_EQ(s.targets.size(), 2u);
    EXPECT_EQ(s.targets[1], (std::pair<std::string, std::uint16_t>{"127.0.0.1", 45003}));
    unsetenv("TALVENORA_LAN_DISCOVERY_TARGETS");
    s = discovery_settings_from_environment();
    EXPECT_TRUE(s.broadcast);
    // Without targets, packets go to the broadcast address on the listening port, so changing the
    // port moves sending and receiving together. Both variables are removed again because the
    // environment is shared by the whole test process.
    EXPECT_EQ(s.targets, (std::vector<std::pair<std::string, std::uint16_t>>{{"255.255.255.255", 45001}}));
    unsetenv("TALVENORA_LAN_DISCOVERY_PORT");
    EXPECT_EQ(discovery_settings_from_environment().listen_port, kDiscoveryPort);
}

// The three tasks on real sockets with short test settings: a listener whose
// port is held elsewhere gives up after its fifth attempt with the Error
// text, while the sender goes on announcing the port the state holds at each
// tick, so a server that moved is announced where it now listens.
TEST(DiscoveryTasks, AHeldListenPortEndsInTheErrorTextAndTheSenderAnnouncesTheCurrentPort) {
    namespace asio = boost::asio;
    using udp = asio::ip::udp;
    asio::io_context io;
    // Port 0 lets the system pick a free port, so the test does not depend on a fixed one. The
    // socket stays open for the whole test to keep that port taken, and the listener is then told
    // to use it.
    udp::socket held(io, udp::endpoint(asio::ip::address_v4::any(), 0));
    udp::socket inbox(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t held_port = held.local_endpoint().port();

    DiscoverySettings settings;
    settings.listen_port = held_port;
    settings.broadcast = false;
    settings.targets = {{"127.0.0.1", inbox.local_endpoint().port()}};
    // The retries and announcements run on these settings. A few milliseconds each make the
    // listener give up and the sender repeat itself well within the limits of the waiting loops
    // below.
    settings.announce_every = 5ms;
    settings.bind_retry_step = 2ms;

    const std::string org = fresh_org();
    auto state = std::make_shared<runtime::RwLock<CoordinatorState>>();
    {
        // The block ends the write lock before the tasks start. They take the same lock, and they
        // run on this thread, so a lock held on here would leave them stuck.
        auto st = state->write();
        *st = running_state(org);
        st->ws_port = 41240;
    }
    runtime::BroadcastSender<runtime::Unit> shutdown(1);
    // Nothing happens yet at this point: the tasks advance only while this test runs `io`, which
    // the loops below do in short steps.
    spawn_discovery_tasks(io, settings, kSelf, org, std::string("Desk"), state, shutdown);

    // The port of the next announcement, as the sender wrote it.
    auto next_port = [&]() -> std::optional<std::string> {
        struct Inbound {
            std::array<char, 1024> buffer{};
            udp::endpoint from;
            std::optional<std::string> port;
            bool done = false;
        };
        // Buffer and sender address must live until the receive completes, so the handler holds a
        // share of them. They do not depend on the stack of the call that started the receive.
        auto in = std::make_shared<Inbound>();
        inbox.async_receive_from(
            asio::buffer(in->buffer), in->from, [in](const boost::system::error_code& ec, std::size_t n) {
                in->done = true;
                if (ec) return;
                auto p = parse_discovery_packet(std::string(in->buffer.data(), n), "127.0.0.1", kDiscoveryNow);
                if (p) in->port = std::to_string(p->ws_port);
            });
        const auto until = Steady::now() + 2s;
        while (!in->done && Steady::now() < until) {
            // Once `io` has stopped, further run calls return at once until it is restarted, so
            // each round starts with a restart.
            io.restart();
            io.run_one_for(100ms);
        }
        if (!in->done) {
            // After the time-out the receive is still pending. Cancelling it and running until its
            // handler has been called makes sure that it does not take the packet meant for the
            // next call. The handler sees an error then, and the result stays empty.
            inbox.cancel();
            io.restart();
            while (!in->done) io.run_one();
        }
        return in->port;
    };
    EXPECT_EQ(next_port(), "41240");
    state->write()->ws_port = 41251;
    std::optional<std::string> later;
    // Announcements with the old port may already be waiting in the socket, so the first ones read
    // after the change can still say 41240. Twenty tries leave room to get through them.
    for (int i = 0; i < 20 && later != "41251"; ++i) later = next_port();
    EXPECT_EQ(later, "41251");

    const auto give_up_by = Steady::now() + 5s;
    // The read lock lasts only for the condition and is released before `io` runs, so the listener
    // can take the write lock to store its error.
    while (!state->read()->status.is(SyncStatus::Kind::Error) && Steady::now() < give_up_by) {
        io.restart();
        io.run_for(10ms);
    }
    // Between this beginning and the ending checked below stands the system's own error text. It
    // varies between platforms, so it is not compared.
    const std::string expected =
        "Could not listen for other devices on this network (port " + std::to_string(held_port) + " is in use: ";
    // A copy, taken under the lock, so the checks below look at one state of it while no lock is
    // held.
    const SyncStatus status = state->read()->status;
    ASSERT_TRUE(status.is(SyncStatus::Kind::Error));
    EXPECT_EQ(status.error.rfind(expected, 0), 0u) << status.error;
    EXPECT_NE(status.error.find("). Sync will not find peers until this is resolved."), std::string::npos);

    shutdown.send(runtime::Unit{});
    // The tasks learn of the shutdown only when `io` runs again. This short run lets them finish
    // before the sockets and `io` itself are destroyed at the end of the test.
    io.restart();
    io.run_for(50ms);
}

}  // namespace
}  // namespace talvenora::lan
