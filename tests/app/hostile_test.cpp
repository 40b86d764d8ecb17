// The bridge under hostile local input: requests judged on their head, time
// bounds, capped connections, and the real program's resources under load.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "app/bridge.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;
using namespace std::chrono_literals;
using talvenora::testing::http_request;
using Clock = std::chrono::steady_clock;

namespace {

// A plain TCP connection to 127.0.0.1 that sends exactly what the test says.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port, const std::string& host = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(RawConnection&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    RawConnection(const RawConnection&) = delete;

    bool ok() const { return fd_ >= 0; }

    bool send_all(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Sends `head`, then up to `body_bytes` of filler, reading all the while;
    // answers what arrived once the server closed or `timeout` passed. Sending
    // stops (without error) when the server no longer takes the body.
    std::string exchange(const std::string& head, std::size_t body_bytes, std::chrono::milliseconds timeout,
                         std::size_t* body_sent = nullptr) {
        static const std::string filler(1 << 20, 'x');
        std::string received;
        std::size_t sent = 0;
        bool head_sent = send_all(head);
        auto deadline = Clock::now() + timeout;
        while (head_sent && Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (sent < body_bytes) p.events |= POLLOUT;
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
            if (p.revents & POLLIN) {
                char buf[65536];
                ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) break;
                received.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (p.revents & POLLOUT) {
                std::size_t chunk = std::min(filler.size(), body_bytes - sent);
                ssize_t n = ::send(fd_, filler.data(), chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) sent += static_cast<std::size_t>(n);
                if (n < 0 && errno != EAGAIN) body_bytes = sent;  // the server stopped taking it
            } else if (p.revents & (POLLERR | POLLHUP)) {
                break;
            }
        }
        if (body_sent) *body_sent = sent;
        return received;
    }

    // Whether the server closed the connection within `timeout`.
    bool closed_within(std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
        }
        return false;
    }

private:
    int fd_ = -1;
};

