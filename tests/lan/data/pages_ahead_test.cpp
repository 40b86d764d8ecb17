// Catch-up between two real database files through the follower's inbound
// queue and the real data port: the next page is asked for while the page
// before it applies, pages still land one at a time in order, and the stored
// cursor follows only what landed. A stand-in host on its own thread answers
// each request with a page of A's log built with a small byte budget, so a
// few dozen rows make many pages.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/lan_data_port.hpp"
#include "fixture.hpp"
#include "lan/data/catch_up_page.hpp"
#include "lan/data/cursor.hpp"
#include "lan/net/data_port.hpp"
#include "lan/net/inbound_queue.hpp"

namespace talvenora::testing {
namespace {

namespace wire = lan::wire;
using namespace std::chrono_literals;

constexpr std::size_t kPageBudget = 4000;
constexpr int kRows = 40;

std::string range(const wire::SyncResponsePayload& page) {
    return std::to_string(page.since_version) + "-" + std::to_string(page.current_version) +
           (page.retry_pass ? " retry" : "");
}

class PagesAhead : public TwoComputers {
protected:
    void SetUp() override {
        TwoComputers::SetUp();
        saved_ = lan::data_port();
        app::install_lan_data_port(events_b_);
        auto real = lan::data_port().apply_sync_response;
        lan::data_port().apply_sync_response = [this, real](db::Pool& pool, const wire::SyncResponsePayload& page,
                                                            const std::vector<wire::ChangeKey>& held,
                                                            const std::string& own, core::EventBus* events,
                                                            std::mutex* lock) {
            note("apply " + range(page));
            {
                std::unique_lock g(m_);
                ++applies_;
                cv_.notify_all();
                cv_.wait(g, [&] { return applies_ != hold_at_; });
            }
            auto out = real(pool, page, held, own, events, lock);
            note("applied " + range(page));
            return out;
        };
        for (int i = 0; i < kRows; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "p-%03d", i);
            insert_a("patients", id, Json{{"first_name", "Ana" + std::to_string(i)}, {"last_name", "Ruiz"}});
        }
        host_ = std::thread([this] { serve(); });
    }
    void TearDown() override {
        {
            std::lock_guard g(m_);
            hold_at_ = -1;
            host_stopping_ = true;
        }
        cv_.notify_all();
        host_.join();
        disconnect();
        lan::data_port() = saved_;
        TwoComputers::TearDown();
    }

