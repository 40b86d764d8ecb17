// A chat file through the real bridge: the upload's body limit leaves the
// refusal of one byte too many to the command, and both raw forms (the bare
// body, and the bytes road's body beside its arguments) reach it.
#include <gtest/gtest.h>

#include "access/session_state.hpp"
#include "app/application.hpp"
#include "app/bridge.hpp"
#include "chat/store.hpp"
#include "core/json.hpp"
#include "db/database.hpp"
#include "support/http_client.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;
using core::Json;
using talvenora::testing::http_request;

namespace {

struct ChatUploadRoad : ::testing::Test {
    talvenora::testing::TempHome home;
    app::Application application;
    app::Bridge bridge{application.dispatcher, application.events, app::BridgeOptions{}};
    std::string token;
    std::uint16_t port = 0;

    void SetUp() override {
        db::open_database(std::string("org-a"), application.states, nullptr);
        application.states.try_get<access::SessionState>()->set_user_id(std::string("u-a"));
        bridge.start();
        port = bridge.port();
        auto url = bridge.launch_url();
        token = url.substr(url.find("token=") + 6);
    }
    void TearDown() override { bridge.stop(); }

    talvenora::testing::HttpResponse upload(const std::string& body, bool with_args = false) {
        std::map<std::string, std::string> headers{{"X-Talvenora-Token", token},
                                                   {"Content-Type", "application/octet-stream"},
                                                   {"X-Room-Id", chat::org_room_id("org-a")},
                                                   {"X-Mime", "application/pdf"}};
        if (with_args) headers["X-Talvenora-Args"] = "{}";
        return http_request(port, "POST", "/ipc/chat_attach_upload", headers, body);
    }
};

}  // namespace

TEST_F(ChatUploadRoad, TheLimitIsTheCommandsOwn) {
    std::string body(157'286'400, 'q');
    auto accepted = upload(body);
    ASSERT_EQ(accepted.status, 200);
    Json ok = core::parse_strict(accepted.body);
    ASSERT_TRUE(ok.contains("ok")) << accepted.body.substr(0, 200);
    EXPECT_EQ(ok["ok"]["byteSize"], 157'286'400);

    body.push_back('q');
    auto refused = upload(body);
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body, R"({"error":"Attachment exceeds the 150 MB limit."})");
}

TEST_F(ChatUploadRoad, BothRawFormsReachTheCommand) {
    for (bool with_args : {false, true}) {
        auto r = upload("a small file", with_args);
        ASSERT_EQ(r.status, 200);
        Json answer = core::parse_strict(r.body);
        ASSERT_TRUE(answer.contains("ok")) << r.body;
        EXPECT_EQ(answer["ok"]["byteSize"], 12);
    }
    auto json = http_request(port, "POST", "/ipc/chat_attach_upload",
                             {{"X-Talvenora-Token", token}, {"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(json.body, R"({"error":"Attachment upload requires a raw request body."})");
}
