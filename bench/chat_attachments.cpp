// A 150 MiB chat file in a group room of an encrypted organization database:
// sealed and stored (the upload), then read and opened (what the attachment
// commands give back). One iteration each, wall time; "peak_rss_mib" is the
// process's peak resident size after the step.
//
// Targets: each step <= 5 s; peak resident size < 800 MiB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "access/session_state.hpp"
#include "app/application.hpp"
#include "chat/attachments.hpp"
#include "chat/keys.hpp"
#include "chat/send.hpp"
#include "chat/store.hpp"
#include "db/database.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

namespace {

// 150 x 1,024 x 1,024 bytes.
constexpr std::size_t kFileBytes = 157'286'400;

// Linux gives ru_maxrss in KiB, hence the division by 1,024. The value is a high-water mark of the
// whole process and never falls, so the figure after the read step also covers the upload before
// it.
double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Practice {
    testing::TempHome home;
    std::unique_ptr<app::Application> app;
    std::shared_ptr<db::Pool> pool;
    chat::ChatEnv env;
    std::string room;

    Practice() {
        setenv("TALVENORA_KEYRING_MEMORY", "1", 1);
        app = std::make_unique<app::Application>();
        pool = db::open_database(std::string("org-bench"), app->states, nullptr);
        app->states.try_get<access::SessionState>()->set_user_id(std::string("u-a"));
        env = chat::chat_env(app->states, pool);
        // u-b is made a member here because the second benchmark reads the file as that user.
        room = chat::create_group_room(env, "u-a", "Imaging", {"u-b"}).id;
    }
    ~Practice() {
        // The application goes first, while the pool is still open; only then is the pool closed.
        app.reset();
        pool->close();
    }
};

Practice& practice() {
    static Practice p;
    return p;
}

// Carries the attachment from the first benchmark to the second, which therefore has to run after
// it. Registration order sees to that.
std::string uploaded_id;

void BM_SealAndStore150MiB(benchmark::State& state) {
    Practice& p = practice();
    for (auto _ : state) {
        // The upload takes the string by move, so each iteration needs a new one. Filling it
        // counts towards the measured time.
        std::string file(kFileBytes, '\x5a');
        chat::UploadedAttachment up = chat::upload_chat_attachment(p.env, "u-a", p.room, "video/mp4", std::move(file));
        benchmark::DoNotOptimize(up);
        uploaded_id = up.attachment_id;
        // Sending the message that names the attachment is left out of the measured time.
        state.PauseTiming();
        chat::SendRequest send;
        send.room_id = p.room;
        send.kind = "file";
        send.attachment = chat::AttachmentMeta{up.attachment_id, "scan.mp4", "video/mp4", up.byte_size, up.sha256, {}};
        chat::send_message(p.env, "u-a", send);
        state.ResumeTiming();
    }
    state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_SealAndStore150MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadAndOpen150MiB(benchmark::State& state) {
    Practice& p = practice();
    for (auto _ : state) {
        std::vector<std::uint8_t> bytes = chat::read_chat_attachment(p.env, uploaded_id, "u-b");
        // Compares the length only, not the contents.
        if (bytes.size() != kFileBytes) state.SkipWithError("the file did not come back whole");
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_ReadAndOpen150MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
