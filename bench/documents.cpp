// A 100 MiB document through the real bridge of the real program, started
// headless on its encrypted database: the upload from its first byte sent to
// the stored row's answer, and the stored row to the last byte received, with
// the core's peak resident memory above its idle size (counter
// peak_above_idle_mib, read from the process's own high-water mark, which is
// reset before each measured call). The same for four uploads at once.
//
// Targets on an idle 8-core machine, for the raw road: each direction at most
// 2 s, peak at most 1.5 x the file size above idle; four uploads at once, peak
// at most 3 x the file size. The JSON road (the file as an array of numbers)
// is measured beside it, and the raw road against two bare loopback
// transfers of the same bytes, in turn (AgainstBareLoopback): a socket copy
// that keeps nothing, and an HTTP transfer into a file flushed to disk and
// back out of it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kBytes = 104'857'600;
constexpr double kMiB = 1024.0 * 1024.0;
using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> home_env(const testing::TempHome& home) {
    return {{"HOME", (home.root() / "home").string()},
            {"XDG_DATA_HOME", home.data_dir().string()},
            {"XDG_STATE_HOME", home.state_dir().string()},
            {"XDG_CONFIG_HOME", (home.root() / "config").string()},
            {"XDG_RUNTIME_DIR", home.runtime_dir().string()},
            {"TMPDIR", home.tmp_dir().string()},
            {"TALVENORA_KEYRING_DIR", (home.root() / "keyring").string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
}

// A kibibyte figure of /proc/<pid>/status ("VmRSS", "VmHWM").
double status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
    }
    return 0;
}

// Starts the high-water mark again from the present size.
void reset_peak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

struct Core {
    testing::TempHome home;
    std::optional<testing::ChildProcess> process;
    std::string host, token;
    std::uint16_t port = 0;

    // TALVENORA_BENCH_BIN names another build of the program to measure
    // (the figures before a change, say).
    static std::string program() {
        const char* other = std::getenv("TALVENORA_BENCH_BIN");
        return other && *other ? other : TALVENORA_BIN;
    }

    // How long a start or a stop may take on a loaded machine before the run
    // is given up: a stop after 100 MiB writes its log back into the
    // database, and a start may first recover what a stop left.
    static constexpr std::chrono::minutes kPatience{5};

    Core() {
        // The restart must find the database key where the first start left
        // it (the key folder below): a process-only keyring would lose it.
        unsetenv("TALVENORA_KEYRING_MEMORY");
        start();
    }
    // Asks the running program to stop and waits until it has, so that the
    // next start is never handed to it as a second instance. False when it
    // had to be killed after kPatience.
    bool stop() {
        if (!process) return true;
        kill(process->pid(), SIGTERM);
        bool stopped = process->wait(kPatience) != -1;
        process.reset();  // kills it if it is still running
        return stopped;
    }
    // Starts the program (again, on the same folders and database).
    void start() {
        stop();
        port = 0;
        process.emplace(std::vector<std::string>{program(), "--headless", "--port", "0"}, home_env(home));
        std::string url = process->wait_for_line("TALVENORA_URL=", kPatience);
        std::smatch m;
        if (std::regex_match(url, m, std::regex(R"(http://(127\.\d+\.\d+\.\d+):(\d+)/\?token=([0-9a-f]{64}))"))) {
            host = m[1];
            port = static_cast<std::uint16_t>(std::stoi(m[2]));
            token = m[3];
        }
    }
    pid_t pid() const { return process->pid(); }
};

struct Call {
    std::string command;
    std::map<std::string, std::string> headers;
    std::uint64_t length = 0;
    // Writes the body in pieces: called with each piece in order.
    std::function<void(const std::function<void(std::string_view)>&)> body;
};

struct Received {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};

// Where a request goes: the program's bridge, or the bare HTTP server below.
struct Endpoint {
    std::string host, token;
    std::uint16_t port = 0;
};

