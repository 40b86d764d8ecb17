// The hosting computer's answer to a removal it did not take: the refusal is
// listed by the running server and the sender alone is told, once.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "lan/net/channel_key.hpp"
#include "lan/net/devices.hpp"
#include "lan/net/server.hpp"
#include "lan/wire/messages.hpp"
#include "runtime/channels.hpp"
#include "runtime/runtime.hpp"
#include "support/stderr_capture.hpp"

namespace talvenora::testing {
namespace {

namespace wire = lan::wire;

// Runs a real server on the loopback address and calls push_removal_refusal on the state that
// server shares, so one call can be followed both ways: into the directed queue of the sender's
// connection and into the list the server reports. Connections are entered in the state by hand,
// without sockets, and the test keeps the receiving end of each queue. The channel key is obtained
// before the server starts, and the same key later opens the sealed frame.
class RemovalRefused : public ::testing::Test {
protected:
    void SetUp() override {
        // The hosting computer holds the channel key; the frame goes out sealed with it.
        key_ = lan::require_org_channel_key(org_hash_);
        state_ = lan::make_server_state(nullptr);
        lan::ServerConfig config;
        // The server gets a plain pointer. The runtime is declared before the server among the
        // members, so it is destroyed after it.
        config.runtime = &runtime_;
        config.own_device_id = "dev-host";
        config.org_hash = org_hash_;
        config.bind_address = "127.0.0.1";
        config.state = state_;
        config.roster_interval = std::chrono::milliseconds(0);
        server_ = lan::LanServer::start(std::move(config));
    }
    void TearDown() override { server_->stop(); }

    // A registered connection of `device` whose directed frames the test reads.
    runtime::QueueReceiver<std::string> connect(const std::string& device) {
        // The sending half goes into the connection and the receiving half to the test. A device
        // counts as connected here just by its entry in this map, which is what separates the
        // first test from the second.
        auto [tx, rx] = runtime::bounded_queue<std::string>(lan::kDirectedQueueCapacity);
        auto s = state_->write();
        s->connections[device].device_id = device;
        s->connections[device].frame_queue = std::make_shared<runtime::QueueSender<std::string>>(std::move(tx));
        // A structured binding is not moved implicitly on return, so the move has to be written
        // out.
        return std::move(rx);
    }

    runtime::Runtime runtime_{1, 1, 1};
    std::string org_hash_ = core::short_hash("org-removal-refused");
    crypto::Key32 key_{};
    lan::SharedServerState state_;
    std::shared_ptr<lan::LanServer> server_;
};

TEST_F(RemovalRefused, TheSenderAloneIsToldAndTheServerListsIt) {
    auto sender = connect("dev-sender");
    auto bystander = connect("dev-bystander");
    ::testing::internal::CaptureStderr();
    lan::push_removal_refusal(*state_, org_hash_, "dev-sender", "dev-target", lan::kNotAdministrator);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[LocalSync] did not take the removal of dev-target from dev-sender: not_administrator\n");

    // No waiting: the frame must already be queued when the push returns.
    auto frame = sender.recv_for(std::chrono::milliseconds(0));
    ASSERT_TRUE(frame);
    auto message = wire::parse_sync_message(*frame);
    auto* sealed = std::get_if<wire::EncryptedPayload>(&message);
    ASSERT_TRUE(sealed) << *frame;
    // The assignment replaces the variant's content, so the sealed pointer must not be used past
    // this line.
    message = lan::open_frame(key_, org_hash_, *sealed);
    auto* refused = std::get_if<wire::RemovalRefusedPayload>(&message);
    ASSERT_TRUE(refused) << *frame;
    // The payload names the device whose removal was refused and the reason. The sender is not in
    // it, being the one who receives it.
    EXPECT_EQ(*refused, (wire::RemovalRefusedPayload{"dev-target", "not_administrator"}));
    EXPECT_FALSE(bystander.recv_for(std::chrono::milliseconds(0)));

    auto listed = server_->removal_refusals();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].by_device_id, "dev-sender");
    EXPECT_EQ(listed[0].device_id, "dev-target");
    EXPECT_EQ(listed[0].reason, "not_administrator");
}

TEST_F(RemovalRefused, AnAbsentSenderIsNotToldButTheListKeepsTheLatestTwenty) {
    ::testing::internal::CaptureStderr();
    lan::push_removal_refusal(*state_, org_hash_, "dev-gone", "dev-target", lan::kAuthorNotVerified);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // A search rather than an exact match, since the line about the refusal itself may be written
    // as well.
    EXPECT_NE(err.find("[LocalSync] could not tell dev-gone that its removal of dev-target was not taken; this "
                       "screen lists it\n"),
              std::string::npos)
        << err;

    talvenora::testing::StderrCapture captured;
    // Sender and target are the same as before and only the reason differs, so this replaces the
    // entry instead of adding one.
    lan::push_removal_refusal(*state_, org_hash_, "dev-gone", "dev-target", lan::kRestoredSince);
    auto listed = server_->removal_refusals();
    ASSERT_EQ(listed.size(), 1u);  // the pair's second refusal replaced its first
    EXPECT_EQ(listed[0].reason, "restored_since");
    // With dev-target already listed, these twenty new targets make 21 pairs, one more than the
    // list keeps. The entry for dev-target goes, leaving dev-0 to dev-19, oldest first.
    for (int i = 0; i < 20; ++i)
        lan::push_removal_refusal(*state_, org_hash_, "dev-gone", "dev-" + std::to_string(i), lan::kAuthorNotVerified);
    captured.take();
    listed = server_->removal_refusals();
    ASSERT_EQ(listed.size(), 20u);  // the 21st pair pushed out the oldest
    EXPECT_EQ(listed.front().device_id, "dev-0");
    EXPECT_EQ(listed.back().device_id, "dev-19");
}

}  // namespace
}  // namespace talvenora::testing
