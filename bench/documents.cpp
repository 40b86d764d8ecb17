// A 100 MiB document on its way in: the upload's body text (every byte 255,
// the longest text) read into bytes and stored as the document's row and
// attachment, as the upload command does it. Target: under 6 s, peak
// resident memory under 1 GiB (reported as the counter peak_rss_mib).
// And on its way out: the stored bytes read back and written as the reply's
// text, as the contents command answers. Target: under 5 s.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <optional>
#include <string>

#include "core/command.hpp"
#include "core/json_writer.hpp"
#include "core/state.hpp"
#include "db/database.hpp"
#include "documents/documents.hpp"
#include "documents/upload_body.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

constexpr std::size_t kBytes = documents::kMaxDocumentBytes;

std::string upload_text() {
    std::string text = R"({"input":{"patient_id":null,"record_id":null,"appointment_id":null,)"
                       R"("original_filename":"scan.dcm","mime_type":null,"category":"imaging",)"
                       R"("description":null,"file_data":[)";
    text.reserve(text.size() + kBytes * 4 + 8);
    for (std::size_t i = 0; i < kBytes; ++i) text.append(i == 0 ? "255" : ",255");
    text.append("]}}");
    return text;
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;   // ru_maxrss is in KiB
}

}  // namespace

static void BM_UploadBodyToStoredRow(benchmark::State& state) {
    testing::TempHome home;
    core::SharedStates states;
    auto pool = db::open_database(std::nullopt, states, nullptr);
    const std::string text = upload_text();
    for (auto _ : state) {
        std::optional<std::string> bytes;
        core::Json args = documents::read_upload_arguments(text, bytes);
        documents::UploadDocumentInput in;
        in.original_filename = args["input"]["original_filename"].get<std::string>();
        in.category = args["input"]["category"].get<std::string>();
        in.file_data = std::move(*bytes);
        benchmark::DoNotOptimize(documents::upload_document(pool, in));
    }
    state.counters["body_mib"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    state.counters["peak_rss_mib"] = peak_rss_mib();
    pool->close();
}
BENCHMARK(BM_UploadBodyToStoredRow)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_StoredBytesToReplyText(benchmark::State& state) {
    testing::TempHome home;
    core::SharedStates states;
    auto pool = db::open_database(std::nullopt, states, nullptr);
    documents::UploadDocumentInput in;
    in.original_filename = "scan.dcm";
    in.category = "imaging";
    in.file_data.assign(kBytes, static_cast<char>(0xFF));
    const std::string id = documents::upload_document(pool, in).id;
    in.file_data.clear();
    in.file_data.shrink_to_fit();
    std::size_t reply_bytes = 0;
    for (auto _ : state) {
        core::JsonWriter w;
        core::write_bytes(w, documents::get_document_data(pool, id));
        reply_bytes = w.take().text.size();
        benchmark::DoNotOptimize(reply_bytes);
    }
    state.counters["reply_mib"] = static_cast<double>(reply_bytes) / (1024.0 * 1024.0);
    state.counters["peak_rss_mib"] = peak_rss_mib();
    pool->close();
}
BENCHMARK(BM_StoredBytesToReplyText)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
