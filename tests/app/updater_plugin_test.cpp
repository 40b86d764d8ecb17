// The framework's updater commands as the interface calls them: a check that
// hands out a resource id, and a download-and-install that takes it back,
// announces its progress and refuses to install outside the versions layout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "app/application.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/paths.hpp"
#include "support/fake_cloud.hpp"
#include "support/temp_home.hpp"
#include "updater/updater.hpp"

namespace fs = std::filesystem;
using namespace talvenora;

namespace {

// Plays the interface's side of an update against a fake cloud, with a package that minisign
// really signs. The keys, the package and the environment variables are prepared before the
// application is built. A first check finds nothing, a second finds an offer and returns its id,
// and the install call takes that id back. That call downloads the package and keeps it but still
// answers with an error, while a subscriber collects the progress events that are compared
// afterwards.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The destructor removes the variable instead of restoring an earlier value, so a value set before
// the test does not survive it.
struct ScopedEnv {
    std::string name;
    ScopedEnv(const std::string& n, const std::string& v) : name(n) { ::setenv(n.c_str(), v.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

core::Payload args(const core::Json& j) {
    core::Payload p;
    p.value = j;
    return p;
}

}  // namespace

TEST(UpdaterPlugin, CheckThenDownloadAnnouncesProgressAndRefusesOutsideTheLayout) {
    talvenora::testing::TempHome home;
    talvenora::testing::FakeCloud cloud;
    const fs::path work = home.root() / "pkg";
    fs::create_directories(work);
    // The -W option makes a key without a password, so minisign does not stop to ask for one.
    ASSERT_EQ(std::system(("minisign -G -W -p '" + (work / "k.pub").string() + "' -s '" + (work / "k.sec").string() +
                           "' >/dev/null")
                              .c_str()),
              0);
    std::string bytes(900 * 1024, 'p');
    // The pattern repeats every 253 bytes, which does not line up with power-of-two blocks: byte
    // 65536 is 9, not 0. Blocks written in the wrong place would therefore show in the final
    // comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
    { std::ofstream(work / "t.tar.gz", std::ios::binary) << bytes; }
    // The stream above is closed by its own braces, so minisign signs the complete file. The
    // signature lands beside it as t.tar.gz.minisig, which the offer reads below.
    ASSERT_EQ(std::system(("minisign -S -s '" + (work / "k.sec").string() + "' -m '" + (work / "t.tar.gz").string() +
                           "' >/dev/null")
                              .c_str()),
              0);
    // Both variables are declared before the application, so they are set before it is built and
    // removed only after it is destroyed.
    ScopedEnv base("TALVENORA_API_BASE_URL", cloud.url());
    ScopedEnv key("TALVENORA_UPDATE_PUBKEY", core::base64_encode(slurp(work / "k.pub")));

    app::Application application;
    application.install_plugins({});
    std::mutex m;
    std::vector<core::Json> progress;
    application.events.subscribe([&](const std::string& name, const core::Json& payload) {
        // The lock lets progress arrive on another thread; the comparison below takes the same
        // one.
        std::lock_guard lock(m);
        if (name == "updater://progress") progress.push_back(payload);
    });

    const std::string feed = "/downloads/updates/linux-" + updater::machine_arch() + "/1.0.22";
    // A 204 reply means there is no update: the check still succeeds, with null as its value.
    cloud.script("GET", feed, talvenora::testing::FakeReply{204, "", ""});
    core::Json headers = core::Json::object();
    headers["headers"] = core::Json{{"Authorization", "Bearer t-1"}};
    auto none = application.call_plugin("plugin:updater|check", args(headers));
    ASSERT_TRUE(none && none->ok) << (none ? none->value.dump() : "no answer");
    EXPECT_TRUE(none->with_value().value.is_null());
    // This looks at the latest request, so it has to come before the next check adds another.
    EXPECT_EQ(cloud.requests().back().header("authorization"), "Bearer t-1");

    cloud.add_download("/files/t.tar.gz", bytes);
    core::Json offer{{"version", "1.0.23"},
                     {"notes", "Fixes"},
                     {"pub_date", "2026-12-01T10:00:00Z"},
                     {"url", cloud.url() + "/files/t.tar.gz"},
                     {"signature", core::base64_encode(slurp(work / "t.tar.gz.minisig"))}};
    cloud.script("GET", feed, talvenora::testing::FakeReply{200, offer.dump()});
    auto found = application.call_plugin("plugin:updater|check", args(core::Json::object()));
    ASSERT_TRUE(found && found->ok);
    const core::Json answer = found->with_value().value;
    EXPECT_EQ(answer.at("version"), "1.0.23");
    // The answer renames two of the feed's fields: notes becomes body and pub_date becomes date.
    EXPECT_EQ(answer.at("body"), "Fixes");
    EXPECT_EQ(answer.at("date"), "2026-12-01T10:00:00Z");
    ASSERT_TRUE(answer.at("rid").is_number_integer());

    auto installed =
        application.call_plugin("plugin:updater|download_and_install", args(core::Json{{"rid", answer.at("rid")}}));
    ASSERT_TRUE(installed);
    // The refusal concerns only the install step; the download has already finished, as the kept
    // file and the progress show.
    EXPECT_FALSE(installed->ok);
    EXPECT_EQ(installed->value, updater::kNotInstalledFromPackage);
    // Verified and kept for a manual install.
    EXPECT_EQ(slurp(platform::app_data_dir() / "updates" / "1.0.23" / "t.tar.gz"), bytes);
    {
        std::lock_guard lock(m);
        // At least two figures are needed for the comparison of neighbours to test anything, and
        // back() needs a list that is not empty.
        ASSERT_GE(progress.size(), 2u);
        for (std::size_t i = 1; i < progress.size(); ++i)
            EXPECT_GT(progress[i].at("downloaded").get<std::uint64_t>(),
                      progress[i - 1].at("downloaded").get<std::uint64_t>());
        // The last figure must be the full size on both sides, 921600 of 921600 bytes.
        EXPECT_EQ(progress.back(), (core::Json{{"downloaded", bytes.size()}, {"total", bytes.size()}}));
    }

    // An id without an offer behind it still gets an answer, a failure with a readable text,
    // rather than no answer at all.
    auto unknown = application.call_plugin("plugin:updater|download_and_install", args(core::Json{{"rid", 999}}));
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->ok);
    EXPECT_EQ(unknown->value, "This update is no longer offered. Check for updates again.");
}
