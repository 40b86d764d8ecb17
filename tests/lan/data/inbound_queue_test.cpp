// The follower's inbound queue: one consumer in arrival order, the byte cap
// that stops the session reading, the replies it sends to the host and the
// stuck rows of changes that landed. The data port's applier and page
// builder are stand-ins that record their calls; the database is real.
#include "lan/net/inbound_queue.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "lan/data/stuck.hpp"
#include "lan/net/chat_port.hpp"
#include "lan/net/data_port.hpp"

namespace talvenora::testing {
namespace {

namespace wire = lan::wire;
using namespace std::chrono_literals;

// Runs the real InboundQueue against a recording applier. A test starts the queue, pushes frames
// through handler_ as a session would, waits with wait_seen and compares what was seen, replied or
// stored. The applier notes each frame in seen_ and can be held by a gate, slowed, or made to fail
// by the frame's id. m_ guards the gate and both lists, because the queue applies frames on
// another thread. The port is shared by the whole process, so it must be replaced before the queue
// starts and put back after the queue is gone.
class InboundQueueTest : public TwoComputers {
protected:
    void SetUp() override {
        TwoComputers::SetUp();
        saved_ = lan::data_port();
        lan::data_port().handle_follower_frame = [this](db::Pool&, const wire::SyncMessage& frame,
                                                        const std::string& own, core::EventBus*) {
            std::unique_lock g(m_);
            // Waiting releases m_, so open_gate() and seen() still work while a frame is held
            // here. Once the gate is open the lock stays held until the function returns.
            gate_cv_.wait(g, [&] { return open_; });
            if (slow_) std::this_thread::sleep_for(1ms);
            // Noted before the possible throw, so a frame that fails still counts for wait_seen.
            seen_.push_back(std::string(wire::variant_name(frame)) + " " + id_of(frame) + " as " + own);
            if (id_of(frame) == "bad") throw std::runtime_error("cannot apply bad");
            // The applier reports an echo of this device's own change as not applied.
            return !id_of(frame).starts_with("echo");
        };
    }
    void TearDown() override {
        queue_.reset();
        handler_ = nullptr;
        lan::data_port() = saved_;
        TwoComputers::TearDown();
    }
    // Picks the id by the frame's kind. Frames without an entity give "-", so a page is recorded
    // as "SyncResponse - as dev-b".
    static std::string id_of(const wire::SyncMessage& frame) {
        if (auto* d = std::get_if<wire::EntityDeletePayload>(&frame)) return d->entity_id;
        if (auto* r = std::get_if<wire::EntityRestorePayload>(&frame)) return r->entity_id;
        if (auto* f = std::get_if<wire::FieldChangePayload>(&frame)) return f->entity_id;
        if (auto* e = std::get_if<wire::EntitySyncPayload>(&frame)) return e->entity_id;
        return "-";
    }
    // With `recheck_interval`, each device-key re-check is written among
    // the frames seen, in the order it ran.
    void start(std::size_t cap = lan::kInboundByteCap,
               std::optional<std::chrono::milliseconds> recheck_interval = std::nullopt) {
        lan::InboundOptions o;
        // Left out, the interval keeps the default of InboundOptions and no re-check shows up in
        // seen_. When given, the re-checks add entries of their own, which wait_seen counts along
        // with the frames.
        if (recheck_interval) {
            o.recheck_interval = *recheck_interval;
            o.device_keys_checked = [this] {
                std::lock_guard g(m_);
                seen_.push_back("re-check");
            };
        }
        o.pool = b_;
        o.own_device_id = [] { return std::string("dev-b"); };
        o.reply = [this](wire::SyncMessage m) -> std::optional<std::string> {
            std::lock_guard g(m_);
            // Stored in wire form, so tests parse a reply back and thereby check that it survives
            // serialization.
            replies_.push_back(wire::write_sync_message(m));
            return std::nullopt;
        };
        o.byte_cap = cap;
        o.org_hash = "org-hash";
        queue_ = lan::InboundQueue::start(std::move(o));
        handler_ = queue_->handler();
    }
    void open_gate(bool open) {
        {
            // The flag changes under the lock the applier waits with, so a wake-up cannot slip
            // between its test of open_ and its sleep. The notification follows after the lock is
            // released, which lets the woken thread take it at once.
            std::lock_guard g(m_);
            open_ = open;
        }
        gate_cv_.notify_all();
    }
    // Waits (bounded) until `n` frames were handled.
    void wait_seen(std::size_t n) {
        // Gives up after 5000 rounds of at least 1 ms without failing by itself; the caller's own
        // expectations then show what is missing.
        for (int i = 0; i < 5000; ++i) {
            {
                std::lock_guard g(m_);
                if (seen_.size() >= n) break;
            }
            std::this_thread::sleep_for(1ms);
        }
        // A frame enters seen_ before its apply has returned. This pause gives the queue time for
        // what follows, such as clearing stuck rows or giving back the frame's bytes.
        std::this_thread::sleep_for(5ms);
    }
    // The author is "dev-a", another device than the queue's own "dev-b".
    static wire::SyncMessage del(const std::string& id) {
        wire::EntityDeletePayload d;
        d.entity_type = "patient";
        d.entity_id = id;
        d.device_id = "dev-a";
        return d;
    }
    static wire::SyncMessage restore(const std::string& id) {
        wire::EntityRestorePayload r;
        r.entity_type = "patient";
        r.entity_id = id;
        r.device_id = "dev-a";
        return r;
    }
    std::vector<std::string> seen() {
        std::lock_guard g(m_);
        return seen_;
    }
    std::vector<std::string> replies() {
        std::lock_guard g(m_);
        return replies_;
    }

