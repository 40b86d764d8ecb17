/*
 * Tests the local HTTP and WebSocket server through which the interface calls commands, loads its
 * files and receives events. Most tests share a fixture that puts a bridge on a whole Application;
 * the others wire registry, dispatcher and runtime by hand, to hold a command open, lower a limit
 * or count threads. Requests travel over real sockets to the dispatcher or the plugin handler, and
 * answers come back as {"ok":...} or {"error":...} text, mostly compared exactly. Each test starts
 * the bridge before it asks for the port and the launch URL, which carries the token that commands
 * and events require.
 */
#include "app/bridge.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "app/application.hpp"
#include "app/assets.hpp"
#include "core/json.hpp"
#include "core/refusals.hpp"
#include "gated_command.hpp"
#include "support/http_client.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;
using talvenora::testing::http_request;

namespace {

// Members are built in this order and destroyed in reverse. The bridge is given the application's
// dispatcher and events, so it must come after the application and go before it; the temporary
// home spans the life of both.
struct BridgeFixture : ::testing::Test {
    talvenora::testing::TempHome home;
    app::Application application;
    app::Bridge bridge{application.dispatcher, application.events, app::BridgeOptions{}};
    std::string token;
    std::uint16_t port = 0;

    void SetUp() override {
        bridge.start();
        port = bridge.port();
        auto url = bridge.launch_url();
        // "token=" is six characters long, and everything after it is taken, so the token has to
        // be the last thing in the URL: "?token=abc" gives "abc".
        token = url.substr(url.find("token=") + 6);
    }
    // The one header that lets a request through. Tests that need more headers copy this map and
    // add to it.
    std::map<std::string, std::string> auth() const { return {{"X-Talvenora-Token", token}}; }
};

}  // namespace

TEST_F(BridgeFixture, CommandsAnswerOkOrError) {
    auto r = http_request(port, "POST", "/ipc/trace_frontend",
                          {{"X-Talvenora-Token", token}, {"Content-Type", "application/json"}},
                          R"({"event":"e","detail":"d"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":null})");
    // An unknown command still gets a JSON body, whose code and params repeat the message's facts
    // in a form the page can use without parsing the text.
    r = http_request(port, "POST", "/ipc/nope", auth(), "{}");
    EXPECT_EQ(r.body, R"({"error":"Command nope not found","code":"COMMAND_NOT_FOUND","params":["nope"]})");
    // The body is written as raw text because a JSON object in memory could not hold the same key
    // twice. The repeat is refused rather than letting one of the two values win.
    r = http_request(port, "POST", "/ipc/trace_frontend", auth(), R"({"event":"e","event":"f","detail":""})");
    EXPECT_NE(r.body.find("duplicate field `event`"), std::string::npos) << r.body;
}

// Keys a command does not know cost no more than their text: 60,000 of them
// (about 650 KB) are read and the command answers, and one repeated among
// them is refused with the reader's words and its place.
TEST_F(BridgeFixture, AnArgumentObjectOfManyUnknownKeysIsAnswered) {
    std::string body = R"({"event":"e","detail":"d")";
    // Starting at 10000 keeps every key the same length, from k10000 to k69999. Each addition is
    // 11 bytes, such as ,"k10000":0, which makes 660,000 bytes in all.
    for (int i = 0; i < 60000; ++i) body += ",\"k" + std::to_string(10000 + i) + "\":0";
    auto r = http_request(port, "POST", "/ipc/trace_frontend", auth(), body + "}");
    EXPECT_EQ(r.body, R"({"ok":null})");

    const std::string repeated = body + R"(,"k10000":1})";
    // rfind finds the second k10000, the one that is refused. Its zero-based offset points at the
    // opening quote, and the key with both quotes is 8 characters, so adding 8 gives the one-based
    // column of the closing quote.
    const std::string column = std::to_string(repeated.rfind(R"("k10000")") + 8);
    r = http_request(port, "POST", "/ipc/trace_frontend", auth(), repeated);
    EXPECT_EQ(r.body, R"({"error":"The request could not be read: duplicate field `k10000` at line 1 column )" +
                          column +
                          R"(","code":"REQUEST_COULD_NOT_READ","params":["duplicate field `k10000` at line 1 column )" +
                          column + R"("]})");
}

