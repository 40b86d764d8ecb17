#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/file_util.hpp"
#include "support/fake_cloud.hpp"

namespace fs = std::filesystem;
using namespace talvenora;
using talvenora::testing::FakeCloud;
using talvenora::testing::FakeReply;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read_file_from_b64(const std::string& b64) {
    auto bytes = core::base64_decode(b64);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

void run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

struct TempDir {
    fs::path path = fs::temp_directory_path() / ("talvenora-updater-" + core::new_uuid());
    TempDir() { fs::create_directories(path); }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Two minisign key pairs made with Debian's minisign, and signatures by it.
class Signing : public ::testing::Test {
protected:
    TempDir dir;
    fs::path pub = dir.path / "a.pub", sec = dir.path / "a.key";
    fs::path pub2 = dir.path / "b.pub", sec2 = dir.path / "b.key";

    void SetUp() override {
        run("minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() + "' >/dev/null");
        run("minisign -G -W -p '" + pub2.string() + "' -s '" + sec2.string() + "' >/dev/null");
    }
    // The key as the build option carries it: base64 of the public-key file.
    updater::MinisignKey key() const { return updater::parse_public_key(core::base64_encode(read_file(pub))); }
    // Signs `bytes` ("ED" form, or "Ed" when legacy) and answers the signature
    // as the feed sends it: base64 of the .minisig file.
    std::string sign(const std::string& bytes, bool legacy = false, const fs::path* secret = nullptr) {
        fs::path file = dir.path / ("pkg-" + core::new_uuid());
        write_file(file, bytes);
        run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + (secret ? *secret : sec).string() + "' -m '" +
            file.string() + "' -t 'talvenora 1.0.23' >/dev/null");
        return core::base64_encode(read_file(file.string() + ".minisig"));
    }
};

std::string package_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
    return s;
}

updater::CheckRequest request_for(const FakeCloud& cloud) {
    updater::CheckRequest r;
    r.base_url = cloud.url();
    r.current_version = "1.0.22";
    r.arch = "x86_64";
    r.authorization = "Bearer tok-1";
    r.timeout = std::chrono::milliseconds(3000);
    return r;
}

const std::string kFeedPath = "/downloads/updates/linux-x86_64/1.0.22";

}  // namespace

TEST(UpdateVersions, SemanticOrder) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"1.0.23", "1.0.22", 1},
        {"1.1.0", "1.0.22", 1},
        {"1.0.22", "1.0.22", 0},
        {"1.0.9", "1.0.22", -1},
        {"2.0.0-beta.1", "1.0.22", 1},
        {"2.0.0-beta.1", "2.0.0", -1},
        {"2.0.0-beta.2", "2.0.0-beta.10", -1},
        {"2.0.0-alpha", "2.0.0-alpha.1", -1},
        {"1.0.22+build.5", "1.0.22", 0},
    };
    for (const auto& c : cases) {
        int got = updater::compare_versions(c.a, c.b);
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    }
    for (const char* bad : {"1.0", "1.0.x", "01.0.0", "1.0.0-", "../1.0.0", "1.0.0/.."})
        EXPECT_THROW(updater::compare_versions(bad, "1.0.0"), updater::UpdateError) << bad;
}

TEST(UpdateCheck, AsksTheLinuxFeedWithTheHeader) {
    FakeCloud cloud;
    cloud.script("GET", kFeedPath, FakeReply{204, "", ""});
    EXPECT_FALSE(updater::check_for_update(request_for(cloud)));
    auto log = cloud.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, kFeedPath + "?app=talvenora");
    EXPECT_EQ(log[0].header("authorization"), "Bearer tok-1");
}