std::string head_of(const std::string& target, std::uint16_t port, const std::string& extra, std::size_t length,
                    const std::string& content_type = "application/json", const std::string& host = "127.0.0.1") {
    return "POST " + target + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
           "\r\nContent-Type: " + content_type + "\r\n" + extra + "Content-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

int status_of(const std::string& response) {
    std::smatch m;
    return std::regex_search(response, m, std::regex(R"(^HTTP/1\.1 (\d{3}) )")) ? std::stoi(m[1]) : 0;
}

std::string body_of(const std::string& response) {
    auto at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

// This process's resident memory, and its peak since `reset_peak`, in KiB.
long own_memory_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct LimitsFixture : ::testing::Test {
    talvenora::testing::TempHome home;
    app::Application application;
    std::unique_ptr<app::Bridge> bridge;
    std::string token;
    std::uint16_t port = 0;

    void start(app::BridgeOptions options = {}) {
        bridge = std::make_unique<app::Bridge>(application.dispatcher, application.events, options);
        bridge->start();
        port = bridge->port();
        auto url = bridge->launch_url();
        token = url.substr(url.find("token=") + 6);
    }
    std::string token_header() const { return "X-Talvenora-Token: " + token + "\r\n"; }
};

}  // namespace

TEST_F(LimitsFixture, AStrangerIsRefusedOnTheHeadBeforeAnyBodyIsSent) {
    start();
    struct Case {
        const char* what;
        std::string extra;
    } cases[] = {
        {"no token", ""},
        {"wrong token", "X-Talvenora-Token: " + std::string(64, 'a') + "\r\n"},
        {"foreign origin", token_header() + "Origin: http://evil.example\r\n"},
    };
    for (const auto& c : cases) {
        RawConnection conn(port);
        ASSERT_TRUE(conn.ok());
        // Only the head is sent: the answer must not wait for the 128 MiB it announces.
        std::string answer = conn.exchange(head_of("/ipc/trace_frontend", port, c.extra, 128 * 1024 * 1024), 0, 5s);
        EXPECT_EQ(status_of(answer), 403) << c.what << ": " << answer;
        EXPECT_EQ(body_of(answer), "") << c.what;
    }
}

// A request names its host exactly once: with two Host fields the check and
// whatever reads the head after it could each take another (HTTP/1.1 asks
// for 400). One Host is judged as before.
TEST_F(LimitsFixture, ARequestWithMoreThanOneHostIsABadRequest) {
    start();
    const std::string own = "127.0.0.1:" + std::to_string(port);
    const std::string body = R"({"event":"e","detail":""})";
    struct Case {
        const char* what;
        std::string hosts;
        bool with_token;
        int status;
    } cases[] = {
        {"one Host", "Host: " + own + "\r\n", true, 200},
        {"the same Host twice", "Host: " + own + "\r\nHost: " + own + "\r\n", true, 400},
        {"the bridge's, then another", "Host: " + own + "\r\nHost: evil.example\r\n", true, 400},
        {"another, then the bridge's", "Host: evil.example\r\nHost: " + own + "\r\n", true, 400},
        {"the second in lower case", "Host: " + own + "\r\nhost: " + own + "\r\n", true, 400},
        {"two, without the token", "Host: " + own + "\r\nHost: " + own + "\r\n", false, 400},
        {"none", "", true, 403},
        {"a foreign one", "Host: evil.example:" + std::to_string(port) + "\r\n", true, 403},
        {"another port", "Host: 127.0.0.1:1\r\n", true, 403},
    };
    for (const auto& c : cases) {
        RawConnection conn(port);
        ASSERT_TRUE(conn.ok());
        const std::string request =
            "POST /ipc/trace_frontend HTTP/1.1\r\n" + c.hosts + (c.with_token ? token_header() : "") +
            "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        const std::string answer = conn.exchange(request, 0, 5s);
        EXPECT_EQ(status_of(answer), c.status) << c.what << ": " << answer;
        if (c.status != 200) {
            EXPECT_EQ(body_of(answer), "") << c.what;
        }
    }
    // The interface's files (served without the token) are judged alike.
    RawConnection conn(port);
    ASSERT_TRUE(conn.ok());
    const std::string answer =
        conn.exchange("GET / HTTP/1.1\r\nHost: " + own + "\r\nHost: " + own + "\r\nConnection: close\r\n\r\n", 0, 5s);
    EXPECT_EQ(status_of(answer), 400) << answer;
}

TEST_F(LimitsFixture, EachCommandReadsABodyUpToItsOwnLimit) {
    start();
    constexpr std::size_t kMiB = 1024 * 1024;
    struct Case {
        const char* command;
        std::size_t length;
        int status;
        const char* body;
    } cases[] = {
        {"no_such_command", 128 * kMiB + 1, 413,
         R"({"error":"The request is too large for Talvenora to read.","code":"REQUEST_TOO_LARGE"})"},
        {"upload_document", 4 * std::size_t{104857600} + kMiB + 1, 413,
         R"({"error":"The request is too large for Talvenora to read.","code":"REQUEST_TOO_LARGE"})"},
        {"store_dental_image", 144 * kMiB + 1, 413,
         R"({"error":"The request is too large for Talvenora to read.","code":"REQUEST_TOO_LARGE"})"},
        // Past the common limit, within their own: read whole and answered.
        {"store_dental_image", 144 * kMiB, 200,
         R"({"error":"invalid args `input` for command `store_dental_image`: command store_dental_image expected a value for key input but the IPC call used a bytes payload","code":"INVALID_ARGS","params":["input","command store_dental_image expected a value for key input but the IPC call used a bytes payload"]})"},
        {"upload_document", 4 * std::size_t{104857600} + kMiB, 200,
         R"({"error":"invalid args `input` for command `upload_document`: command upload_document expected a value for key input but the IPC call used a bytes payload","code":"INVALID_ARGS","params":["input","command upload_document expected a value for key input but the IPC call used a bytes payload"]})"},
    };
    for (const auto& c : cases) {
        RawConnection conn(port);
        ASSERT_TRUE(conn.ok());
        std::size_t sent = 0;
        std::string answer =
            conn.exchange(head_of(std::string("/ipc/") + c.command, port, token_header() + "Connection: close\r\n",
                                  c.length, "application/octet-stream"),
                          c.length, 240s, &sent);  // 400 MiB under the sanitizers on a busy machine takes its time
        EXPECT_EQ(status_of(answer), c.status) << c.command << " " << c.length;
        EXPECT_EQ(body_of(answer), c.body) << c.command << " " << c.length;
        if (c.status == 413) {
            EXPECT_LT(sent, c.length) << "a body past its limit is refused on its announced length";
        }
    }
}

TEST_F(LimitsFixture, SlowAndIdleConnectionsAreClosed) {
    app::BridgeOptions options;
    options.head_timeout = 300ms;
    options.idle_timeout = 300ms;
    options.body_timeout = 300ms;
    start(options);

    RawConnection slow_head(port);
    ASSERT_TRUE(slow_head.send_all("POST /ipc/trace_frontend HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)));
    RawConnection silent(port);
    RawConnection slow_body(port);
    ASSERT_TRUE(slow_body.send_all(head_of("/ipc/trace_frontend", port, token_header(), 100) + "{\"event\":"));
    RawConnection idle_after_answer(port);
    std::string answer = idle_after_answer.exchange(
        head_of("/ipc/trace_frontend", port, token_header(), 25) + R"({"event":"e","detail":""})", 0, 200ms);
    EXPECT_EQ(body_of(answer), R"({"ok":null})");

    EXPECT_TRUE(slow_head.closed_within(3s)) << "a head that never ends";
    EXPECT_TRUE(silent.closed_within(3s)) << "a connection that sends nothing";
    EXPECT_TRUE(slow_body.closed_within(3s)) << "a body that never ends";
    EXPECT_TRUE(idle_after_answer.closed_within(3s)) << "a kept-alive connection left idle";
}

TEST_F(LimitsFixture, StrangersBeyondTheCapMakeRoomAndThePageIsStillAnswered) {
    app::BridgeOptions options;
    options.max_connections = 8;
    start(options);
    // The page's own connection, kept alive between its calls.
    RawConnection page(port);
    std::string call = head_of("/ipc/trace_frontend", port, token_header(), 25) + R"({"event":"e","detail":""})";
    // Each exchange reads until its time is up, so the time is generous: on a
    // busy computer an answer may take longer than a blink.
    EXPECT_EQ(body_of(page.exchange(call, 0, 2s)), R"({"ok":null})");

    std::vector<RawConnection> strangers;
    for (int i = 0; i < 40; ++i) strangers.emplace_back(port);
    // The server closes the strangers beyond the cap; a closed one stays closed.
    std::vector<bool> seen_closed(strangers.size(), false);
    int closed = 0;
    for (const auto until = Clock::now() + 20s; closed < 40 - 8 && Clock::now() < until;) {
        for (std::size_t i = 0; i < strangers.size(); ++i) {
            if (seen_closed[i] || !strangers[i].closed_within(10ms)) continue;
            seen_closed[i] = true;
            ++closed;
        }
    }
    EXPECT_GE(closed, 40 - 8) << "at most the cap of connections are held open";

    EXPECT_EQ(body_of(page.exchange(call, 0, 2s)), R"({"ok":null})") << "the page's own connection was kept";
    auto r = http_request(port, "POST", "/ipc/trace_frontend", {{"X-Talvenora-Token", token}},
                          R"({"event":"e","detail":""})");
    EXPECT_EQ(r.body, R"({"ok":null})") << "a new connection of the page is answered";
}

// A body whose length is declared but whose bytes stop coming (or trickle in
// under the floor rate) commits memory only for what arrived, and is cut
// after a short pause, giving back its share of the large-body budget: a real
// upload beside it is answered in its own time, not after the held body's
// whole time limit.
TEST_F(LimitsFixture, ALyingLengthCostsOnlyItsBytesAndAHeldBodyIsCut) {
    app::BridgeOptions options;
    options.body_idle_timeout = 500ms;
    start(options);
    struct Case {
        const char* name;
        std::chrono::milliseconds trickle_every;  // zero: nothing after the first MiB
    };
    for (const Case c : {Case{"stalls", 0ms}, Case{"trickles a byte at a time", 200ms}}) {
        SCOPED_TRACE(c.name);
        reset_peak();
        const long idle = own_memory_kib("VmRSS:");
        constexpr std::size_t kDeclared = 380u << 20;
        RawConnection liar(port);
        std::size_t sent = 0;
        const auto since = Clock::now();
        // 1 MiB of the 380 declared: no answer comes for it.
        const std::string answer =
            liar.exchange(head_of("/ipc/upload_document", port, token_header(), kDeclared, "application/octet-stream"),
                          1u << 20, 300ms, &sent);
        EXPECT_EQ(sent, 1u << 20);
        EXPECT_EQ(answer.find("HTTP/1.1 2"), std::string::npos) << answer;
        EXPECT_LT(own_memory_kib("VmHWM:") - idle, 64 * 1024) << "peak resident growth in KiB, 1 MiB of 380 MiB sent";

        // A real upload, larger than the common limit, waits for the budget
        // the liar holds only until the liar is cut.
        std::thread upload([&] {
            RawConnection real(port);
            const std::string body = R"({"file":")" + std::string(20u << 20, 'x') + R"("})";
            const std::string got = real.exchange(
                head_of("/ipc/upload_document", port, token_header() + "Connection: close\r\n", body.size()) + body, 0,
                20s);
            EXPECT_EQ(status_of(got), 200) << got.substr(0, 200);
            EXPECT_NE(body_of(got).find("\"error\""), std::string::npos) << body_of(got).substr(0, 200);
        });
        bool cut = false;
        if (c.trickle_every == 0ms) {
            cut = liar.closed_within(5s);
        } else {
            // A byte every 200 ms: never idle for the 500 ms limit.
            for (const auto until = Clock::now() + 5s; !cut && Clock::now() < until;)
                cut = !liar.send_all("x") || liar.closed_within(c.trickle_every);
        }
        EXPECT_TRUE(cut) << "a body held open is cut";
        upload.join();
        EXPECT_LT(Clock::now() - since, 15s);
    }
}

// The page sends nothing on /events: a message larger than a control frame
// ends its connection unread, however many connections send one.
TEST_F(LimitsFixture, EventSocketsReadOnlySmallMessages) {
    start();
    const std::map<std::string, std::string> auth{{"X-Talvenora-Token", token}};
    // A small message is read and ignored: the socket still carries events.
    talvenora::testing::WebSocketClient small(port, "/events", auth);
    ASSERT_TRUE(small.send("{}"));

    const std::string frame(16u << 20, 'x');
    reset_peak();
    const long idle = own_memory_kib("VmRSS:");
    std::vector<std::thread> senders;
    for (int i = 0; i < 40; ++i)
        senders.emplace_back([&] {
            talvenora::testing::WebSocketClient big(port, "/events", auth);
            big.send(frame);
            // The server closes it: a read ends without a message.
            EXPECT_FALSE(big.read(5s));
        });
    for (auto& t : senders) t.join();
    EXPECT_LT(own_memory_kib("VmHWM:") - idle, 64 * 1024) << "peak resident growth in KiB, 40 messages of 16 MiB";

    application.events.emit("test://after", core::Json{{"n", 1}});
    auto got = small.read(5s);
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("test://after"), std::string::npos) << *got;
}

namespace {

std::map<std::string, std::string> core_env(const talvenora::testing::TempHome& home) {
    return {{"HOME", (home.root() / "home").string()},
            {"XDG_DATA_HOME", home.data_dir().string()},
            {"XDG_STATE_HOME", home.state_dir().string()},
            {"XDG_RUNTIME_DIR", home.runtime_dir().string()},
            {"TMPDIR", home.tmp_dir().string()},
            {"TALVENORA_KEYRING_MEMORY", "1"},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
}

// The real program, started headless in a private home.
struct RealProgram {
    talvenora::testing::TempHome home;
    std::optional<talvenora::testing::ChildProcess> process;
    std::string host;
    std::uint16_t port = 0;
    std::string token;

    // `prepare` sees the home before the program starts.
    explicit RealProgram(const std::function<void(const talvenora::testing::TempHome&)>& prepare = {}) {
        if (prepare) prepare(home);
        process.emplace(std::vector<std::string>{TALVENORA_BIN, "--headless", "--port", "0"}, core_env(home));
        std::string url = process->wait_for_line("TALVENORA_URL=", 60s);
        std::smatch m;
        if (std::regex_match(url, m, std::regex(R"(http://(127\.\d+\.\d+\.\d+):(\d+)/\?token=([0-9a-f]{64}))"))) {
            host = m[1];
            port = static_cast<std::uint16_t>(std::stoi(m[2]));
            token = m[3];
        }
    }
    long resident_kib() const {
        std::ifstream in("/proc/" + std::to_string(process->pid()) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }
    // The most resident memory the program has held so far, in KiB.
    long peak_kib() const {
        std::ifstream in("/proc/" + std::to_string(process->pid()) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        return -1;
    }
    // Forgets the peak, so that peak_kib() tells the most held from now on.
    void reset_peak() const { std::ofstream("/proc/" + std::to_string(process->pid()) + "/clear_refs") << "5"; }
    // User and system time the program has used, in clock ticks.
    long cpu_ticks() const {
        std::ifstream in("/proc/" + std::to_string(process->pid()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
        long utime = 0, stime = 0;
        fields >> utime >> stime;
        return utime + stime;
    }
    std::string call(const std::string& command, const std::string& body) const {
        return http_request(port, "POST", "/ipc/" + command, {{"X-Talvenora-Token", token}}, body, host).body;
    }
};

}  // namespace

TEST(HostileLocalInput, StrangersSendingLargeBodiesCostTheProgramNoMemory) {
    RealProgram program;
    ASSERT_NE(program.port, 0);
    const long before = program.resident_kib();
    std::vector<std::thread> senders;
    std::vector<int> statuses(10);
    for (int i = 0; i < 10; ++i) {
        senders.emplace_back([&, i] {
            RawConnection conn(program.port, program.host);
            std::size_t length = 128 * 1024 * 1024;
            statuses[i] = status_of(conn.exchange(
                head_of("/ipc/create_patient", program.port, "", length, "application/json", program.host), length,
                30s));
        });
    }
    long peak = 0;
    for (int i = 0; i < 20; ++i) {
        peak = std::max(peak, program.resident_kib());
        std::this_thread::sleep_for(50ms);
    }
    for (auto& t : senders) t.join();
    peak = std::max(peak, program.resident_kib());
    for (int s : statuses) EXPECT_EQ(s, 403);
    EXPECT_GT(peak, 0);
    // The bodies are never read: the program grows by far less than one of them.
    EXPECT_LT(peak - before, 100 * 1024) << "resident memory growth in KiB";
#if !defined(TALVENORA_ASAN)
    // AddressSanitizer's own shadow and quarantine weigh more than this alone.
    EXPECT_LT(peak, 100 * 1024) << "resident memory in KiB";
#endif
    EXPECT_EQ(program.call("trace_frontend", R"({"event":"e","detail":""})"), R"({"ok":null})");
}

TEST(HostileLocalInput, ThousandsOfIdleConnectionsLeaveThePageAnswered) {
    RealProgram program;
    ASSERT_NE(program.port, 0);
    // The usual desktop limit of open files.
    rlimit limit{1024, 1024};
    ASSERT_EQ(::prlimit(program.process->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

    std::vector<RawConnection> idle;
    for (int i = 0; i < 1100; ++i) idle.emplace_back(program.port, program.host);
    // The server has taken in what it can once a tenth of a second passes
    // without its using a clock tick; a server that spins never gets there,
    // and the measure below then shows it.
    for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
        const long at = program.cpu_ticks();
        std::this_thread::sleep_for(100ms);
        if (program.cpu_ticks() == at) break;
    }

    long before = program.cpu_ticks();
    auto asked = Clock::now();
    EXPECT_EQ(program.call("trace_frontend", R"({"event":"e","detail":""})"), R"({"ok":null})");
    EXPECT_LT(Clock::now() - asked, 1s);
    std::this_thread::sleep_for(1s);
    long used = program.cpu_ticks() - before;
    EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 4) << "clock ticks used in about a second while the connections sat idle";
}

TEST(HostileLocalInput, WhatTheProgramWritesIsPrivate) {
    // Written by an earlier run with the usual desktop modes.
    mode_t before = ::umask(022);
    RealProgram program([](const talvenora::testing::TempHome& home) {
        auto data = home.data_dir() / "com.quill-fen.talvenora";
        std::filesystem::create_directories(data / "older");
        std::ofstream(data / "older" / "notes.txt") << "x";
    });
    ::umask(before);
    ASSERT_NE(program.port, 0);
    EXPECT_EQ(program.call("save_app_logs",
                           R"({"entries":[{"timestamp":"2026-12-14T10:00:00Z","level":"info","message":"m"}]})"),
              R"({"ok":null})");

    auto data = program.home.data_dir() / "com.quill-fen.talvenora";
    auto state = program.home.state_dir() / "com.quill-fen.talvenora";
    struct Case {
        std::filesystem::path path;
        unsigned mode;
    } cases[] = {
        {data, 0700},
        {data / "personal.db", 0600},
        {data / "older", 0700},
        {data / "older" / "notes.txt", 0600},
        {state, 0700},
        {state / "logs", 0700},
        {state / "logs" / "app-logs.json", 0600},
    };
    for (const auto& c : cases) {
        struct stat st {};
        ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
        EXPECT_EQ(st.st_mode & 0777, c.mode) << c.path;
    }
    // Nothing under the data folder is readable by others.
    for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        if (!S_ISLNK(st.st_mode)) {
            EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
        }
    }
}

TEST(HostileLocalInput, ABodyCostsTheProgramOnlyASmallMultipleOfItsSize) {
    RealProgram program;
    ASSERT_NE(program.port, 0);
    const std::map<std::string, std::string> auth{{"X-Talvenora-Token", program.token}};

    // An ordinary command reads no body past its own limit, far below the files' one.
    const std::string two_mib = R"({"event":"e","detail":")" + std::string(2 << 20, 'x') + R"("})";
    EXPECT_EQ(http_request(program.port, "POST", "/ipc/trace_frontend", auth, two_mib, program.host).status, 413);

    // Bodies of many tiny values, sent as JSON to the command allowed the
    // largest body: each would once have made the program hold many times its size.
    constexpr std::size_t kBody = 64u << 20;
    std::string empties = "[";
    empties.reserve(kBody + 8);
    while (empties.size() < kBody) empties += "{},";
    empties += "{}]";
    std::string bytes_then_not = "[";
    bytes_then_not.reserve(kBody + 8);
    while (bytes_then_not.size() < kBody) bytes_then_not += "0,";
    bytes_then_not += "256]";

    const long before = program.peak_kib();
    ASSERT_GT(before, 0);
    for (const std::string* body : {&empties, &bytes_then_not}) {
        auto r = http_request(program.port, "POST", "/ipc/upload_document", auth, *body, program.host);
        EXPECT_EQ(
            r.body,
            R"({"error":"The request could not be read: it holds more values than the reader may hold for a text of this size","code":"REQUEST_COULD_NOT_READ","params":["it holds more values than the reader may hold for a text of this size"]})");
    }
    const long grown_kib = program.peak_kib() - before;
#if defined(TALVENORA_ASAN)
    constexpr long kMultiple = 12;  // the sanitizer's red zones and quarantine weigh on every allocation
#else
    constexpr long kMultiple = 6;
#endif
    EXPECT_LT(grown_kib, kMultiple * static_cast<long>(kBody / 1024)) << "peak resident growth in KiB";
    EXPECT_EQ(program.call("trace_frontend", R"({"event":"e","detail":""})"), R"({"ok":null})");
}

// The page holds the token; so may a script on this machine. Holding it buys
// no memory: 250 /events sockets each sending a 16 MiB message cost the
// program next to nothing, and the page's own socket goes on carrying events.
TEST(HostileLocalInput, EventMessagesFromTheTokensHolderCostTheProgramNoMemory) {
    RealProgram program;
    ASSERT_NE(program.port, 0);
    const std::map<std::string, std::string> auth{{"X-Talvenora-Token", program.token}};
    talvenora::testing::WebSocketClient page(program.port, "/events", auth, program.host);

    const std::string frame(16u << 20, 'x');
    const long idle = program.resident_kib();
    program.reset_peak();
    std::atomic<int> kept_open{0};
    // In waves of 50, so that the machine running the test is not what gives way.
    for (int wave = 0; wave < 5; ++wave) {
        std::vector<std::thread> senders;
        for (int i = 0; i < 50; ++i)
            senders.emplace_back([&] {
                talvenora::testing::WebSocketClient big(program.port, "/events", auth, program.host);
                big.send(frame);
                // The program ends the connection without reading the message:
                // the read ends at once, not at its limit.
                const auto began = Clock::now();
                if (big.read(5s) || Clock::now() - began >= 4s) ++kept_open;
            });
        for (auto& t : senders) t.join();
    }
    EXPECT_EQ(kept_open.load(), 0);
    const long grown = program.peak_kib() - idle;
    EXPECT_LT(grown, 64 * 1024) << "peak resident growth in KiB over " << idle << " KiB idle, 250 messages of 16 MiB";
    std::cout << "[ measured ] idle " << idle << " KiB, peak growth " << grown << " KiB over 250 messages of 16 MiB\n";

    // The program still answers, and the page's own socket is still open.
    EXPECT_EQ(program.call("trace_frontend", R"({"event":"e","detail":""})"), R"({"ok":null})");
    EXPECT_TRUE(page.send("{}"));
}

// A declared length is not memory: 380 MiB declared and 1 MiB sent cost about
// the 1 MiB. The stalled body is cut after the short idle time and gives back
// its share of the large-body budget, so a real 50 MiB upload beside it is
// answered once that idle time has passed, not after the body's whole limit.
TEST(HostileLocalInput, ALyingLengthFromTheTokensHolderCostsOnlyItsBytesAndIsCut) {
    RealProgram program;
    ASSERT_NE(program.port, 0);
    const std::string token = "X-Talvenora-Token: " + program.token + "\r\n";
    const long idle = program.resident_kib();
    program.reset_peak();
    RawConnection liar(program.port, program.host);
    std::size_t sent = 0;
    const auto since = Clock::now();
    const std::string answer = liar.exchange(
        head_of("/ipc/upload_document", program.port, token, 380u << 20, "application/octet-stream", program.host),
        1u << 20, 500ms, &sent);
    EXPECT_EQ(sent, 1u << 20);
    EXPECT_EQ(answer, "");
    EXPECT_LT(program.peak_kib() - idle, 64 * 1024) << "peak resident growth in KiB, 1 MiB of 380 MiB sent";

    Clock::duration upload_took{};
    std::thread upload([&] {
        RawConnection real(program.port, program.host);
        const std::string body = R"({"file":")" + std::string(50u << 20, 'x') + R"("})";
        const auto began = Clock::now();
        const std::string got =
            real.exchange(head_of("/ipc/upload_document", program.port, token + "Connection: close\r\n", body.size(),
                                  "application/json", program.host) +
                              body,
                          0, 60s);
        upload_took = Clock::now() - began;
        EXPECT_EQ(status_of(got), 200) << got.substr(0, 200);
        // Read and judged: the arguments are not a document's.
        EXPECT_NE(body_of(got).find("\"error\""), std::string::npos) << body_of(got).substr(0, 200);
    });
    EXPECT_TRUE(liar.closed_within(20s)) << "a body that stalls is cut";
    const auto cut_after = Clock::now() - since;
    upload.join();
    // The bridge's idle limit is three seconds; its whole-body limit five minutes.
    EXPECT_LT(cut_after, 8s);
    EXPECT_LT(upload_took, 15s);
    std::cout << "[ measured ] stalled body cut after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(cut_after).count()
              << " ms; the 50 MiB upload answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(upload_took).count() << " ms\n";
}