TEST_F(BridgeFixture, ListsTheCommandsItHasToThePageOnly) {
    auto r = http_request(port, "GET", "/ipc", auth(), "");
    ASSERT_EQ(r.status, 200);
    auto names = core::parse_strict(r.body).at("ok").get<std::vector<std::string>>();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // Equal sizes, together with the sorted names, show that the list is the registry's own and
    // not a selection from it.
    EXPECT_EQ(names.size(), application.registry.size());
    EXPECT_NE(std::find(names.begin(), names.end(), "trace_frontend"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "nope"), names.end());
    // The token is checked for the list as for a call. With the token but the wrong method the
    // answer is 405, so the two refusals can be told apart.
    EXPECT_EQ(http_request(port, "GET", "/ipc", {}, "").status, 403);
    EXPECT_EQ(http_request(port, "POST", "/ipc", auth(), "{}").status, 405);
}

TEST_F(BridgeFixture, ADeeplyNestedArgumentIsRefusedAndTheNextCallAnswered) {
    // Deep inside an argument, where the command would copy it.
    std::string deep = R"({"event":"e","detail":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    // Column 534 follows from the text: the part before the first bracket is 22 characters, and
    // the object itself is level 1. The 511th bracket, at column 533, reaches level 512, which is
    // still allowed; the next one, at column 534, would be level 513.
    auto r = http_request(port, "POST", "/ipc/trace_frontend", auth(), deep);
    EXPECT_EQ(
        r.body,
        R"({"error":"The request could not be read: nesting deeper than 512 levels at line 1 column 534","code":"REQUEST_COULD_NOT_READ","params":["nesting deeper than 512 levels at line 1 column 534"]})");
    // A second call shows that the deep text cost only its own request and that the server still
    // answers.
    r = http_request(port, "POST", "/ipc/trace_frontend", auth(), R"({"event":"e","detail":"d"})");
    EXPECT_EQ(r.body, R"({"ok":null})");
}

TEST_F(BridgeFixture, StrangersAreRefused) {
    // Each case sends a command and a body that would succeed, so the headers alone decide. The
    // host and origin rows carry the right token: it does not make up for a foreign Host or
    // Origin.
    struct Case {
        const char* what;
        std::map<std::string, std::string> headers;
    } cases[] = {
        {"no token", {}},
        {"wrong token", {{"X-Talvenora-Token", std::string(64, 'a')}}},
        {"foreign host", {{"X-Talvenora-Token", token}, {"Host", "evil.example:" + std::to_string(port)}}},
        {"host on another port", {{"X-Talvenora-Token", token}, {"Host", "127.0.0.1:1"}}},
        {"foreign origin", {{"X-Talvenora-Token", token}, {"Origin", "http://evil.example"}}},
        {"origin on another port", {{"X-Talvenora-Token", token}, {"Origin", "http://127.0.0.1:1"}}},
        // What a browser would send by itself to any port of the address.
        {"the token as a cookie", {{"Cookie", "talvenora_token=" + token}}},
        {"the token's subprotocol outside the events socket",
         {{"Sec-WebSocket-Protocol", "talvenora-events, talvenora-token." + token}}},
    };
    for (const auto& c : cases) {
        auto r = http_request(port, "POST", "/ipc/trace_frontend", c.headers, R"({"event":"e","detail":"d"})");
        EXPECT_EQ(r.status, 403) << c.what;
        // The refusal has no body, so it does not tell the caller which check failed.
        EXPECT_EQ(r.body, "") << c.what;
    }
    // Without the token, only the interface's files are served, and only to
    // a GET or HEAD without a body.
    struct Request {
        const char* method;
        std::string target;
        const char* body;
        std::map<std::string, std::string> headers;
        int status;
    } requests[] = {
        {"GET", "/", "", {}, 200},
        {"GET", "/settings", "", {}, 200},
        {"GET", "/?token=" + std::string(64, '0'), "", {}, 403},
        {"GET", "/", "", {{"X-Talvenora-Token", std::string(64, 'a')}}, 403},
        {"GET", "/ipc", "", {}, 403},
        {"GET", "/ipc/get_current_database_info", "", {}, 403},
        {"GET", "/events", "", {}, 403},
        {"GET", "/", "{}", {}, 403},
        {"POST", "/settings", "{}", {}, 403},
        {"GET", "/", "", {{"Host", "evil.example:" + std::to_string(port)}}, 403},
    };
    // A token that is given must be right, even where none is needed: "/" is 200 with no token but
    // 403 with a wrong one, whether in the query or in the header. A GET with a body is refused as
    // well, although the same path without a body is served.
    for (const auto& q : requests) {
        auto r = http_request(port, q.method, q.target, q.headers, q.body);
        EXPECT_EQ(r.status, q.status) << q.method << " " << q.target << " " << q.body;
    }
}

