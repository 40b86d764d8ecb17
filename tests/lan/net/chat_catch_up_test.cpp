// Chat's catch-up steps on a migrated database and the test clock: the
// 90-second throttle of room-key and history requests, and the outbox pass
// with its attempt limit.
#include "lan/net/chat_catch_up.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"
#include "lan/net/client.hpp"
#include "lan_fixture.hpp"

namespace talvenora::testing {
namespace {

namespace wire = lan::wire;

class ChatCatchUp : public LanFixture {
protected:
    void SetUp() override {
        LanFixture::SetUp();
        core::Clock::set_source([this] { return now_; });
    }
    void TearDown() override {
        core::Clock::set_source({});
        LanFixture::TearDown();
    }
    lan::ChatRequestSender recording() {
        return [this](const wire::SyncMessage& frame) -> std::optional<lan::SendFailure> {
            sent_.push_back(frame);
            return std::nullopt;
        };
    }
    std::int64_t count(const std::string& text) { return pool_->acquire()->query_int(text); }
    static std::string payload(const std::string& message_id) {
        wire::ChatEnvelopePayload e;
        e.message_id = message_id;
        e.room_id = "r1";
        e.key_epoch = 1;
        e.room_kind = "group";
        e.targets = {"dev-stale"};
        e.sender_device_id = "dev-me";
        e.sealed_row_b64 = "c2VhbGVk";
        e.kind = "message";
        return core::dump_compact(core::parse_strict(wire::sync_message_to_json(e)).at("payload"));
    }
    void outbox(const std::string& id, const std::string& message, const std::string& target, int attempts,
                const std::string& envelope_text, int order) {
        auto conn = pool_->acquire();
        conn->prepare(
                "INSERT INTO chat_outbox (id, message_id, room_id, target_device_id, sealed_envelope, attempts, "
                "queued_at) VALUES (?, ?, 'r1', ?, ?, ?, datetime('now', '-1 hour', '+' || ? || ' seconds'))")
            .bind(1, id)
            .bind(2, message)
            .bind(3, target)
            .bind(4, envelope_text)
            .bind(5, attempts)
            .bind(6, order)
            .run();
    }

