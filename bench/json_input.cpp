// A file sent as a byte array argument: {"input":{...,"file_data":[...]}} of
// 100 MiB of text (about 29 million numbers), read by the strict reader and
// decoded into its bytes. Target: at most 2 s, and a peak memory (the text
// included) under 3 times the text's size; "peak_x_text" is the process's
// peak resident size over the text's size, so the reading benchmark runs
// first and the tree benchmark, which needs far more, last.
//
// For comparison the same text also goes through the worded reader alone (as
// before Boost.JSON's reader took the common case), through Boost.JSON's SAX
// reader with nothing built (the numbers collected into bytes, no refusals
// checked) and through a whole tree of the array, as every input was read
// before byte runs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/json/basic_parser_impl.hpp>
#include <random>
#include <string>

#include "core/command.hpp"
#include "core/json.hpp"
#include "core/json_reader.hpp"

using namespace talvenora;

namespace {

constexpr std::size_t kTextBytes = 100u << 20;

const std::string& input_text() {
    static const std::string text = [] {
        std::string t =
            R"({"input":{"original_filename":"scan.bin","mime_type":"application/octet-stream","file_data":[)";
        t.reserve(kTextBytes + 64);
        std::mt19937 random(7);
        bool first = true;
        while (t.size() < kTextBytes - 8) {
            if (!first) t += ',';
            first = false;
            t += std::to_string(random() % 256);
        }
        t += "]}}";
        return t;
    }();
    return text;
}

double peak_over_text() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0 / static_cast<double>(input_text().size());
}

struct ByteCollector {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    using ec = boost::json::error_code;
    using sv = boost::json::string_view;
    std::string bytes;
    bool on_document_begin(ec&) { return true; }
    bool on_document_end(ec&) { return true; }
    bool on_object_begin(ec&) { return true; }
    bool on_object_end(std::size_t, ec&) { return true; }
    bool on_array_begin(ec&) { return true; }
    bool on_array_end(std::size_t, ec&) { return true; }
    bool on_key_part(sv, std::size_t, ec&) { return true; }
    bool on_key(sv, std::size_t, ec&) { return true; }
    bool on_string_part(sv, std::size_t, ec&) { return true; }
    bool on_string(sv, std::size_t, ec&) { return true; }
    bool on_number_part(sv, ec&) { return true; }
    bool on_int64(std::int64_t v, sv, ec&) {
        bytes.push_back(static_cast<char>(v));
        return true;
    }
    bool on_uint64(std::uint64_t, sv, ec&) { return true; }
    bool on_double(double, sv, ec&) { return true; }
    bool on_bool(bool, ec&) { return true; }
    bool on_null(ec&) { return true; }
    bool on_comment_part(sv, ec&) { return true; }
    bool on_comment(sv, ec&) { return true; }
};

}  // namespace

// The strict reader with byte runs, then the bytes, as upload_document reads them.
static void BM_StrictReaderByteArray(benchmark::State& state) {
    const std::string& text = input_text();
    std::size_t n = 0;
    for (auto _ : state) {
        core::Json args = core::parse_strict(text);
        std::string bytes = core::decode_bytes(args["input"]["file_data"]);
        n = bytes.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["MiB_text"] = static_cast<double>(text.size()) / (1 << 20);
    state.counters["bytes"] = static_cast<double>(n);
    state.counters["peak_x_text"] = peak_over_text();
}
BENCHMARK(BM_StrictReaderByteArray)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same through the worded reader alone, as parse_strict read every input
// before it took Boost.JSON's reader for the common case.
static void BM_WordedReaderByteArray(benchmark::State& state) {
    const std::string& text = input_text();
    std::size_t n = 0;
    for (auto _ : state) {
        core::Json args = core::parse_worded(text);
        std::string bytes = core::decode_bytes(args["input"]["file_data"]);
        n = bytes.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(n);
}
BENCHMARK(BM_WordedReaderByteArray)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_BoostJsonSaxByteArray(benchmark::State& state) {
    const std::string& text = input_text();
    std::size_t n = 0;
    for (auto _ : state) {
        boost::json::basic_parser<ByteCollector> parser(boost::json::parse_options{});
        boost::json::error_code ec;
        parser.write_some(false, text.data(), text.size(), ec);
        if (ec) state.SkipWithError(ec.message().c_str());
        n = parser.handler().bytes.size();
    }
    state.counters["bytes"] = static_cast<double>(n);
}
BENCHMARK(BM_BoostJsonSaxByteArray)->Unit(benchmark::kMillisecond)->Iterations(3);

// Before: a tree node per number (the plain tree reader, no refusals checked).
static void BM_TreeOfTheByteArray(benchmark::State& state) {
    const std::string& text = input_text();
    for (auto _ : state) {
        core::Json tree = core::Json::parse(text);
        benchmark::DoNotOptimize(tree);
    }
    state.counters["peak_x_text"] = peak_over_text();
}
BENCHMARK(BM_TreeOfTheByteArray)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