// One request over a fresh connection; the body is written as it is made,
// so the client never holds it whole.
Received send(const Endpoint& to, const Call& call) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address(to.host), to.port));
    std::string head = "POST /ipc/" + call.command + " HTTP/1.1\r\nHost: " + to.host + ":" + std::to_string(to.port) +
                       "\r\nX-Talvenora-Token: " + to.token +
                       "\r\nConnection: close\r\nContent-Length: " + std::to_string(call.length) + "\r\n";
    for (const auto& [k, v] : call.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    asio::write(socket, asio::buffer(head));
    if (call.body) call.body([&](std::string_view piece) { asio::write(socket, asio::buffer(piece)); });
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1024ull * 1024 * 1024);
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    Received out;
    if (ec && ec != http::error::end_of_stream) return out;
    auto res = parser.release();
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
        std::string n(f.name_string());
        for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.headers[n] = std::string(f.value());
    }
    out.body = std::move(res.body());
    return out;
}

Received send(const Core& core, const Call& call) {
    return send(Endpoint{core.host, core.token, core.port}, call);
}

// The file: every byte 255 (the longest number text) but the first, which
// tells the files of one run apart.
void file_pieces(unsigned char first, const std::function<void(std::string_view)>& put) {
    std::string piece(1 << 20, static_cast<char>(0xFF));
    piece[0] = static_cast<char>(first);
    for (std::size_t done = 0; done < kBytes; done += piece.size()) {
        put(piece);
        piece[0] = static_cast<char>(0xFF);
    }
}

constexpr std::string_view kJsonHead =
    R"({"input":{"patient_id":null,"record_id":null,"appointment_id":null,)"
    R"("original_filename":"scan.dcm","mime_type":null,"category":"imaging","description":null,"file_data":[)";
constexpr std::string_view kJsonTail = "]}}";

// The upload as the interface sent it before the raw road: the arguments'
// JSON text with the file as an array of numbers.
Call json_upload(unsigned char first) {
    Call c;
    c.command = "upload_document";
    c.headers["Content-Type"] = "application/vnd.talvenora.bytes+json";
    const std::size_t number_text = std::to_string(first).size() + (kBytes - 1) * 4;
    c.length = kJsonHead.size() + number_text + kJsonTail.size();
    c.body = [first](const std::function<void(std::string_view)>& put) {
        put(kJsonHead);
        std::string text;
        text.reserve((1 << 20) * 4 + 4);
        text += std::to_string(first);
        for (std::size_t i = 1; i < kBytes; ++i) {
            text += ",255";
            if (text.size() >= (1 << 22)) {
                put(text);
                text.clear();
            }
        }
        put(text);
        put(kJsonTail);
    };
    return c;
}

// The same upload on the raw road: the file as the body, the other
// arguments in one header.
Call raw_upload(unsigned char first) {
    Call c;
    c.command = "upload_document";
    c.headers["Content-Type"] = "application/octet-stream";
    c.headers["X-Talvenora-Args"] =
        R"({"input":{"patient_id":null,"record_id":null,"appointment_id":null,)"
        R"("original_filename":"scan.dcm","mime_type":null,"category":"imaging","description":null}})";
    c.length = kBytes;
    c.body = [first](const std::function<void(std::string_view)>& put) { file_pieces(first, put); };
    return c;
}

Call download(const std::string& id, bool raw) {
    Call c;
    c.command = "get_document_data";
    std::string args = R"({"id":")" + id + R"("})";
    c.headers["Content-Type"] = "application/json";
    if (raw) c.headers["Accept"] = "application/octet-stream";
    c.length = args.size();
    c.body = [args](const std::function<void(std::string_view)>& put) { put(args); };
    return c;
}