// The launch URL is answered with the interface (which moves the token into
// its origin's storage), and no cookie: a browser would send one to every
// port of the address. The interface's files are served without the token.
TEST_F(BridgeFixture, LaunchUrlServesTheInterfaceWithoutACookie) {
    auto launch = http_request(port, "GET", "/?token=" + token, {});
    EXPECT_EQ(launch.status, 200);
    EXPECT_EQ(launch.header("set-cookie"), "");
    // The address of this answer contains the token; no-store keeps the browser from writing the
    // answer to its cache.
    EXPECT_EQ(launch.header("cache-control"), "no-store");

    // The bridge's own origin, port included, is accepted, unlike the foreign ones, and no token
    // is sent here.
    auto r = http_request(port, "GET", "/", {{"Origin", "http://127.0.0.1:" + std::to_string(port)}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(launch.body, r.body);
    EXPECT_NE(r.header("content-type").find("text/html"), std::string::npos);
    EXPECT_NE(r.body.find("id=\"root\""), std::string::npos);
    auto csp = r.header("content-security-policy");
    // rfind with position 0 can only match at the very start, so a result of 0 means that the
    // policy begins with this text.
    EXPECT_EQ(csp.rfind("default-src 'self'; script-src 'self' 'unsafe-inline'; ", 0), 0u) << csp;
    EXPECT_NE(csp.find("form-action 'self'"), std::string::npos);

    // Paths of the interface's own routes come back as the entry document.
    auto route = http_request(port, "GET", "/patients/123", {});
    // The path names no file, yet the answer is the same page, so reloading the browser on an
    // inner route still starts the interface.
    EXPECT_EQ(route.body, r.body);
    // Brotli when the client asks for it.
    auto br = http_request(port, "GET", "/index.html", {{"Accept-Encoding", "gzip, br"}});
    EXPECT_EQ(br.header("content-encoding"), "br");
    // Only the difference is checked: the compressed bytes are not unpacked here.
    EXPECT_NE(br.body, r.body);
}

TEST_F(BridgeFixture, BrotliOnlyWhereTheClientAcceptsIt) {
    // Fetched without an Accept-Encoding header, as the uncompressed text that the refusing cases
    // are compared with.
    auto plain = http_request(port, "GET", "/index.html", auth());
    ASSERT_EQ(plain.status, 200);
    ASSERT_EQ(plain.header("content-encoding"), "");
    // The coding is matched as a whole name in any letter case, so "BR" counts and "brotli" does
    // not. A quality of zero means refusal, however many decimals it is written with, while 0.5
    // still accepts.
    struct Case {
        const char* accept;
        bool brotli;
    } cases[] = {
        {"br", true},           {"gzip, deflate, BR", true}, {"br;q=0.5, gzip", true}, {"gzip, br;q=0", false},
        {"br; q=0.000", false}, {"gzip, deflate", false},    {"brotli", false},
    };
    for (const auto& c : cases) {
        auto headers = auth();
        headers["Accept-Encoding"] = c.accept;
        auto r = http_request(port, "GET", "/index.html", headers);
        EXPECT_EQ(r.header("content-encoding"), c.brotli ? "br" : "") << c.accept;
        // A brotli body is compressed and cannot equal the plain one, so only the other cases
        // compare bodies.
        if (!c.brotli) {
            EXPECT_EQ(r.body, plain.body) << c.accept;
        }
    }
}

TEST_F(BridgeFixture, FrameworkCommandsNeverReachTheFilterOrTheDispatcher) {
    std::atomic<int> filtered{0};
    // The filter refuses whatever it is asked about and counts the questions, so a plugin call
    // that came through it would show both in the answer and in the count.
    application.dispatcher.set_permission_filter([&](const std::string&) -> std::optional<core::CommandError> {
        ++filtered;
        return core::permission_refusal("everything");
    });
    application.install_plugins({});
    // Names that begin with "plugin:" go to this handler instead of the dispatcher, which is why
    // they never meet the filter.
    bridge.set_plugin_handler(
        [this](const std::string& name, const core::Payload& p) { return application.call_plugin(name, p); });
    auto r = http_request(port, "POST", "/ipc/plugin:app|version", auth(), "{}");
    EXPECT_EQ(r.body, R"({"ok":"1.0.22"})");
    r = http_request(port, "POST", "/ipc/plugin:app%7Cversion", auth(), "{}");
    EXPECT_EQ(r.body, R"({"ok":"1.0.22"})") << "the bar may come percent-encoded";
    // An unknown plugin command is refused with a code of its own, not the dispatcher's
    // COMMAND_NOT_FOUND.
    r = http_request(port, "POST", "/ipc/plugin:nothing|here", auth(), "{}");
    EXPECT_EQ(
        r.body,
        R"({"error":"plugin:nothing|here not allowed. Command not found","code":"PLUGIN_COMMAND_NOT_ALLOWED","params":["plugin:nothing|here"]})");
    EXPECT_EQ(filtered.load(), 0);
    // An ordinary command is refused and raises the count to 1. Without this the zero above could
    // also mean that the filter was never in force.
    r = http_request(port, "POST", "/ipc/get_log_dir", auth(), "{}");
    EXPECT_EQ(r.body,
              R"({"error":"PERMISSION_DENIED: everything","code":"PERMISSION_DENIED","params":["everything"]})");
    EXPECT_EQ(filtered.load(), 1);
}

TEST_F(BridgeFixture, PagesCarryTheWholePolicyAndOtherFilesNone) {
    // The policy names the WebSocket addresses with their port, so the expected text has to be put
    // together at run time.
    std::string p = std::to_string(port);
    auto page = http_request(port, "GET", "/settings", auth());
    EXPECT_EQ(page.header("content-security-policy"),
              "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' ws://127.0.0.1:" +
                  p + " ws://localhost:" + p +
                  " https://api.quillfen.com https://*.quillfen.com wss://*.quillfen.com; form-action 'self'");
    // The first script found stands for the files that are not pages, and the loop ends after it.
    // Its type is checked as well, so an error page cannot pass for a script without a policy.
    for (const auto& asset : app::embedded_assets()) {
        if (!asset.path.ends_with(".js")) continue;
        auto script = http_request(port, "GET", std::string(asset.path), auth());
        EXPECT_EQ(script.status, 200) << asset.path;
        EXPECT_EQ(script.header("content-type").rfind("text/javascript", 0), 0u) << asset.path;
        EXPECT_EQ(script.header("content-security-policy"), "") << asset.path;
        break;
    }
}

TEST_F(BridgeFixture, EventsReachTheWebSocket) {
    // The constructor carries out the handshake, so the event emitted after it already has a
    // subscriber.
    talvenora::testing::WebSocketClient ws(port, "/events", auth());
    // The subscription exists once the handshake is answered; emit after it.
    application.events.emit("test://ping", core::Json{{"n", 1}});
    // The read gives up after five seconds and then returns nothing, hence the ASSERT before the
    // message is dereferenced.
    auto msg = ws.read(std::chrono::seconds(5));
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, R"({"event":"test://ping","payload":{"n":1}})");
}

// A browser sets no header on a WebSocket: the page offers the token as a
// subprotocol beside the events protocol, which the answer must name for the
// browser to open the socket.
TEST_F(BridgeFixture, EventsTakeTheTokenAsASubprotocol) {
    const std::string offer = "talvenora-events, talvenora-token." + token;
    // The upgrade is first made as a plain request so that the answer's headers can be read. Only
    // the events protocol is named back; the token is not repeated in the answer.
    auto upgrade = http_request(port, "GET", "/events",
                                {{"Connection", "Upgrade"},
                                 {"Upgrade", "websocket"},
                                 {"Sec-WebSocket-Version", "13"},
                                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                 {"Sec-WebSocket-Protocol", offer}});
    EXPECT_EQ(upgrade.status, 101);
    EXPECT_EQ(upgrade.header("sec-websocket-protocol"), "talvenora-events");

    // The same offer then opens a real socket, which shows that the token in it is enough without
    // the header.
    talvenora::testing::WebSocketClient ws(port, "/events", {{"Sec-WebSocket-Protocol", offer}});
    application.events.emit("test://ping", core::Json{{"n", 2}});
    auto msg = ws.read(std::chrono::seconds(5));
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, R"({"event":"test://ping","payload":{"n":2}})");
}

TEST_F(BridgeFixture, EventsRefuseStrangers) {
    // The rows cover a missing token, a token in the wrong place and a wrong token, and the right
    // token offered from a foreign origin. The last one uses the bridge's address with the next
    // port, so a matching host name alone is not enough.
    const std::map<std::string, std::string> strangers[] = {
        {},
        {{"X-Talvenora-Token", token}, {"Origin", "http://evil.example"}},
        {{"Cookie", "talvenora_token=" + token}},
        {{"Sec-WebSocket-Protocol", "talvenora-events"}},
        {{"Sec-WebSocket-Protocol", "talvenora-events, talvenora-token." + std::string(64, 'a')}},
        {{"Sec-WebSocket-Protocol", "talvenora-events, talvenora-token." + token},
         {"Origin", "http://127.0.0.1:" + std::to_string(port + 1)}},
    };
    for (const auto& headers : strangers) {
        // A refused handshake shows as an exception from the client's constructor, so building the
        // object is the whole test.
        EXPECT_ANY_THROW(talvenora::testing::WebSocketClient(port, "/events", headers)) << headers.size();
    }
}

TEST(BridgeShutdown, AConnectionStillAnsweringOutlivesTheServerSafely) {
    talvenora::testing::TempHome home;
    core::CommandRegistry registry;
    // Two promises fix the order of events: started tells the test that the command is running,
    // and release holds the command until the bridge is gone.
    std::promise<void> started;
    std::promise<void> release;
    // A shared_future can be copied into the command's lambda, which a plain future cannot.
    auto release_future = release.get_future().share();
    registry.add("long_task", [&started, release_future](core::CommandContext&, const core::Args&) {
        started.set_value();
        release_future.wait();
        return core::Json("done");
    });
    // The dispatcher is built from the registry, states, events and runtime, so these are declared
    // before it and outlive it.
    core::SharedStates states;
    core::EventBus events;
    runtime::Runtime rt{1, 1};
    app::Dispatcher dispatcher{registry, states, events, rt};
    app::BridgeOptions options;
    // Kept short because the command will not finish in time: stop has to give up on the
    // connection for this case to arise.
    options.stop_wait = std::chrono::milliseconds(100);
    // Held by pointer so that the test can destroy the bridge while the dispatcher, the runtime
    // and the command live on.
    auto bridge = std::make_unique<app::Bridge>(dispatcher, events, options);
    bridge->start();
    auto url = bridge->launch_url();
    std::string token = url.substr(url.find("token=") + 6);
    std::uint16_t port = bridge->port();

    std::string page_saw;
    // The cut connection may show as an exception or as an empty body; both leave page_saw empty.
    // The exception is caught because one that leaves a thread's function ends the whole process.
    std::thread page([&] {
        try {
            page_saw = http_request(port, "POST", "/ipc/long_task", {{"X-Talvenora-Token", token}}, "{}").body;
        } catch (const std::exception&) {
        }
    });
    // Without this wait the bridge could stop before the request arrived, and no command would be
    // running at that moment.
    started.get_future().wait();
    // The program ends while the command still runs: the server gives up
    // waiting for that connection and is destroyed before the answer exists.
    bridge->stop();
    bridge.reset();
    // Released only after the bridge is destroyed, so the command's answer finds it gone. The join
    // then has to come before page_saw is read, since the other thread writes it.
    release.set_value();
    page.join();
    rt.stop();
    // The server shut the connection when it stopped, so the late answer
    // reaches nobody; the connection's thread ends without touching freed
    // state (the sanitizer run checks that part).
    EXPECT_EQ(page_saw, "");
}

TEST(BridgeLimits, ABodyPastTheLimitIsAnsweredWithAnErrorText) {
    talvenora::testing::TempHome home;
    app::Application application;
    app::BridgeOptions options;
    // Low enough that a small call still fits while the one below is far beyond it.
    options.max_body = 1024;
    app::Bridge bridge(application.dispatcher, application.events, options);
    bridge.start();
    auto url = bridge.launch_url();
    std::map<std::string, std::string> auth{{"X-Talvenora-Token", url.substr(url.find("token=") + 6)}};

    // 1 << 20 is 1,048,576 bytes, 1024 times the limit set above.
    std::string detail(1 << 20, 'x');  // still being sent when the answer goes out
    auto r = http_request(bridge.port(), "POST", "/ipc/trace_frontend", auth,
                          R"({"event":"big","detail":")" + detail + R"("})");
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, R"({"error":"The request is too large for Talvenora to read.","code":"REQUEST_TOO_LARGE"})");
    r = http_request(bridge.port(), "POST", "/ipc/trace_frontend", auth, R"({"event":"small","detail":""})");
    EXPECT_EQ(r.body, R"({"ok":null})") << "the server goes on";
}

TEST(BridgeLimits, ConnectionsThatFindNoMemoryDoNotEndTheServer) {
#if defined(TALVENORA_ASAN)
    GTEST_SKIP() << "the address-space limit this test sets cannot hold under AddressSanitizer";
#else
    // In a child process: the server runs, then the process may map hardly
    // any more memory; new connections are answered or closed, and the server
    // process goes on.
    int pipe_fds[2];
    // The pipe brings the port back from the child, since memory is no longer shared after the
    // fork.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Everything is built after the fork, because a forked process keeps only the thread that
        // called fork; a server started earlier would have no threads here.
        core::CommandRegistry registry;
        core::SharedStates states;
        core::EventBus events;
        runtime::Runtime rt{1, 1};
        app::Dispatcher dispatcher{registry, states, events, rt};
        app::Bridge bridge(dispatcher, events, app::BridgeOptions{});
        bridge.start();
        // The memory is measured once the server's threads are waiting.
        const auto others_waiting = [] {
            // The calling thread is running while it reads these files, so it must be left out or
            // the check could never succeed.
            const std::string self = std::to_string(::gettid());
            int others = 0;
            for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
                if (task.path().filename() == self) continue;
                std::string stat;
                std::getline(std::ifstream(task.path() / "stat"), stat);
                // The thread's name stands in parentheses and may itself contain spaces or
                // parentheses, so the last closing one marks its end. The state letter is two
                // characters further on: in "123 (ab) S" the parenthesis is at 7 and the S, for
                // sleeping, at 9.
                const auto end_of_name = stat.rfind(')');
                if (end_of_name == std::string::npos || end_of_name + 2 >= stat.size()) return false;
                if (stat[end_of_name + 2] != 'S') return false;
                ++others;
            }
            // With no other thread yet the answer is no, so the memory is not measured before the
            // server's threads exist.
            return others > 0;
        };
        // Waits at most 2000 times 5 ms, about ten seconds, and then goes on either way.
        for (int i = 0; i < 2000 && !others_waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        long pages = 0;
        // The first field is the total size of the address space in pages, the same quantity that
        // RLIMIT_AS restricts.
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limit{};
        // Allows the present size plus 2 << 20 bytes, which is 2 MiB. The hard limit is lowered
        // too, so an ordinary process cannot raise it again.
        limit.rlim_cur = limit.rlim_max =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (2 << 20);
        ::setrlimit(RLIMIT_AS, &limit);
        // Sent only once the limit is in force, so the parent's connections all meet a server
        // short of memory.
        std::uint16_t port = bridge.port();
        (void)!::write(pipe_fds[1], &port, sizeof port);
        // The child must never return from here, or it would go on to run the remaining tests as a
        // second copy of the program. The parent's SIGKILL ends it.
        for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    std::uint16_t port = 0;
    // The parent has closed its own writing end, so if the child dies early this read returns 0
    // and the test fails instead of waiting for ever.
    ASSERT_EQ(::read(pipe_fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(pipe_fds[0]);

    // Status 0 stands for a connection that was closed without an answer.
    for (int i = 0; i < 3; ++i) {
        // Refused without the token, or the interface's entry document, which
        // strangers may read: either answered or closed.
        auto r = http_request(port, "GET", "/ipc", {});
        EXPECT_TRUE(r.status == 0 || r.status == 403) << r.status;
        r = http_request(port, "GET", "/", {});
        EXPECT_TRUE(r.status == 0 || r.status == 200) << r.status;
    }
    // A pause for a late end of the server process to show; it must not end.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child still runs and its pid once it has ended.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the server process ended; status " << status;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
#endif
}

// A command's written answer reaches the page inside {"ok":...} byte for byte,
// large or empty, and the same connection answers the next call after it.
TEST(BridgeAnswers, WrittenTextIsSentWholeInsideItsAnswer) {
    talvenora::testing::TempHome home;
    core::CommandRegistry registry;
    std::string large = "[";
    for (int i = 0; i < 200000; ++i) large += (i ? ",\"" : "\"") + std::to_string(i) + "\\u00e9\"";
    large += "]";
    const std::map<std::string, std::string> texts{{"large", large}, {"empty_list", "[]"}, {"text", "\"x\""}};
    // Returns finished JSON text instead of a value. An unknown name makes at() throw, which the
    // last call of this test relies on.
    registry.add("written", [&texts](core::CommandContext&, const core::Args& args) {
        return core::JsonText{texts.at(args.required<std::string>("which"))};
    });
    core::SharedStates states;
    core::EventBus events;
    runtime::Runtime rt{1, 1};
    app::Dispatcher dispatcher{registry, states, events, rt};
    app::Bridge bridge{dispatcher, events, app::BridgeOptions{}};
    bridge.start();
    auto url = bridge.launch_url();
    const std::map<std::string, std::string> auth{{"X-Talvenora-Token", url.substr(url.find("token=") + 6)}};
    for (const auto& [which, text] : texts) {
        auto r = http_request(bridge.port(), "POST", "/ipc/written", auth, core::Json{{"which", which}}.dump());
        EXPECT_EQ(r.status, 200) << which;
        // The wrapping adds seven characters: six for {"ok": and one for the closing brace. The
        // size is compared first, so a cut answer shows as a number before the long texts are
        // printed.
        EXPECT_EQ(r.body.size(), text.size() + 7) << which;
        EXPECT_EQ(r.body, "{\"ok\":" + text + "}") << which;
    }
    // The command's exception becomes an error answer, not a half-written {"ok": one.
    auto refused = http_request(bridge.port(), "POST", "/ipc/written", auth, R"({"which":"none"})");
    EXPECT_EQ(core::parse_strict(refused.body).begin().key(), "error");
    bridge.stop();
    rt.stop();
}

// Linux lists one folder for each thread of the process here, the calling thread included.
std::size_t threads_of_this_process() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The bridge serves on the process's runtime: it starts no thread of its own,
// and a call, synchronous commands and plugin calls included, runs on the
// runtime's worker pool, never on a thread that serves sockets.
TEST(BridgeCalls, RunOnTheRuntimesWorkersWithNoThreadOfTheBridgesOwn) {
    talvenora::testing::TempHome home;
    core::CommandRegistry registry;
    registry.add_sync("where_sync", [](core::CommandContext&, const core::Args&) {
        return core::Json(runtime::Runtime::on_worker_pool());
    });
    registry.add("where_async", [](core::CommandContext&, const core::Args&) {
        return core::Json(runtime::Runtime::on_worker_pool());
    });
    // Counts the calls that have started and holds them until open() is called, so the workers
    // stay busy as long as the test needs.
    talvenora::testing::GatedCommand slow_db;
    slow_db.add_to(registry, "slow_db");
    registry.add("get_startup_warning", [](core::CommandContext&, const core::Args&) { return core::Json("none"); });
    core::SharedStates states;
    core::EventBus events;
    runtime::Runtime rt{1, 2};
    app::Dispatcher dispatcher{registry, states, events, rt};
    // Taken after the runtime is built, so its threads are in both counts and only one started by
    // the bridge could make a difference.
    const std::size_t before = threads_of_this_process();
    app::Bridge bridge{dispatcher, events, app::BridgeOptions{}};
    bridge.set_plugin_handler([](const std::string&, const core::Payload&) -> std::optional<core::Answer> {
        return core::Answer::success(core::Json(runtime::Runtime::on_worker_pool()));
    });
    bridge.start();
    EXPECT_EQ(threads_of_this_process(), before);
    auto url = bridge.launch_url();
    const std::map<std::string, std::string> auth{{"X-Talvenora-Token", url.substr(url.find("token=") + 6)}};
    // The three names cover a synchronous command, an asynchronous one and a plugin call; each
    // answers whether it ran on the worker pool.
    for (const char* name : {"where_sync", "where_async", "plugin:app%7Cwhere"}) {
        auto r = http_request(bridge.port(), "POST", std::string("/ipc/") + name, auth, "{}");
        EXPECT_EQ(r.body, R"({"ok":true})") << name;
    }

    // Database work holds both workers it may and more of it waits: a
    // command that touches no database is still read and answered.
    std::vector<std::future<talvenora::testing::HttpResponse>> slow;
    // Four calls for two places: two are expected to start and two to wait. Each is sent from its
    // own thread because http_request returns only with the answer.
    for (int i = 0; i < 4; ++i)
        slow.push_back(std::async(std::launch::async,
                                  [&] { return http_request(bridge.port(), "POST", "/ipc/slow_db", auth, "{}"); }));
    // Polls for up to two seconds until both places are taken; the quick call proves nothing
    // before that.
    for (int i = 0; i < 400 && slow_db.started.load() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(slow_db.started.load(), 2);
    auto quick = std::async(std::launch::async, [&] {
        return http_request(bridge.port(), "POST", "/ipc/get_startup_warning", auth, "{}");
    });
    // Noted before the gate opens, since afterwards the quick call could also be answered because
    // a worker had become free.
    const bool answered = quick.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    // Opened before the futures are read: the slow calls cannot answer while the gate is shut, and
    // get() would wait for ever.
    slow_db.open();
    EXPECT_TRUE(answered) << "a quick command waited behind database work";
    EXPECT_EQ(quick.get().body, R"({"ok":"none"})");
    // The two calls that had to wait are answered as well, so none is lost for having queued.
    for (auto& r : slow) EXPECT_EQ(r.get().body, R"({"ok":true})");
    // The bridge serves on the runtime, so it is stopped first, while the runtime can still finish
    // its work.
    bridge.stop();
    rt.stop();
}