TEST(UpdateCheck, OffersOnlyNewerVersions) {
    struct Case {
        std::string version;
        bool offered;
    } cases[] = {{"1.0.23", true}, {"1.1.0", true}, {"1.0.22", false}, {"1.0.9", false}, {"2.0.0-beta.1", true}};
    FakeCloud cloud;
    for (const auto& c : cases) {
        core::Json body{{"version", c.version},
                        {"notes", "Fixes"},
                        {"pub_date", "2026-12-01T10:00:00Z"},
                        {"url", cloud.url() + "/files/t.tar.gz"},
                        {"signature", "c2ln"}};
        cloud.script("GET", kFeedPath, FakeReply{200, body.dump()});
        auto offer = updater::check_for_update(request_for(cloud));
        EXPECT_EQ(offer.has_value(), c.offered) << c.version;
        if (offer) {
            EXPECT_EQ(offer->version, c.version);
            EXPECT_EQ(offer->notes, "Fixes");
            EXPECT_EQ(offer->pub_date, "2026-12-01T10:00:00Z");
        }
    }
}

TEST(UpdateCheck, FailuresAreErrors) {
    struct Case {
        int status;
        std::string body;
        std::string text;
    } cases[] = {
        {200, "{\"version\": \"1.0.23\",", "not valid JSON"},
        {200, "{\"version\": \"1.0.23\"}", "lacks the version"},
        {200, "{\"version\": \"latest\", \"url\": \"u\", \"signature\": \"s\"}", "is not a version number"},
        {500, "{}", "status 500"},
    };
    FakeCloud cloud;
    for (const auto& c : cases) {
        cloud.script("GET", kFeedPath, FakeReply{c.status, c.body});
        try {
            updater::check_for_update(request_for(cloud));
            ADD_FAILURE() << c.body << " gave no error";
        } catch (const updater::UpdateError& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
}

TEST(UpdateCheck, PlainHttpOnlyOnThisMachine) {
    auto r = request_for(FakeCloud{});
    r.base_url = "http://updates.example.com";
    EXPECT_THROW(updater::check_for_update(r), updater::UpdateError);
    EXPECT_TRUE(updater::fetch_allowed("https://updates.example.com/x"));
    EXPECT_TRUE(updater::fetch_allowed("http://127.0.0.1:9/x"));
    EXPECT_FALSE(updater::fetch_allowed("http://10.0.0.1/x"));
    EXPECT_FALSE(updater::fetch_allowed("ftp://127.0.0.1/x"));
}

TEST_F(Signing, BothFormsVerifyAndProgressRunsInOrder) {
    FakeCloud cloud;
    const std::string bytes = package_bytes(3 * 1024 * 1024 + 17);
    cloud.add_download("/files/talvenora-1.0.23.tar.gz", bytes);
    for (bool legacy : {false, true}) {
        updater::UpdateOffer offer{"1.0.23", "", "", cloud.url() + "/files/talvenora-1.0.23.tar.gz",
                                   sign(bytes, legacy)};
        TempDir updates;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
        std::vector<fs::path> durable;
        platform::file_testing::durable_write_observer() = [&](const fs::path& p) { durable.push_back(p); };
        auto file = updater::download_update(offer, updates.path, key(),
                                             [&](std::uint64_t d, std::uint64_t t) { seen.emplace_back(d, t); });
        platform::file_testing::durable_write_observer() = {};
        EXPECT_EQ(file, updates.path / "1.0.23" / "talvenora-1.0.23.tar.gz");
        // On disk under its name, its folder synced, before it is offered.
        EXPECT_EQ(durable, std::vector<fs::path>{file});
        EXPECT_EQ(read_file(file), bytes);
        EXPECT_FALSE(fs::exists(file.string() + ".part"));
        ASSERT_GE(seen.size(), 2u);
        for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].first, seen[i - 1].first);
        EXPECT_EQ(seen.back().first, bytes.size());
        EXPECT_EQ(seen.back().second, bytes.size());
    }
}