std::string stored_id(const Received& r) {
    std::smatch m;
    static const std::regex id(R"re("id":"([0-9a-f-]{36})")re");
    return std::regex_search(r.body, m, id) ? m[1].str() : "";
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak above idle, in MiB, of what `work` made the core hold.
double peak_above_idle(const Core& core, const std::function<void()>& work) {
    const double idle = status_kib(core.pid(), "VmRSS");
    reset_peak(core.pid());
    work();
    return (status_kib(core.pid(), "VmHWM") - idle) / 1024.0;
}

// A small file first, so that the database and the attachment store are
// open and the idle size is the program's own, not what a large call left.
Call small_upload(bool raw) {
    Call c;
    c.command = "upload_document";
    const std::string args =
        R"({"input":{"original_filename":"small.txt","mime_type":null,"category":null,"description":null)";
    if (raw) {
        c.headers["Content-Type"] = "application/octet-stream";
        c.headers["X-Talvenora-Args"] = args + "}}";
        c.length = 5;
        c.body = [](const std::function<void(std::string_view)>& put) { put("hello"); };
    } else {
        const std::string text = args + R"(,"file_data":[104,101,108,108,111]}})";
        c.headers["Content-Type"] = "application/json";
        c.length = text.size();
        c.body = [text](const std::function<void(std::string_view)>& put) { put(text); };
    }
    return c;
}

void one_upload_and_back(benchmark::State& state, bool raw) {
    Core core;
    if (core.port == 0) return state.SkipWithError("the core did not start");
    if (stored_id(send(core, small_upload(raw))).empty()) return state.SkipWithError("the warm-up upload failed");
    double up_s = 0, down_s = 0, up_peak = 0, down_peak = 0;
    std::size_t received = 0;
    unsigned char first = 2;
    for (auto _ : state) {
        std::string id;
        const unsigned char sent_first = first++;
        up_peak = peak_above_idle(core, [&] {
            auto start = Clock::now();
            Received r = send(core, raw ? raw_upload(sent_first) : json_upload(sent_first));
            up_s = seconds_since(start);
            id = stored_id(r);
        });
        if (id.empty()) return state.SkipWithError("the upload was refused");
        // Started again, so that the download's peak is not measured above
        // what the upload left behind.
        if (!core.stop()) return state.SkipWithError("the core did not stop within 5 minutes");
        core.start();
        if (core.port == 0) return state.SkipWithError("the core did not start again within 5 minutes");
        Received warm = send(core, small_upload(raw));
        if (stored_id(warm).empty())
            return state.SkipWithError(("the upload after the restart failed: " + warm.body.substr(0, 300)).c_str());
        bool same = true;
        down_peak = peak_above_idle(core, [&] {
            auto start = Clock::now();
            Received r = send(core, download(id, raw));
            down_s = seconds_since(start);
            received = r.body.size();
            // The raw road answers the file itself: it must come back as sent.
            if (raw) {
                same = r.body.size() == kBytes && static_cast<unsigned char>(r.body[0]) == sent_first &&
                       r.body.find_first_not_of('\xFF', 1) == std::string::npos;
            }
        });
        if (!same) return state.SkipWithError("the file read back differs from the one sent");
        state.SetIterationTime(up_s + down_s);
    }
    state.counters["upload_s"] = up_s;
    state.counters["download_s"] = down_s;
    state.counters["upload_peak_above_idle_mib"] = up_peak;
    state.counters["download_peak_above_idle_mib"] = down_peak;
    state.counters["received_mib"] = static_cast<double>(received) / kMiB;
}

void four_uploads_at_once(benchmark::State& state, bool raw) {
    Core core;
    if (core.port == 0) return state.SkipWithError("the core did not start");
    if (stored_id(send(core, small_upload(raw))).empty()) return state.SkipWithError("the warm-up upload failed");
    double seconds = 0, peak = 0;
    int stored = 0;
    std::string refusal;
    for (auto _ : state) {
        peak = peak_above_idle(core, [&] {
            auto start = Clock::now();
            std::vector<std::thread> senders;
            std::vector<std::string> ids(4), answers(4);
            for (int i = 0; i < 4; ++i) {
                senders.emplace_back([&, i] {
                    auto c = raw ? raw_upload(static_cast<unsigned char>(10 + i))
                                 : json_upload(static_cast<unsigned char>(10 + i));
                    Received r = send(core, c);
                    ids[i] = stored_id(r);
                    answers[i] = r.body.substr(0, 300);
                });
            }
            for (auto& t : senders) t.join();
            for (const auto& a : answers) {
                if (a.find("\"error\"") != std::string::npos) refusal = a;
            }
            seconds = seconds_since(start);
            stored = 0;
            for (const auto& id : ids) stored += id.empty() ? 0 : 1;
        });
        state.SetIterationTime(seconds);
    }
    if (stored != 4) state.SkipWithError(("an upload was refused: " + refusal).c_str());
    state.counters["all_stored_s"] = seconds;
    state.counters["peak_above_idle_mib"] = peak;
}

// A bare transfer of the same bytes over loopback, the yardstick of the
// raw road: a socket of this process's own sends the file to another, or
// receives it, with nothing read or stored on the way.
class BareLoopback {
public:
    BareLoopback() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

    // Seconds to send kBytes to the other end, up to its one-byte answer.
    double up() {
        return transfer([](tcp::socket& s) {
            char ask = 'u';
            asio::write(s, asio::buffer(&ask, 1));
            file_pieces(1, [&](std::string_view piece) { asio::write(s, asio::buffer(piece)); });
            char done = 0;
            asio::read(s, asio::buffer(&done, 1));
        });
    }
    // Seconds from asking to the last of kBytes received.
    double down() {
        return transfer([](tcp::socket& s) {
            char ask = 'd';
            asio::write(s, asio::buffer(&ask, 1));
            std::string into(1 << 20, '\0');
            for (std::size_t got = 0; got < kBytes;) got += s.read_some(asio::buffer(into));
        });
    }

private:
    double transfer(const std::function<void(tcp::socket&)>& client) {
        std::thread server([this] {
            tcp::socket s(io_);
            acceptor_.accept(s);
            char ask = 0;
            asio::read(s, asio::buffer(&ask, 1));
            if (ask == 'u') {
                std::string into(1 << 20, '\0');
                for (std::size_t got = 0; got < kBytes;) got += s.read_some(asio::buffer(into));
                asio::write(s, asio::buffer("k", 1));
            } else {
                file_pieces(1, [&](std::string_view piece) { asio::write(s, asio::buffer(piece)); });
            }
        });
        tcp::socket socket(io_);
        const auto start = Clock::now();
        socket.connect(acceptor_.local_endpoint());
        client(socket);
        const double seconds = seconds_since(start);
        server.join();
        return seconds;
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
};

// A bare HTTP transfer of the same bytes over loopback that keeps them as
// a store must: an upload is written into a file and flushed to disk
// (fsync) before its answer, a download reads that file back out. The same
// client as the bridge's sends and receives, so that the two differ only
// in what the server does with the bytes.
class BareDurableHttp {
public:
    explicit BareDurableHttp(std::filesystem::path file)
        : file_(std::move(file)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        to_.host = "127.0.0.1";
        to_.port = acceptor_.local_endpoint().port();
    }
    ~BareDurableHttp() {
        std::error_code ec;
        std::filesystem::remove(file_, ec);
    }

    // Seconds from the first byte sent to the answer, given once the file
    // is on disk; false in `ok` when the file did not reach the disk whole.
    double up(unsigned char first, bool& ok) {
        std::thread server([this, &ok] { ok = receive(); });
        Call c = raw_upload(first);
        const auto start = Clock::now();
        const Received r = send(to_, c);
        const double seconds = seconds_since(start);
        server.join();
        ok = ok && r.status == 200;
        return seconds;
    }
    // Seconds from asking to the last byte of the file received; `first`
    // is the first byte received.
    double down(std::size_t& received, unsigned char& first) {
        std::thread server([this] { serve(); });
        const auto start = Clock::now();
        const Received r = send(to_, download("bare", true));
        const double seconds = seconds_since(start);
        server.join();
        received = r.body.size();
        first = r.body.empty() ? 0 : static_cast<unsigned char>(r.body[0]);
        return seconds;
    }

private:
    bool receive() {
        tcp::socket s(io_);
        acceptor_.accept(s);
        beast::flat_buffer buffer;
        http::request_parser<http::file_body> parser;
        parser.body_limit(kBytes);
        beast::error_code ec;
        parser.get().body().open(file_.c_str(), beast::file_mode::write, ec);
        if (ec) return false;
        http::read(s, buffer, parser, ec);
        if (ec) return false;
        const bool whole = ::fsync(parser.get().body().file().native_handle()) == 0 &&
                           parser.get().body().file().size(ec) == kBytes && !ec;
        parser.get().body().close();
        http::response<http::string_body> res(http::status::ok, 11);
        res.body() = R"({"ok":true})";
        res.prepare_payload();
        http::write(s, res, ec);
        return whole && !ec;
    }
    void serve() {
        tcp::socket s(io_);
        acceptor_.accept(s);
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        beast::error_code ec;
        http::read(s, buffer, req, ec);
        if (ec) return;
        http::response<http::file_body> res(http::status::ok, 11);
        res.body().open(file_.c_str(), beast::file_mode::scan, ec);
        if (ec) return;
        res.set(http::field::content_type, "application/octet-stream");
        res.prepare_payload();
        http::write(s, res, ec);
    }

    std::filesystem::path file_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    Endpoint to_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The raw road's upload and download against the bare loopback socket copy
// and the bare durable HTTP transfer, in turn in each of three rounds (bare
// up, durable up, bridge up, bare down, durable down, bridge down), so that
// all meet the same load. The durable file lies in the program's own
// temporary folder, on the disk its database is on. Counters: the medians
// of each; up_ratio / down_ratio, the bridge's median over the socket
// copy's; durable_up_ratio / durable_down_ratio, over the durable
// transfer's. Target: each ratio at most 2, at any load.
void against_bare_loopback(benchmark::State& state) {
    Core core;
    if (core.port == 0) return state.SkipWithError("the core did not start");
    if (stored_id(send(core, small_upload(true))).empty()) return state.SkipWithError("the warm-up upload failed");
    BareLoopback bare;
    BareDurableHttp durable(core.home.tmp_dir() / "bare-durable.bin");
    std::vector<double> bare_up, bare_down, bridge_up, bridge_down, durable_up, durable_down;
    unsigned char first = 2;
    for (auto _ : state) {
        double round = 0;
        for (int r = 0; r < 3; ++r) {
            const unsigned char sent_first = first++;
            bare_up.push_back(bare.up());
            bool stored = false;
            durable_up.push_back(durable.up(sent_first, stored));
            if (!stored) return state.SkipWithError("the bare durable upload did not reach the disk whole");
            auto start = Clock::now();
            const std::string id = stored_id(send(core, raw_upload(sent_first)));
            bridge_up.push_back(seconds_since(start));
            if (id.empty()) return state.SkipWithError("the upload was refused");
            bare_down.push_back(bare.down());
            std::size_t durable_received = 0;
            unsigned char durable_first = 0;
            durable_down.push_back(durable.down(durable_received, durable_first));
            if (durable_received != kBytes || durable_first != sent_first)
                return state.SkipWithError("the bare durable download differs from the file sent");
            start = Clock::now();
            Received back = send(core, download(id, true));
            bridge_down.push_back(seconds_since(start));
            if (back.body.size() != kBytes || static_cast<unsigned char>(back.body[0]) != sent_first)
                return state.SkipWithError("the file read back differs from the one sent");
            round += bridge_up.back() + bridge_down.back();
        }
        state.SetIterationTime(round);
    }
    state.counters["bare_up_s"] = median(bare_up);
    state.counters["bare_down_s"] = median(bare_down);
    state.counters["bridge_up_s"] = median(bridge_up);
    state.counters["bridge_down_s"] = median(bridge_down);
    if (median(bare_up) > 0) state.counters["up_ratio"] = median(bridge_up) / median(bare_up);
    if (median(bare_down) > 0) state.counters["down_ratio"] = median(bridge_down) / median(bare_down);
    state.counters["durable_up_s"] = median(durable_up);
    state.counters["durable_down_s"] = median(durable_down);
    if (median(durable_up) > 0) state.counters["durable_up_ratio"] = median(bridge_up) / median(durable_up);
    if (median(durable_down) > 0) state.counters["durable_down_ratio"] = median(bridge_down) / median(durable_down);
}

}  // namespace

static void BM_RawRoad_AgainstBareLoopback(benchmark::State& state) {
    against_bare_loopback(state);
}
BENCHMARK(BM_RawRoad_AgainstBareLoopback)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

static void BM_JsonRoad_UploadThenDownload(benchmark::State& state) {
    one_upload_and_back(state, false);
}
static void BM_JsonRoad_FourUploadsAtOnce(benchmark::State& state) {
    four_uploads_at_once(state, false);
}
BENCHMARK(BM_JsonRoad_UploadThenDownload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_JsonRoad_FourUploadsAtOnce)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

static void BM_RawRoad_UploadThenDownload(benchmark::State& state) {
    one_upload_and_back(state, true);
}
static void BM_RawRoad_FourUploadsAtOnce(benchmark::State& state) {
    four_uploads_at_once(state, true);
}
BENCHMARK(BM_RawRoad_UploadThenDownload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_RawRoad_FourUploadsAtOnce)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

BENCHMARK_MAIN();
