// A chat file through the real bridge: a body longer than the command allows
// is refused with the command's own text on its declared length, before any
// of it is read, and both raw forms (the bare body, and the bytes road's body
// beside its arguments) reach the command.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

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

// The application is declared before the bridge, which is built from its dispatcher and events.
struct ChatUploadRoad : ::testing::Test {
    talvenora::testing::TempHome home;
    app::Application application;
    app::Bridge bridge{application.dispatcher, application.events, app::BridgeOptions{}};
    std::string token;
    std::uint16_t port = 0;

    // Opens the database for org-a and sets the user before the bridge starts, so the session is
    // in place by the first request. The uploads go to the room whose id is made from the same
    // org-a.
    void SetUp() override {
        db::open_database(std::string("org-a"), application.states, nullptr);
        application.states.try_get<access::SessionState>()->set_user_id(std::string("u-a"));
        bridge.start();
        port = bridge.port();
        auto url = bridge.launch_url();
        token = url.substr(url.find("token=") + 6);
    }
    // Stops the bridge while the application and the temporary home still exist, since members are
    // destroyed after TearDown.
    void TearDown() override { bridge.stop(); }

    // The room and the file type travel in their own headers in both forms. with_args adds an
    // empty argument object, which is what turns the bare body into the bytes road's form.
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
    // Exactly 150 * 1024 * 1024 bytes, the largest size the command takes. The next test declares
    // one byte more.
    std::string body(157'286'400, 'q');
    auto accepted = upload(body);
    ASSERT_EQ(accepted.status, 200);
    Json ok = core::parse_strict(accepted.body);
    ASSERT_TRUE(ok.contains("ok")) << accepted.body.substr(0, 200);
    EXPECT_EQ(ok["ok"]["byteSize"], 157'286'400);
}

TEST_F(ChatUploadRoad, ABodyOverTheLimitIsRefusedOnItsHead) {
    // Only the head is sent; the answer comes without waiting for the body.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Without this timeout, a server that waited for the body would hang the test; with it, recv
    // gives up after ten seconds and the checks fail on an empty answer.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string head = "POST /ipc/chat_attach_upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nX-Talvenora-Token: " + token +
                             "\r\nContent-Type: application/octet-stream\r\nX-Room-Id: " + chat::org_room_id("org-a") +
                             "\r\nX-Mime: application/pdf\r\nContent-Length: 157286401\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // The refusal has status 200 because it is the command's own error, not the 413 that the
    // bridge gives for a request too large to read.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    // Matching from the blank line to the end shows that the body is exactly this JSON, with
    // nothing before or after it.
    EXPECT_TRUE(answer.ends_with(
        "\r\n\r\n"
        R"({"error":"Attachment exceeds the 150 MB limit.","code":"ATTACHMENT_EXCEEDS_150_MB_LIMIT"})"))
        << answer;
}

TEST_F(ChatUploadRoad, BothRawFormsReachTheCommand) {
    for (bool with_args : {false, true}) {
        auto r = upload("a small file", with_args);
        ASSERT_EQ(r.status, 200);
        Json answer = core::parse_strict(r.body);
        ASSERT_TRUE(answer.contains("ok")) << r.body;
        // "a small file" is 12 characters, so the byte count is that of the body alone in both
        // forms.
        EXPECT_EQ(answer["ok"]["byteSize"], 12);
    }
    // This request also lacks the room and type headers, yet the error is about the missing raw
    // body, so that check is reported ahead of them.
    auto json = http_request(port, "POST", "/ipc/chat_attach_upload",
                             {{"X-Talvenora-Token", token}, {"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(
        json.body,
        R"({"error":"Attachment upload requires a raw request body.","code":"ATTACHMENT_UPLOAD_REQUIRES_RAW_REQUEST"})");
}