    lan::DataPort saved_;
    std::mutex m_;
    std::condition_variable gate_cv_;
    // Open from the start, so that only tests about waiting have to deal with the gate.
    bool open_ = true;
    // Read by the applier's thread, so set it before start().
    bool slow_ = false;
    std::vector<std::string> seen_, replies_;
    std::shared_ptr<lan::InboundQueue> queue_;
    lan::InboundHandler handler_;
};

// Deletes and restorations alternate over three ids, so p-0 gets a delete at 0, a restore at 3 and
// a delete at 6. Swapped frames would change the recorded list, and the slowed applier lets a
// backlog build up in which that could happen.
TEST_F(InboundQueueTest, FramesAreAppliedOneAtATimeInArrivalOrder) {
    slow_ = true;
    start();
    std::vector<std::string> expected;
    for (int i = 0; i < 100; ++i) {
        const std::string id = "p-" + std::to_string(i % 3);
        handler_(i % 2 ? restore(id) : del(id));
        expected.push_back(std::string(i % 2 ? "EntityRestore " : "EntityDelete ") + id + " as dev-b");
    }
    wait_seen(expected.size());
    EXPECT_EQ(seen(), expected);
}

TEST_F(InboundQueueTest, TheSessionStopsReadingWhileTheCapWaits) {
    // The ids are all "p-" and four digits, so each frame has this same size and the cap of 3 *
    // one fits exactly three.
    const std::size_t one = wire::write_sync_message(del("p-0000")).size();
    start(3 * one);
    // Closed before the first push, so no frame can finish and free its bytes early.
    open_gate(false);
    std::atomic<int> pushed{0};
    std::thread session([&] {
        for (int i = 0; i < 10; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "p-%04d", i);
            handler_(del(id));
            // Counted after the handler returns, so a push that is still blocked does not show up.
            ++pushed;
        }
    });
    // A frame counts until it was handled: with three frames held (one in the
    // consumer's hands), the session blocks on the fourth.
    for (int i = 0; i < 2000 && pushed < 3; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // a pause for a fourth push that must not come
    EXPECT_EQ(pushed.load(), 3);
    EXPECT_LE(queue_->waiting_bytes(), 3 * one);
    // The gate has to open before the join: the session is blocked on the cap and could not end
    // otherwise.
    open_gate(true);
    session.join();
    wait_seen(10);
    EXPECT_EQ(seen().size(), 10u);
    EXPECT_EQ(seen().back(), "EntityDelete p-0009 as dev-b");
    // Checks that the bytes of each handled frame were given back, which the next frames depend on
    // to get in.
    EXPECT_EQ(queue_->waiting_bytes(), 0u);
}

// A stuck row notes a change that could not be delivered to one peer. Five rows are set up; the
// deletion of p-1 lands and clears its two, toward dev-a and dev-c, and three remain for the cases
// that must not clear.
TEST_F(InboundQueueTest, LandedChangesClearTheirStuckRowsTowardEveryPeer) {
    b_->execute(
        "INSERT INTO sync_stuck_changes VALUES "
        "('patient', 'p-1', 'dev-a', 3, 't', 't'), ('patient', 'p-1', 'dev-c', 1, 't', 't'), "
        "('patient', 'bad', 'dev-a', 2, 't', 't'), ('patient', 'p-2', 'dev-a', 2, 't', 't'), "
        "('patient', 'echo-3', 'dev-a', 2, 't', 't')");
    start();
    wire::FieldChangePayload field;
    field.entity_type = "patient";
    field.entity_id = "p-2";
    ::testing::internal::CaptureStderr();
    handler_(del("p-1"));
    handler_(restore("bad"));
    handler_(field);
    handler_(restore("echo-3"));
    // "bad" is included in the four, as it is recorded before it throws.
    wait_seen(4);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // A failed apply, a field change and a frame the applier did not apply
    // (its own echo) leave their rows.
    EXPECT_EQ(on_b("SELECT group_concat(entity_id || '@' || peer_device_id, ' ') FROM "
                   "(SELECT * FROM sync_stuck_changes ORDER BY entity_id, peer_device_id)"),
              "bad@dev-a echo-3@dev-a p-2@dev-a");
    // The error was printed and the frame after it was still handled, so one failing frame does
    // not stop the consumer.
    EXPECT_NE(err.find("[SyncBridge] Failed to process message: cannot apply bad"), std::string::npos) << err;
}

// Two builds fail and a third succeeds. The failures must add up in one marker row without a
// reply, and the success must answer the request and remove the marker.
TEST_F(InboundQueueTest, TheHostsRequestIsAnsweredWithAPageOfThisDevicesLog) {
    // Shared with the builder by reference, and changed only after both failing requests have left
    // their mark in the table.
    bool fail = true;
    lan::data_port().build_catch_up_page = [&](db::Pool&, const wire::SyncRequestPayload& r, const std::string& own,
                                               std::size_t limit) -> wire::SyncResponsePayload {
        if (fail) throw std::runtime_error("log unreadable");
        wire::SyncResponsePayload p;
        p.since_version = r.since_version;
        p.current_version = 7;
        p.sender_device_id = own;
        EXPECT_EQ(limit, lan::kCatchUpPageBudget);
        return p;
    };
    // Forwards to the real function, so the marker is written to B's database, where the queries
    // below can read it.
    lan::data_port().record_stopped_direction = [&](db::Pool& pool, const std::string& marker, const std::string& peer,
                                                    bool failed) {
        lan::data::record_stopped_direction(pool, marker, peer, failed);
    };
    start();
    wire::SyncRequestPayload request;
    request.since_version = 3;
    ::testing::internal::CaptureStderr();
    handler_(request);
    handler_(request);
    const std::string two_failures =
        "SELECT entity_type || ' ' || failed_passes FROM sync_stuck_changes WHERE peer_device_id = ''";
    // Polls the table because the outcome of a failed build is the count stored there. It ends
    // when the count is 2 or after 5000 rounds, and the expectation below decides.
    for (int i = 0; i < 5000 && on_b(two_failures) != "__changes_not_prepared__ 2"; ++i)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "[SyncBridge] Failed to process message: Failed to build the catch-up response: log unreadable"),
              std::string::npos);
    // A failed build sends nothing, not even an empty page.
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(on_b(two_failures), "__changes_not_prepared__ 2");

