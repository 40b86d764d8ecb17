// The remembered session: "session.json" with the account, the refresh token
// in the credential store only, and a later process taking the session up.
#include "cloud/remembered_session.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>

#include "cloud/commands.hpp"
#include "cloud_fixture.hpp"
#include "platform/file_util.hpp"
#include "platform/keyring.hpp"
#include "support/process.hpp"

using namespace talvenora;
using namespace talvenora::testing;
using core::Json;
namespace fs = std::filesystem;

namespace {

struct RememberedTest : CloudTest {
    RememberedTest() { platform::keyring_delete(cloud::kSessionService, cloud::kSessionAccount); }
    ~RememberedTest() override { platform::keyring_delete(cloud::kSessionService, cloud::kSessionAccount); }

    fs::path file() const { return home_.data_dir() / "com.quill-fen.talvenora" / "session.json"; }
    void write(const std::string& text) {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }
    Json save(const std::string& token, const std::string& user_json) {
        return call("save_remembered_session", Json{{"refreshToken", token}, {"userJson", user_json}}).value;
    }
    Json load() { return ok("load_remembered_session", Json::object()); }
};

// Every file below `root` whose bytes contain `needle`.
std::vector<fs::path> files_containing(const fs::path& root, const std::string& needle) {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
        if (e.is_regular_file() && read_file(e.path()).find(needle) != std::string::npos) found.push_back(e.path());
    }
    return found;
}

}  // namespace

