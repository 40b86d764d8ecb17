// The LAN sync codec on the two largest frames the practice's computers send:
// a catch-up page of about 16 MiB (2,048 wide rows with their field stamps)
// and one 65,536-byte snapshot piece in base64. Each is written and read back
// by the codec, and for comparison read into a tree by core::parse_strict and
// written from that tree by core::dump_compact.
//
// Targets: reading no slower than parse_strict; writing the page under 0.2 s.
// "allocs" counts the heap allocations of one operation: a frame whose "type"
// comes first builds no tree (the snapshot piece needs a handful), while the
// page's rows are JSON values and so trees by design. The same frames with
// "payload" first show what holding the payload costs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "core/json.hpp"
#include "core/text.hpp"
#include "lan/wire/messages.hpp"

using namespace talvenora;
using namespace talvenora::lan::wire;

// Every allocation of the program is counted: operator new is replaced here,
// over malloc, which GCC takes for a mismatch with the default delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

constexpr int kRows = 2048;
constexpr int kColumns = 40;

const SyncMessage& page_message() {
    static const SyncMessage message = [] {
        SyncResponsePayload page;
        page.changes.reserve(kRows);
        const std::string text(120, 'x');
        for (int r = 0; r < kRows; ++r) {
            EntitySyncPayload row;
            row.entity_type = "patient";
            row.entity_id = core::new_uuid();
            row.entity_data = Json::object();
            for (int c = 0; c < kColumns; ++c) {
                const std::string column = "column_" + std::to_string(100 + c);
                if (c % 4 == 0) {
                    row.entity_data[column] = r * 1000 + c;
                } else if (c % 4 == 1) {
                    row.entity_data[column] = nullptr;
                } else {
                    row.entity_data[column] = text + std::to_string(r);
                }
                row.field_timestamps[column] = {"2026-01-02T03:04:05.123Z-0001-" + row.entity_id.substr(0, 8),
                                                "0123456789abcdef0123456789abcdef"};
            }
            row.sync_version = r;
            page.changes.push_back(std::move(row));
        }
        page.current_version = kRows;
        page.has_more = true;
        page.sender_device_id = "0123456789abcdef0123456789abcdef";
        page.current_change_id = core::new_uuid();
        return SyncMessage(std::move(page));
    }();
    return message;
}

const SyncMessage& chunk_message() {
    static const SyncMessage message = [] {
        const core::Bytes piece = core::random_bytes(65536);
        return SyncMessage(
            SnapshotChunkPayload{"INV-ABCD-1234", 7, 40, core::base64_encode(piece), std::string(64, 'a')});
    }();
    return message;
}

// The frame with its payload moved before its type.
std::string payload_first(const std::string& text) {
    const std::size_t at = text.find(",\"payload\":");
    return "{" + text.substr(at + 1, text.size() - at - 2) + "," + text.substr(1, at - 1) + "}";
}

const std::string& page_text() {
    static const std::string text = write_sync_message(page_message());
    return text;
}
const std::string& chunk_text() {
    static const std::string text = write_sync_message(chunk_message());
    return text;
}

template <class F>
void run(benchmark::State& state, std::size_t bytes, F f) {
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
        f();
        allocations = g_allocations.load(std::memory_order_relaxed) - before;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["allocs"] = static_cast<double>(allocations);
    state.counters["text_bytes"] = static_cast<double>(bytes);
}

void BM_PageWrite(benchmark::State& state) {
    run(state, page_text().size(), [] { benchmark::DoNotOptimize(write_sync_message(page_message())); });
}
void BM_PageDumpCompact(benchmark::State& state) {
    const Json tree = core::parse_strict(page_text());
    run(state, page_text().size(), [&] { benchmark::DoNotOptimize(core::dump_compact(tree)); });
}
void BM_PageRead(benchmark::State& state) {
    run(state, page_text().size(), [] { benchmark::DoNotOptimize(parse_sync_message(page_text())); });
}
void BM_PageReadPayloadFirst(benchmark::State& state) {
    const std::string text = payload_first(page_text());
    run(state, text.size(), [&] { benchmark::DoNotOptimize(parse_sync_message(text)); });
}
void BM_PageParseStrict(benchmark::State& state) {
    run(state, page_text().size(), [] { benchmark::DoNotOptimize(core::parse_strict(page_text())); });
}

void BM_ChunkWrite(benchmark::State& state) {
    run(state, chunk_text().size(), [] { benchmark::DoNotOptimize(write_sync_message(chunk_message())); });
}
void BM_ChunkDumpCompact(benchmark::State& state) {
    const Json tree = core::parse_strict(chunk_text());
    run(state, chunk_text().size(), [&] { benchmark::DoNotOptimize(core::dump_compact(tree)); });
}
void BM_ChunkRead(benchmark::State& state) {
    run(state, chunk_text().size(), [] { benchmark::DoNotOptimize(parse_sync_message(chunk_text())); });
}
void BM_ChunkReadPayloadFirst(benchmark::State& state) {
    const std::string text = payload_first(chunk_text());
    run(state, text.size(), [&] { benchmark::DoNotOptimize(parse_sync_message(text)); });
}
void BM_ChunkParseStrict(benchmark::State& state) {
    run(state, chunk_text().size(), [] { benchmark::DoNotOptimize(core::parse_strict(chunk_text())); });
}

}  // namespace

BENCHMARK(BM_PageWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageDumpCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageReadPayloadFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageParseStrict)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChunkDumpCompact)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChunkRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChunkReadPayloadFirst)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChunkParseStrict)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