    // The stand-in host: one request at a time, in the order received.
    void serve() {
        for (;;) {
            std::unique_lock g(m_);
            cv_.wait(g, [&] { return host_stopping_ || !requests_.empty(); });
            if (host_stopping_) return;
            wire::SyncRequestPayload request = requests_.front();
            requests_.pop_front();
            host_busy_ = true;
            g.unlock();
            wire::SyncResponsePayload page = lan::data::build_catch_up_page(*a_, request, "dev-a", kPageBudget);
            bool poisoned = false;
            for (const auto& e : page.changes) poisoned = poisoned || e.entity_id == poisoned_id_;
            g.lock();
            if (poisoned && !page.retry_pass) poisoned_page_ = page.since_version;
            pages_.push_back(range(page));
            lan::InboundHandler push = handler_;
            ++moves_;
            g.unlock();
            if (push) push(page);
            push = nullptr;
            g.lock();
            host_busy_ = false;
            cv_.notify_all();
        }
    }
    void ask(const wire::SyncRequestPayload& r) {
        note("ask " + std::to_string(r.since_version) + (r.retry_pass ? " retry" : ""));
        std::lock_guard g(m_);
        requests_.push_back(r);
        ++moves_;
        cv_.notify_all();
    }
    void note(const std::string& what) {
        std::lock_guard g(m_);
        notes_.push_back(what);
    }
    // A follower link to the stand-in host: a new queue, and the first
    // request from B's cursor toward A as a connection sends it.
    void connect() {
        lan::InboundOptions o;
        o.pool = b_;
        o.own_device_id = [] { return std::string("dev-b"); };
        o.events = &events_b_;
        o.reply = [this](wire::SyncMessage m) -> std::optional<std::string> {
            ask(std::get<wire::SyncRequestPayload>(m));
            return std::nullopt;
        };
        queue_ = lan::InboundQueue::start(std::move(o));
        {
            std::lock_guard g(m_);
            handler_ = queue_->handler();
        }
        ask(lan::data::carry_over_sync_cursor(*b_, "dev-a", lan::data::current_change_position(*a_)));
    }
    // The link goes: the queue stops, the frame in hand finishes, the frames
    // waiting are dropped, and the consumer is joined.
    void disconnect() {
        lan::InboundHandler dropped;
        {
            std::lock_guard g(m_);
            dropped = std::move(handler_);
            handler_ = nullptr;
        }
        if (queue_) queue_->stop();
        dropped = nullptr;
        queue_.reset();
    }
    // Waits (bounded) until no request, page or apply is in flight.
    void wait_idle() {
        for (int i = 0; i < 2000; ++i) {
            std::this_thread::sleep_for(5ms);
            std::uint64_t before = 0;
            {
                std::lock_guard g(m_);
                if (!requests_.empty() || host_busy_) continue;
                before = moves_;
            }
            if (queue_->waiting_bytes() != 0) continue;
            std::this_thread::sleep_for(20ms);
            std::lock_guard g(m_);
            if (moves_ == before && requests_.empty() && !host_busy_ && queue_->waiting_bytes() == 0) return;
        }
        ADD_FAILURE() << "the catch-up did not come to rest";
    }
    std::vector<std::string> notes() {
        std::lock_guard g(m_);
        return notes_;
    }
    std::string cursor() { return on_b("SELECT value FROM settings WHERE key = 'lan_sync_last_version:dev-a'"); }
    static std::string rows(db::Pool& pool) {
        return text(pool,
                    "SELECT COUNT(*) || ':' || group_concat(id || '=' || first_name || ' ' || last_name, ',') FROM "
                    "(SELECT * FROM patients WHERE id LIKE 'p-%' ORDER BY id)");
    }
    // The stamps a write set (a received row also holds the zero stamp of
    // each field its writer never set).
    static std::string stamps(db::Pool& pool) {
        return text(
            pool,
            "SELECT COUNT(*) || ':' || group_concat(entity_id || '.' || field_name || '@' || updated_at || '/' "
            "|| device_id, ',') FROM (SELECT * FROM field_timestamps WHERE entity_type = 'patient' AND "
            "entity_id LIKE 'p-%' AND updated_at > '1970-01-01T00:00:00.000000000Z' ORDER BY entity_id, field_name)");
    }
    // Checks that B now holds exactly A's rows and stamps, and that its
    // cursor stands at A's newest position.
    void expect_equal() {
        EXPECT_EQ(rows(*b_), rows(*a_));
        EXPECT_EQ(stamps(*b_), stamps(*a_));
        EXPECT_EQ(cursor(), std::to_string(lan::data::current_change_position(*a_)));
    }