TEST_F(Signing, TamperedDownloadsAreRefusedAndRemoved) {
    FakeCloud cloud;
    const std::string bytes = package_bytes(200 * 1024);
    std::string flipped = bytes;
    flipped[1000] ^= 0x01;
    const std::string good = sign(bytes);
    std::string minisig = read_file_from_b64(good);
    std::string changed_comment = minisig;
    changed_comment.replace(changed_comment.find("talvenora 1.0.23"), 16, "talvenora 9.9.99");
    struct Case {
        const char* name;
        std::string served;
        std::string signature;
    } cases[] = {
        {"flipped byte", flipped, good},
        {"other key", bytes, sign(bytes, false, &sec2)},
        {"changed trusted comment", bytes, core::base64_encode(changed_comment)},
        {"truncated", bytes.substr(0, bytes.size() - 1), good},
        {"longer", bytes + "x", good},
        {"legacy form, flipped byte", flipped, sign(bytes, true)},
    };
    for (const auto& c : cases) {
        cloud.add_download("/files/p.tar.gz", c.served);
        TempDir updates;
        updater::UpdateOffer offer{"1.0.23", "", "", cloud.url() + "/files/p.tar.gz", c.signature};
        EXPECT_THROW(updater::download_update(offer, updates.path, key(), nullptr), updater::UpdateError) << c.name;
        EXPECT_TRUE(fs::is_empty(updates.path)) << c.name << ": something was left in updates";
    }
}

// A "<root>/versions/1.0.22/" install with "current" pointing at it, and a
// package of the two programs.
class Install : public ::testing::Test {
protected:
    TempDir dir;
    fs::path root = dir.path / "talvenora";
    fs::path running = root / "versions" / "1.0.22" / "talvenora";
    fs::path package = dir.path / "talvenora-1.0.23.tar.gz";

    void SetUp() override {
        fs::create_directories(running.parent_path());
        write_file(running, "old");
        fs::create_directory_symlink("versions/1.0.22", root / "current");
        make_package({"talvenora", "talvenora-window"});
    }
    void make_package(const std::vector<std::string>& names) {
        fs::path src = dir.path / ("src-" + core::new_uuid());
        fs::create_directories(src);
        std::string list;
        for (const auto& n : names) {
            write_file(src / n, "#!/bin/sh\necho " + n + " 1.0.23\n");
            list += " '" + n + "'";
        }
        run("tar -czf '" + package.string() + "' -C '" + src.string() + "'" + list);
    }
};

TEST_F(Install, SwitchesCurrentToTheNewVersion) {
    auto relaunch = updater::install_update(package, "1.0.23", running);
    EXPECT_EQ(relaunch, root / "current" / "talvenora");
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/1.0.23"));
    EXPECT_EQ(read_file(root / "current" / "talvenora"), "#!/bin/sh\necho talvenora 1.0.23\n");
    EXPECT_TRUE(fs::exists(root / "versions" / "1.0.23" / "talvenora-window"));
    EXPECT_NE(fs::status(relaunch).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(read_file(running), "old");  // the running version stays until the relaunch
    for (const auto& e : fs::directory_iterator(root / "versions"))
        EXPECT_TRUE(e.path().filename() == "1.0.22" || e.path().filename() == "1.0.23") << e.path();
}

TEST_F(Install, RefusedOutsideTheVersionsLayout) {
    fs::path loose = dir.path / "bin" / "talvenora";
    fs::create_directories(loose.parent_path());
    try {
        updater::install_update(package, "1.0.23", loose);
        ADD_FAILURE() << "installed outside the layout";
    } catch (const updater::UpdateError& e) {
        EXPECT_STREQ(e.what(), updater::kNotInstalledFromPackage);
    }
    EXPECT_TRUE(fs::exists(package));  // kept for a manual install
}

TEST_F(Install, PackageWithOtherContentIsRefused) {
    make_package({"talvenora", "talvenora-window", "extra"});
    EXPECT_THROW(updater::install_update(package, "1.0.23", running), updater::UpdateError);
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions/1.0.22"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / "versions")) ++entries;
    EXPECT_EQ(entries, 1u);  // nothing unpacked is left behind
}