    fail = false;
    handler_(request);
    for (int i = 0; i < 2000 && replies().empty(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(replies().size(), 1u);
    const auto reply = wire::parse_sync_message(replies()[0]);
    ASSERT_TRUE(std::holds_alternative<wire::SyncResponsePayload>(reply));
    // The request's starting point, 3, comes back in the reply, as the builder copies it from the
    // request it was given.
    EXPECT_EQ(std::get<wire::SyncResponsePayload>(reply).since_version, 3);
    EXPECT_EQ(std::get<wire::SyncResponsePayload>(reply).sender_device_id, "dev-b");
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_stuck_changes"), 0);
}

// Pages are chained: once one is applied, the cursor read afterwards decides whether another
// request goes out. A chat frame in front of them must not disturb this.
TEST_F(InboundQueueTest, AfterAPageTheNextRequestIsSentAndChatWithoutAHandlerIsDropped) {
    // Asks for more only when the page says so, continuing from its current version; an empty
    // result means that there is nothing further to request.
    lan::data_port().read_peer_sync_cursor = [](db::Pool&, const wire::SyncResponsePayload& page) {
        std::optional<wire::SyncRequestPayload> next;
        if (page.has_more) {
            next.emplace();
            next->since_version = page.current_version;
        }
        return next;
    };
    start();
    wire::SyncResponsePayload page;
    page.current_version = 2048;
    page.has_more = true;
    wire::ChatAckPayload ack;
    ack.message_id = "m-1";
    ::testing::internal::CaptureStderr();
    handler_(ack);
    handler_(page);
    // The handler was given its own copy of the first page, so the same object can be changed and
    // sent again as the last one.
    page.has_more = false;
    handler_(page);
    wait_seen(2);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The ChatAck is missing from the list: it was dropped before reaching the applier.
    EXPECT_EQ(seen(), (std::vector<std::string>{"SyncResponse - as dev-b", "SyncResponse - as dev-b"}));
    // Two pages but one request, from 2048, because the second page has no more to follow.
    ASSERT_EQ(replies().size(), 1u);
    EXPECT_EQ(std::get<wire::SyncRequestPayload>(wire::parse_sync_message(replies()[0])).since_version, 2048);
    EXPECT_NE(err.find("dropping a ChatAck frame unacknowledged"), std::string::npos) << err;
}

TEST_F(InboundQueueTest, DeviceKeysAreCheckedAgainAfterAKeyRowArrivesWhateverItsOutcome) {
    // TearDown restores the data port only, so this test has to save the chat port and put it back
    // itself.
    const lan::ChatPort saved_chat = lan::chat_port();
    std::vector<std::string> checks;
    lan::chat_port().reverify_device_keys = [&](db::Pool&, const std::string& org_hash, const std::string& own) {
        std::lock_guard g(m_);
        checks.push_back(org_hash + " " + own);
        // Throws after noting the call, which shows that a failing check does not hold up the
        // frames behind it.
        throw std::runtime_error("a key does not verify");
    };
    auto key_row = [](const std::string& type, const std::string& id) {
        wire::EntitySyncPayload e;
        e.entity_type = type;
        e.entity_id = id;
        return wire::SyncMessage(e);
    };
    wire::FieldChangePayload key_field;
    key_field.entity_type = "org_device_key";
    // This id makes the applier throw, so the second check below proves that a key row which could
    // not be applied still leads to one.
    key_field.entity_id = "bad";
    start();
    ::testing::internal::CaptureStderr();
    handler_(key_row("org_device_keys", "dev-c"));
    handler_(key_field);
    handler_(key_row("patients", "p-1"));
    // Has the id of a device but the type "patient", so it must not trigger a check: the type
    // counts, not the id.
    handler_(del("dev-c"));
    wait_seen(4);
    {
        std::lock_guard g(m_);
        // Two of the four frames concern device keys, one named by the plural type and one by the
        // singular, and each led to one check with the queue's hash and device id.
        EXPECT_EQ(checks, (std::vector<std::string>{"org-hash dev-b", "org-hash dev-b"}));
    }
    // Without staff chat on this build the check is passed over and the
    // frames after it are still applied.
    lan::chat_port() = lan::ChatPort{};
    // A key row comes first, so the check would be due here; the restoration behind it shows that
    // the queue carried on.
    handler_(key_row("org_device_keys", "dev-d"));
    handler_(restore("p-9"));
    wait_seen(6);
    ::testing::internal::GetCapturedStderr();
    lan::chat_port() = saved_chat;
    EXPECT_EQ(seen().back(), "EntityRestore p-9 as dev-b");
}

// A key verified by another road (a new connection's catch-up) is noticed by
// the periodic re-check, and what waits on it (a held history request) goes
// on: frames that keep arriving do not put that re-check off.
TEST_F(InboundQueueTest, TheDeviceKeyReCheckComesDueWhileFramesKeepArriving) {
    constexpr auto interval = 30ms;
    // Held before anything is pushed, so that p-1 stays in the applier and the other two wait
    // behind it.
    open_gate(false);
    start(lan::kInboundByteCap, interval);
    for (const char* id : {"p-1", "p-2", "p-3"}) handler_(del(id));
    // The first frame is in hand while the others wait for longer than the
    // interval: the queue is never idle, yet the re-check has come due.
    std::this_thread::sleep_for(3 * interval);
    open_gate(true);
    // Three frames and one re-check, since both are written to the same list.
    wait_seen(3 + 1);
    const std::vector<std::string> order = seen();
    // Gives the position of an entry, or the size of the list when it is missing.
    auto at = [&](const std::string& entry) { return std::find(order.begin(), order.end(), entry) - order.begin(); };
    const auto first_check = at("re-check");
    // A missing re-check would have the position order.size(), so this makes sure that one ran
    // before the order is compared.
    ASSERT_LT(first_check, static_cast<std::ptrdiff_t>(order.size())) << ::testing::PrintToString(order);
    // The re-check has to run between frames, before p-2, and not wait until the backlog is empty.
    EXPECT_LT(first_check, at("EntityDelete p-2 as dev-b")) << ::testing::PrintToString(order);
}

}  // namespace
}  // namespace talvenora::testing