    lan::DataPort saved_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<wire::SyncRequestPayload> requests_;
    std::vector<std::string> notes_, pages_;
    std::uint64_t moves_ = 0;
    bool host_busy_ = false, host_stopping_ = false;
    int applies_ = 0, hold_at_ = -1;
    std::string poisoned_id_ = "-";
    std::int64_t poisoned_page_ = -1;
    lan::InboundHandler handler_;
    std::shared_ptr<lan::InboundQueue> queue_;
    std::thread host_;
};

// Each page that has more after it is asked past before it has applied, no
// page is asked for twice, pages apply one at a time in order; an entry that
// fails keeps the cursor before its page while the later pages still land,
// the retry pass goes over it once from there, and once it can land the next
// connection ends with B equal to A.
TEST_F(PagesAhead, PagesAreAskedAheadAndAFailedEntryHoldsTheCursorBeforeItsPage) {
    poisoned_id_ = "p-025";
    b_->execute(
        "CREATE TRIGGER poison AFTER INSERT ON patients WHEN NEW.id = 'p-025' BEGIN SELECT RAISE(ABORT, 'poisoned "
        "row'); END");
    ::testing::internal::CaptureStderr();
    connect();
    wait_idle();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto seen = notes();
    ASSERT_GE(poisoned_page_, 0) << "the poisoned row travelled on no page";

    std::vector<std::int64_t> asked;
    std::string applying;
    int ahead = 0, ordinary = 0, retries = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const std::string& n = seen[i];
        if (n.starts_with("ask ")) {
            if (n.ends_with(" retry"))
                ++retries;
            else
                asked.push_back(std::stoll(n.substr(4)));
            continue;
        }
        if (n.starts_with("apply ")) {
            ASSERT_EQ(applying, "") << "a page began while " << applying << " applied";
            applying = n.substr(6);
            continue;
        }
        ASSERT_EQ(n, "applied " + applying);
        applying.clear();
        if (n.ends_with(" retry")) continue;
        ++ordinary;
        // A page with more after it: the request from its end was sent
        // before it finished applying.
        const std::string end = n.substr(n.find('-') + 1);
        if (std::stoll(end) == lan::data::current_change_position(*a_)) continue;
        bool before = false;
        for (std::size_t j = 0; j < i; ++j) before = before || seen[j] == "ask " + end;
        EXPECT_TRUE(before) << "page ending at " << end << " was not asked past before it applied";
        ++ahead;
    }
    EXPECT_GE(ordinary, 5);
    EXPECT_EQ(ahead, ordinary - 1);
    for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_LT(asked[i - 1], asked[i]) << "a page asked twice";
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(seen.back().rfind("applied " + std::to_string(poisoned_page_) + "-", 0), 0u) << seen.back();
    EXPECT_NE(err.find("poisoned row"), std::string::npos) << err;

    // Everything but the failed entry landed, the cursor did not pass it.
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM patients WHERE id LIKE 'p-%'"), kRows - 1);
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM patients WHERE id = 'p-025'"), 0);
    EXPECT_EQ(cursor(), std::to_string(poisoned_page_));
    EXPECT_EQ(on_b("SELECT entity_id || ' ' || peer_device_id FROM sync_stuck_changes"), "p-025 dev-a");

    b_->execute("DROP TRIGGER poison");
    disconnect();
    connect();
    wait_idle();
    expect_equal();
    EXPECT_EQ(count_b("SELECT COUNT(*) FROM sync_stuck_changes"), 0);
}

// The link drops while the third page applies and the fourth, already asked
// for, is on its way: the page in hand finishes and moves the cursor, the
// page ahead is dropped unapplied, and the next connection resumes from the
// stored cursor and ends with B equal to A.
TEST_F(PagesAhead, ALinkDroppedWithAPageAheadInFlightResumesFromTheStoredCursor) {
    hold_at_ = 3;
    connect();
    {
        std::unique_lock g(m_);
        // The third apply waits; the host answers the request it sent ahead.
        ASSERT_TRUE(cv_.wait_for(g, 20s, [&] { return applies_ == 3 && pages_.size() == 4 && !host_busy_; }))
            << applies_ << " applies, " << pages_.size() << " pages";
    }
    EXPECT_GT(queue_->waiting_bytes(), 0u);
    const std::string third = notes().back().substr(6);
    queue_->stop();
    {
        std::lock_guard g(m_);
        hold_at_ = -1;
    }
    cv_.notify_all();
    disconnect();
    // Only the pages before the drop and the one in hand landed.
    const auto seen = notes();
    EXPECT_EQ(seen.back(), "applied " + third);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& n) { return n.starts_with("apply "); }), 3);
    EXPECT_EQ(cursor(), third.substr(third.find('-') + 1));
    EXPECT_LT(count_b("SELECT COUNT(*) FROM patients WHERE id LIKE 'p-%'"), kRows);

    connect();
    wait_idle();
    const auto resumed = notes();
    ASSERT_GT(resumed.size(), seen.size());
    EXPECT_EQ(resumed[seen.size()], "ask " + third.substr(third.find('-') + 1));
    expect_equal();
}

}  // namespace
}  // namespace talvenora::testing