    core::TimePoint now_ = core::TimePoint{} + std::chrono::hours(24 * 365 * 56);
    std::vector<wire::SyncMessage> sent_;
};

TEST_F(ChatCatchUp, RequestsRepeatOnlyAfterNinetySeconds) {
    sql("INSERT INTO chat_rooms (id, kind) VALUES ('r1', 'group'), ('r-org', 'org'), ('r-left', 'direct')");
    sql("INSERT INTO chat_room_members (id, room_id, user_id, left_at) VALUES ('m1', 'r1', 'u1', NULL), "
        "('m2', 'r-org', 'u1', NULL), ('m3', 'r-left', 'u1', '2026-01-01')");
    sql("INSERT INTO chat_messages (id, room_id, sender_user_id, kind, sent_at) VALUES "
        "('x1', 'r1', 'u2', 'text', 'hlc-5'), ('x2', 'r1', 'u2', 'text', 'hlc-7')");
    lan::KeyRequestLog log;
    const auto start = now_;
    struct Step {
        int at_seconds;
        bool sent;
    };
    // A second request 89 s after the first is skipped; one 90 s after it is sent.
    for (const Step& step : {Step{0, true}, Step{89, false}, Step{90, true}, Step{100, false}}) {
        SCOPED_TRACE(step.at_seconds);
        now_ = start + std::chrono::seconds(step.at_seconds);
        sent_.clear();
        lan::request_missing_room_keys(std::string("u1"), "dev-me", *pool_, log, recording());
        lan::request_chat_history(std::string("u1"), "dev-me", *pool_, log, recording());
        if (!step.sent) {
            EXPECT_TRUE(sent_.empty());
            continue;
        }
        ASSERT_EQ(sent_.size(), 2u);
        EXPECT_EQ(std::get<wire::ChatRoomKeyRequestPayload>(sent_[0]),
                  (wire::ChatRoomKeyRequestPayload{"r1", "dev-me"}));
        const auto history = std::get<wire::ChatHistoryRequestPayload>(sent_[1]);
        EXPECT_EQ(history.requesting_device_id, "dev-me");
        EXPECT_TRUE(history.room_ids.empty());
        EXPECT_EQ(history.since_hlc, "hlc-7");
        EXPECT_EQ(history.since_hlc_by_room, (std::map<std::string, std::string>{{"r1", "hlc-7"}}));
    }
    // Without a user nothing is asked for.
    now_ = start + std::chrono::hours(1);
    sent_.clear();
    lan::request_missing_room_keys(std::nullopt, "dev-me", *pool_, log, recording());
    lan::request_chat_history(std::nullopt, "dev-me", *pool_, log, recording());
    EXPECT_TRUE(sent_.empty());
}

// A computer that hosts for a moment before it follows asks while nobody is
// connected: those requests reached no device and are asked again on the
// link that comes, not 90 s later. A failed send still counts as asked.
TEST_F(ChatCatchUp, RequestsThatReachedNoDeviceAreAskedAgainAtOnce) {
    sql("INSERT INTO chat_rooms (id, kind) VALUES ('r1', 'group')");
    sql("INSERT INTO chat_room_members (id, room_id, user_id) VALUES ('m1', 'r1', 'u1')");
    lan::KeyRequestLog log;
    std::optional<lan::SendFailure> answer =
        lan::SendFailure{lan::SendFailureKind::NoDeviceReceived, lan::kNoDeviceReceived};
    auto sender = [&](const wire::SyncMessage& frame) -> std::optional<lan::SendFailure> {
        sent_.push_back(frame);
        return answer;
    };
    auto ask = [&] {
        sent_.clear();
        lan::request_missing_room_keys(std::string("u1"), "dev-me", *pool_, log, sender);
        lan::request_chat_history(std::string("u1"), "dev-me", *pool_, log, sender);
        return sent_.size();
    };
    EXPECT_EQ(ask(), 2u);
    now_ += std::chrono::seconds(1);
    answer.reset();
    EXPECT_EQ(ask(), 2u) << "the unreached requests were counted as asked";
    now_ += std::chrono::seconds(1);
    EXPECT_EQ(ask(), 0u);

    lan::KeyRequestLog failing;
    // A full queue is a failure like any other here: the request counts as asked.
    answer = lan::SendFailure{lan::SendFailureKind::QueueFull, lan::kSendQueueFull};
    ::testing::internal::CaptureStderr();
    sent_.clear();
    lan::request_chat_history(std::string("u1"), "dev-me", *pool_, failing, sender);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(lan::kSendQueueFull), std::string::npos);
    answer.reset();
    now_ += std::chrono::seconds(1);
    lan::request_chat_history(std::string("u1"), "dev-me", *pool_, failing, sender);
    EXPECT_EQ(sent_.size(), 1u);
}

// A follower whose election moved on before its link connected (it dialled
// a computer that then was not the host) stops that link with its queued
// history request unsent; the next link's catch-up, seconds later, asks
// again. A link that brought an answer back holds the throttle as before.
TEST_F(ChatCatchUp, AHistoryRequestGoneWithALinkThatBroughtNoAnswerIsAskedAgainOnTheNext) {
    lan::KeyRequestLog log;
    auto link = [] { return std::make_shared<runtime::RwLock<lan::FollowerLinkState>>(); };
    const lan::FollowerLink dialled = link(), host = link(), later = link();
    struct Step {
        const char* what;
        lan::FollowerLink through;
        bool sent;
    };
    for (const Step& step :
         {Step{"the first link", dialled, true}, Step{"the same link again", dialled, false},
          Step{"the next link, the first one unanswered", host, true}, Step{"hosting, with no link", nullptr, false}}) {
        SCOPED_TRACE(step.what);
        now_ += std::chrono::seconds(2);
        sent_.clear();
        EXPECT_EQ(lan::request_chat_history(std::string("u1"), "dev-me", *pool_, log, recording(), step.through),
                  step.sent);
        EXPECT_EQ(sent_.size(), step.sent ? 1u : 0u);
    }
    host->write()->history_answered = true;
    now_ += std::chrono::seconds(2);
    EXPECT_FALSE(lan::request_chat_history(std::string("u1"), "dev-me", *pool_, log, recording(), later))
        << "the host's link answered";
}

TEST_F(ChatCatchUp, OutboxPassCountsAttemptsBeforeSendingAndDropsRowsPastFifty) {
    outbox("o1", "m1", "dev-a", 0, payload("m1"), 1);
    outbox("o2", "m1", "dev-b", 3, payload("m1"), 2);
    outbox("o3", "m2", "dev-a", 50, payload("m2"), 3);
    outbox("o4", "m3", "dev-a", 51, payload("m3"), 4);
    outbox("o5", "m4", "dev-a", 0, "not json", 5);
    std::vector<wire::ChatEnvelopePayload> sent;
    std::vector<std::int64_t> attempts_at_send;
    auto send = [&](wire::ChatEnvelopePayload e) -> std::optional<std::string> {
        attempts_at_send.push_back(count("SELECT attempts FROM chat_outbox WHERE id = 'o1'"));
        sent.push_back(std::move(e));
        return std::nullopt;
    };
    lan::resend_chat_outbox(*pool_, send);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].message_id, "m1");
    EXPECT_EQ(sent[0].targets, (std::vector<std::string>{"dev-a", "dev-b"}));
    EXPECT_EQ(sent[1].message_id, "m2");
    EXPECT_EQ(attempts_at_send, (std::vector<std::int64_t>{1, 1}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_outbox WHERE id = 'o4'"), 0);
    EXPECT_EQ(count("SELECT attempts FROM chat_outbox WHERE id = 'o3'"), 51);
    EXPECT_EQ(count("SELECT attempts FROM chat_outbox WHERE id = 'o5'"), 0);

    // The row counted to 51 goes at the next pass, before anything is sent.
    sent.clear();
    lan::resend_chat_outbox(*pool_, send);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_outbox WHERE id = 'o3'"), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message_id, "m1");
}

}  // namespace
}  // namespace talvenora::testing