TEST_F(RememberedTest, SaveKeepsTheTokenInTheStoreAndLoadSignsIn) {
    EXPECT_EQ(save("rt-abc", R"({"id":"u1","email":"a@b.c"})"), nullptr);
    EXPECT_EQ(read_file(file()), R"({"user_json":"{\"id\":\"u1\",\"email\":\"a@b.c\"}","refresh_token":null})");
    EXPECT_EQ(fs::status(file()).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    EXPECT_EQ(session->user_id(), std::nullopt);  // saving signs nobody in

    Json loaded = load();
    EXPECT_EQ(loaded, (Json{{"refresh_token", "rt-abc"}, {"user_json", R"({"id":"u1","email":"a@b.c"})"}}));
    EXPECT_EQ(session->user_id(), std::string("u1"));

    // Clearing signs out and forgets both halves, whatever signOut says.
    for (Json args : {Json{{"signOut", true}}, Json::object(), Json{{"signOut", false}}}) {
        session->set_user_id(std::string("someone"));
        EXPECT_EQ(ok("clear_remembered_session", args), nullptr);
        EXPECT_EQ(session->user_id(), std::nullopt);
        EXPECT_FALSE(fs::exists(file()));
        EXPECT_EQ(load(), nullptr);
    }
    EXPECT_THROW(platform::keyring_get(cloud::kSessionService, cloud::kSessionAccount), platform::KeyringError);
}

// The session file is replaced whole: synced, moved into place and its
// folder synced, so a power cut leaves the old account or the new one.
TEST_F(RememberedTest, TheSessionFileIsWrittenDurably) {
    std::vector<fs::path> durable;
    platform::file_testing::durable_write_observer() = [&](const fs::path& p) { durable.push_back(p); };
    struct Reset {
        ~Reset() { platform::file_testing::durable_write_observer() = {}; }
    } reset;
    ASSERT_EQ(save("rt-1", R"({"id":"u1"})"), nullptr);
    ASSERT_EQ(save("rt-2", R"({"id":"u2"})"), nullptr);
    EXPECT_EQ(durable, (std::vector<fs::path>{file(), file()}));
    EXPECT_EQ(read_file(file()), R"({"user_json":"{\"id\":\"u2\"}","refresh_token":null})");
    // No temporary copy is left beside it.
    for (const auto& e : fs::directory_iterator(file().parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(RememberedTest, TokenRules) {
    EXPECT_EQ(save("", R"({"id":"u1"})"), "refresh token is empty");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(save("   ", R"({"id":"u1"})"), nullptr);
    EXPECT_EQ(load()["refresh_token"], "   ");

    // An empty token in the store wins over a token in an older file.
    write(R"({"user_json":"{\"id\":\"u1\"}","refresh_token":"rt-file"})");
    platform::keyring_set(cloud::kSessionService, cloud::kSessionAccount, "");
    EXPECT_EQ(load(), nullptr);
    // An entry that is not base64, or not UTF-8, is passed over for the file's token.
    platform::keyring_set(cloud::kSessionService, cloud::kSessionAccount, "***");
    EXPECT_EQ(load()["refresh_token"], "rt-file");
    platform::keyring_set(cloud::kSessionService, cloud::kSessionAccount, core::base64_encode(std::string("\xff\xfe")));
    EXPECT_EQ(load()["refresh_token"], "rt-file");
    write(R"({"user_json":"{\"id\":\"u1\"}"})");
    EXPECT_EQ(load(), nullptr);
}

TEST_F(RememberedTest, AccountTextsThatNameNoUser) {
    for (const char* user_json : {"{}", "not json", R"({"id":5})", R"({"id":""})", R"(["u1"])"}) {
        session->set_user_id(std::string("before"));
        ASSERT_EQ(save("rt-1", user_json), nullptr);
        EXPECT_EQ(load(), (Json{{"refresh_token", "rt-1"}, {"user_json", user_json}})) << user_json;
        EXPECT_EQ(session->user_id(), std::string("before")) << user_json;
    }
    EXPECT_EQ(cloud::user_id_from_user_json(R"({"id":" u2 "})"), std::string(" u2 "));
}

TEST_F(RememberedTest, SessionFileShapes) {
    platform::keyring_set_secret(cloud::kSessionService, cloud::kSessionAccount, core::Bytes{'r', 't'});
    struct Case {
        const char* text;
        bool readable;
    } cases[] = {
        {R"({"user_json":"{\"id\":\"u1\"}","refresh_token":null,"extra":1})", true},
        {R"(  {"refresh_token":null,"user_json":"x"}  )", true},
        {R"({"user_json":"a","user_json":"b"})", false},
        {R"({"user_json":"a"} x)", false},
        {R"({"refresh_token":"rt"})", false},
        {R"({"user_json":5})", false},
        {"", false},
    };
    for (const auto& c : cases) {
        write(c.text);
        EXPECT_EQ(load().is_null(), !c.readable) << c.text;
    }
    // The file removed by hand: nothing is remembered, whatever the store holds.
    fs::remove(file());
    EXPECT_EQ(load(), nullptr);
}

// A session file that cannot be written, or an application folder that cannot
// be made, is reported by save; load and clear take either as nothing
// remembered and never fail.
TEST_F(RememberedTest, FileSystemFailures) {
    fs::create_directories(file() / "blocked");  // a folder where the file should be
    Json e = save("rt-new", R"({"id":"u1"})");
    ASSERT_TRUE(e.is_string()) << e.dump();
    EXPECT_EQ(e.get<std::string>().rfind("write session: ", 0), 0u) << e;
    // The store took the new token before the file failed.
    EXPECT_EQ(platform::keyring_get_secret(cloud::kSessionService, cloud::kSessionAccount),
              (core::Bytes{'r', 't', '-', 'n', 'e', 'w'}));
    EXPECT_EQ(load(), nullptr);
    EXPECT_EQ(session->user_id(), std::nullopt);
    fs::remove_all(file());

    const fs::path folder = file().parent_path();
    fs::remove_all(folder);
    std::ofstream(folder) << "x";  // a file where the application folder should be
    e = save("rt-other", R"({"id":"u1"})");
    ASSERT_TRUE(e.is_string()) << e.dump();
    EXPECT_EQ(e.get<std::string>().rfind("Failed to create app directory: ", 0), 0u) << e;
    EXPECT_EQ(load(), nullptr);
    session->set_user_id(std::string("u1"));
    EXPECT_EQ(ok("clear_remembered_session", Json::object()), nullptr);
    EXPECT_EQ(session->user_id(), std::nullopt);
    fs::remove(folder);
}

// ---- a second process -------------------------------------------------------

// Runs one remembered-session command in a process of its own and prints its
// answer; driven by the tests below through CLOUD_CHILD_ACTION.
TEST(RememberedChild, Run) {
    const char* action = std::getenv("CLOUD_CHILD_ACTION");
    if (!action) GTEST_SKIP() << "runs only as the second process of the remembered-session tests";
    app::Application application;
    auto session = std::make_shared<access::SessionState>();
    if (!application.states.try_get<access::SessionState>()) application.states.manage(session);
    session = application.states.try_get<access::SessionState>();
    if (!application.registry.find("qf_api_request")) cloud::register_cloud_commands(application.registry);
    Json out = Json::object();
    core::Answer a;
    if (std::string(action) == "save")
        a = application.dispatcher.call(
            "save_remembered_session",
            Json{{"refreshToken", std::getenv("CLOUD_CHILD_TOKEN")}, {"userJson", R"({"id":"u-77"})"}});
    else
        a = application.dispatcher.call("load_remembered_session", Json::object());
    out["ok"] = a.ok;
    out["value"] = a.value;
    auto id = session->user_id();
    out["session"] = id ? Json(*id) : Json(nullptr);
    std::cout << "\nCHILD_RESULT=" << out.dump() << std::endl;
}

namespace {

Json run_child(const std::string& action, const fs::path& keyring_dir, const std::string& token) {
    ChildProcess child({TEST_CLOUD_BIN, "--gtest_filter=RememberedChild.Run"},
                       {{"CLOUD_CHILD_ACTION", action},
                        {"CLOUD_CHILD_TOKEN", token},
                        {"TALVENORA_KEYRING_MEMORY", ""},
                        {"TALVENORA_KEYRING_DIR", keyring_dir.string()}});
    std::string line = child.wait_for_line("CHILD_RESULT=", std::chrono::seconds(30));
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
    return line.empty() ? Json(nullptr) : core::parse_strict(line);
}

}  // namespace

TEST_F(RememberedTest, ANewProcessTakesTheSessionUp) {
    fs::path store = home_.root() / "keyring";
    const std::string token = "rt-cross-process-4471";
    Json saved = run_child("save", store, token);
    EXPECT_EQ(saved["ok"], true) << saved.dump();
    EXPECT_EQ(saved["session"], nullptr);

    Json loaded = run_child("load", store, "");
    EXPECT_EQ(loaded["value"], (Json{{"refresh_token", token}, {"user_json", R"({"id":"u-77"})"}})) << loaded.dump();
    EXPECT_EQ(loaded["session"], "u-77");
    // The token is only in the store's own entry, base64-encoded; no file holds it in clear.
    EXPECT_TRUE(files_containing(home_.root(), token).empty());
    EXPECT_FALSE(files_containing(store, core::base64_encode(token)).empty());
}

TEST_F(RememberedTest, WhenTheStoreRefusesTheTokenNoFileGetsIt) {
    // A file where the store's folder should be: every write to the store fails.
    fs::path store = home_.root() / "not-a-folder";
    std::ofstream(store) << "x";
    const std::string token = "rt-refused-9913";
    Json saved = run_child("save", store, token);
    EXPECT_EQ(saved["ok"], true) << saved.dump();
    EXPECT_EQ(saved["value"], nullptr);
    EXPECT_EQ(read_file(file()), R"({"user_json":"{\"id\":\"u-77\"}","refresh_token":null})");

    // The next run finds no token: the person signs in again.
    Json loaded = run_child("load", store, "");
    EXPECT_EQ(loaded["value"], nullptr) << loaded.dump();
    EXPECT_EQ(loaded["session"], nullptr);
    EXPECT_TRUE(files_containing(home_.root(), token).empty());
    EXPECT_TRUE(files_containing(home_.root(), core::base64_encode(token)).empty());
}
