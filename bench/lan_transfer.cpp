// A snapshot crossing loopback as the hosting computer sends it: 100 MiB of
// sealed bytes cut into `SnapshotChunk` frames on a websocket, collected on
// the other side and joined and checked when `SnapshotComplete` arrives;
// against a bare socket copy of the same bytes.
//
// Each side runs in a process of its own, so each peak is that side's alone
// ("recv_peak" and "send_peak", as multiples of the sealed size). Time is
// the receiver's, from accepting the connection to holding the checked
// bytes; "x_copy" is the chunked time over the copy's time of the same run.
// Targets: x_copy at most 3; recv_peak under 3.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "lan/wire/messages.hpp"
#include "lan/wire/transfer.hpp"

using namespace talvenora;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

namespace {

constexpr std::size_t kSealed = std::size_t{100} << 20;
double g_copy_seconds = 0;

// Stands in for a sealed envelope: the bytes are opaque to the transfer.
std::string sealed_bytes() {
    std::string s(kSealed, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < s.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&s[i], &x, std::min<std::size_t>(8, s.size() - i));
    }
    return s;
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Side {
    double seconds = 0;
    double peak = 0;  // ru_maxrss over the sealed size
};

// Runs `receive` (given the accepted socket's descriptor; returns its time)
// and `send` (given the port) in two child processes.
std::pair<Side, Side> run_pair(const std::function<double(int)>& receive, const std::function<void(int)>& send) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
        std::perror("listen");
        std::exit(1);
    }
    const int port = ntohs(at.sin_port);
    int result[2];
    if (::pipe(result) != 0) std::exit(1);

    const pid_t receiver = ::fork();
    if (receiver == 0) {
        int fd = ::accept(listener, nullptr, nullptr);
        double seconds = receive(fd);
        (void)!::write(result[1], &seconds, sizeof seconds);
        std::_Exit(0);
    }
    const pid_t sender = ::fork();
    if (sender == 0) {
        send(port);
        std::_Exit(0);
    }
    ::close(listener);
    Side r, s;
    if (::read(result[0], &r.seconds, sizeof r.seconds) != sizeof r.seconds) r.seconds = -1;
    ::close(result[0]);
    ::close(result[1]);
    rusage use{};
    int status = 0;
    ::wait4(receiver, &status, 0, &use);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) r.seconds = -1;
    r.peak = static_cast<double>(use.ru_maxrss) * 1024 / kSealed;
    ::wait4(sender, &status, 0, &use);
    s.peak = static_cast<double>(use.ru_maxrss) * 1024 / kSealed;
    return {r, s};
}

tcp::socket connected(asio::io_context& io, int port) {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    socket.set_option(tcp::no_delay(true));
    return socket;
}

// ---- Bare copy ------------------------------------------------------------------

double copy_receive(int fd) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.assign(tcp::v4(), fd);
    const auto t0 = std::chrono::steady_clock::now();
    std::string bytes(kSealed, '\0');
    asio::read(socket, asio::buffer(bytes));
    benchmark::DoNotOptimize(bytes.data());
    return since(t0);
}

void copy_send(int port) {
    const std::string bytes = sealed_bytes();
    asio::io_context io;
    auto socket = connected(io, port);
    asio::write(socket, asio::buffer(bytes));
}

// ---- Chunk frames ---------------------------------------------------------------

double chunks_receive(int fd) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.assign(tcp::v4(), fd);
    const auto t0 = std::chrono::steady_clock::now();
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.read_message_max(std::size_t{64} << 20);
    ws.accept();
    std::vector<lan::wire::SnapshotChunkPayload> chunks;
    boost::beast::flat_buffer buffer;
    for (;;) {
        ws.read(buffer);
        auto message = lan::wire::parse_sync_message(
            std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
        buffer.consume(buffer.size());
        if (auto* chunk = std::get_if<lan::wire::SnapshotChunkPayload>(&message)) {
            chunks.push_back(std::move(*chunk));
        } else if (auto* done = std::get_if<lan::wire::SnapshotCompletePayload>(&message)) {
            const std::string joined = lan::wire::assemble_snapshot_chunks(std::move(chunks), done->final_checksum);
            if (joined.size() != done->total_size) std::_Exit(2);
            return since(t0);
        }
    }
}

void chunks_send(int port) {
    const std::string bytes = sealed_bytes();
    asio::io_context io;
    websocket::stream<tcp::socket> ws(connected(io, port));
    ws.handshake("127.0.0.1", "/");
    ws.text(true);
    const lan::wire::ChunkedSnapshot cut = lan::wire::chunk_snapshot(bytes);
    for (const lan::wire::SnapshotPiece& piece : cut.pieces) {
        lan::wire::SyncMessage frame = lan::wire::SnapshotChunkPayload{
            "ABCD-EFGH", piece.chunk_index, piece.total_chunks, core::base64_encode(piece.data), piece.checksum};
        ws.write(asio::buffer(lan::wire::sync_message_to_json(frame)));
    }
    lan::wire::SnapshotCompletePayload complete;
    complete.invite_code = "ABCD-EFGH";
    complete.total_size = bytes.size();
    complete.final_checksum = cut.sha256_hex;
    complete.snapshot_encrypted = true;
    ws.write(asio::buffer(lan::wire::sync_message_to_json(lan::wire::SyncMessage(complete))));
    boost::system::error_code ignored;
    ws.close(websocket::close_code::normal, ignored);
}

// Runs the pair once per iteration; returns the mean receiver time and sets
// the counters from the means and the largest peaks.
double run(benchmark::State& state, const std::function<double(int)>& receive, const std::function<void(int)>& send) {
    double total = 0, recv_peak = 0, send_peak = 0;
    for (auto _ : state) {
        auto [receiver, sender] = run_pair(receive, send);
        if (receiver.seconds < 0) {
            state.SkipWithError("the transfer failed");
            return 0;
        }
        state.SetIterationTime(receiver.seconds);
        total += receiver.seconds;
        recv_peak = std::max(recv_peak, receiver.peak);
        send_peak = std::max(send_peak, sender.peak);
    }
    const double mean = total / static_cast<double>(state.iterations());
    state.counters["recv_peak"] = recv_peak;
    state.counters["send_peak"] = send_peak;
    state.counters["MiB/s"] = static_cast<double>(kSealed) / (1 << 20) / mean;
    return mean;
}

void BM_BareSocketCopy(benchmark::State& state) {
    g_copy_seconds = run(state, copy_receive, copy_send);
}

void BM_SnapshotChunkFrames(benchmark::State& state) {
    const double mean = run(state, chunks_receive, chunks_send);
    if (g_copy_seconds > 0 && mean > 0) state.counters["x_copy"] = mean / g_copy_seconds;
}

}  // namespace

BENCHMARK(BM_BareSocketCopy)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotChunkFrames)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
