// Dental images at the sizes a practice meets, as the commands run them:
//   a 96 MiB original on its way in (the argument text read as JSON, the
//   base64 decoded, hashed and put in the attachment store, the row written):
//   target under 2 s with at most three copies of the payload alive (the
//   counter payload_copies: the resident peak over the payload's size, the
//   argument text included while it is read, as the bridge holds it);
//   get_dental_images for a patient with 500 images of 20 KB thumbnails, the
//   reply text included: target under 300 ms;
//   the in-use test of an attachment among 10^4 image rows with 20 KB
//   thumbnails, as a delete asks it, without and with an index on
//   dental_images(attachment_id) (the index is built by the benchmark only).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "dental/images.hpp"
#include "documents/attachments.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kOriginalBytes = 96 * kMiB;
constexpr std::size_t kThumbnailBytes = 20 * 1000;

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB
}

double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
    return s;
}

// The argument text of a store, its base64 written a slice at a time so that
// building it never holds the decoded original as well.
std::string store_arguments(const std::string& patient_id) {
    std::string text = fmt::format(
        R"({{"input":{{"patient_id":"{}","image_type":"panoramic","is_diagnostic":true,"mime_type":"image/png",)"
        R"("original_format":"png","width":12000,"height":6000,"thumbnail_b64":"{}","original_b64":")",
        patient_id, core::base64_encode(pattern(kThumbnailBytes, 7)));
    text.reserve(text.size() + kOriginalBytes / 3 * 4 + 8);
    constexpr std::size_t kSlice = 3 * kMiB;
    for (std::size_t done = 0; done < kOriginalBytes; done += kSlice) {
        std::string slice(kSlice, '\0');
        for (std::size_t i = 0; i < kSlice; ++i) slice[i] = static_cast<char>(((done + i) * 131) % 251);
        text += core::base64_encode(slice);
    }
    text += "\"}}";
    return text;
}

struct Practice {
    testing::TempHome home;
    core::SharedStates states;
    std::shared_ptr<db::Pool> pool;
    Practice() {
        pool = db::open_database(std::nullopt, states, nullptr);
        pool->execute("INSERT INTO patients (id, first_name, last_name) VALUES ('p-1', 'Ana', 'Ruiz')");
    }
    ~Practice() { pool->close(); }
};

}  // namespace

static void BM_StoreOriginal96MiB(benchmark::State& state) {
    Practice practice;
    const double before = resident_mib();
    const double peak_before = peak_rss_mib();
    double text_mib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string text = store_arguments("p-1");
        text_mib = static_cast<double>(text.size()) / kMiB;
        state.ResumeTiming();
        core::Json args = core::parse_strict(text);
        std::string().swap(text);  // as the bridge lets the request body go once it is read
        // The command owns its arguments and lets the original's text go once decoded.
        const auto input = dental::take_store_dental_image_input(args["input"]);
        benchmark::DoNotOptimize(dental::store_dental_image(practice.pool, input));
    }
    const double payload_mib = static_cast<double>(kOriginalBytes) / kMiB;
    state.counters["text_mib"] = text_mib;
    state.counters["peak_rss_mib"] = peak_rss_mib();
    // The resident peak above what was there before the argument text was made.
    state.counters["payload_copies"] = std::max(0.0, peak_rss_mib() - std::max(before, peak_before)) / payload_mib;
}
BENCHMARK(BM_StoreOriginal96MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_ListFiveHundredImages(benchmark::State& state) {
    Practice practice;
    for (int i = 0; i < 500; ++i) {
        dental::StoreDentalImageInput in;
        in.patient_id = "p-1";
        in.image_type = "bitewing";
        const std::string original = core::base64_encode(pattern(2000, static_cast<unsigned>(i)));
        const std::string thumbnail = core::base64_encode(pattern(kThumbnailBytes, static_cast<unsigned>(i)));
        in.original_b64 = original;
        in.thumbnail_b64 = thumbnail;
        dental::store_dental_image(practice.pool, in);
    }
    std::size_t reply = 0;
    for (auto _ : state) {
        auto images = dental::get_dental_images(*practice.pool, "p-1");
        core::JsonWriter w;
        w.begin_array();
        for (const auto& image : images) dental::write_json(w, image);
        w.end_array();
        reply = w.text().size();
        benchmark::DoNotOptimize(reply);
    }
    state.counters["reply_mib"] = static_cast<double>(reply) / kMiB;
}
BENCHMARK(BM_ListFiveHundredImages)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_InUseAmongTenThousandImages(benchmark::State& state) {
    const bool indexed = state.range(0) != 0;
    Practice practice;
    {
        auto conn = practice.pool->acquire();
        db::Transaction tx(*conn);
        auto insert = conn->prepare(
            "INSERT INTO dental_images (id, patient_id, image_type, thumbnail, attachment_id) VALUES (?, 'p-1', "
            "'bitewing', randomblob(?), ?)");
        for (int i = 0; i < 10'000; ++i) {
            insert.reset();
            insert.bind(1, fmt::format("img-{:05d}", i))
                .bind(2, static_cast<std::int64_t>(kThumbnailBytes))
                .bind(3, fmt::format("att-{:05d}", i))
                .run();
        }
        tx.commit();
    }
    if (indexed) practice.pool->execute("CREATE INDEX bench_dental_images_attachment ON dental_images(attachment_id)");
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(documents::attachment_in_use(*practice.pool, fmt::format("att-{:05d}", n++ % 10'000)));
    }
}
BENCHMARK(BM_InUseAmongTenThousandImages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
