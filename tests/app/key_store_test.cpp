// Where the keys are kept when the program starts on a machine without a
// desktop session, and the command-line answers that start nothing.
#include "app/key_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;
namespace fs = std::filesystem;

namespace {

// A fresh home on a machine with no session bus and no display, where no
// test setting names a credential store.
std::map<std::string, std::string> bare_env(const talvenora::testing::TempHome& home) {
    // Every folder the program is told to use lies below the temporary home, so the tests can
    // inspect what it writes there. The session bus and display variables are passed as empty
    // strings.
    return {{"HOME", (home.root() / "home").string()},
            {"XDG_DATA_HOME", home.data_dir().string()},
            {"XDG_STATE_HOME", home.state_dir().string()},
            {"XDG_RUNTIME_DIR", home.runtime_dir().string()},
            {"TMPDIR", home.tmp_dir().string()},
            {"DBUS_SESSION_BUS_ADDRESS", ""},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}};
}

// Runs the program through a shell that drops the test settings of the
// credential store and sends standard error to `errors`.
talvenora::testing::ChildProcess start_bare(const talvenora::testing::TempHome& home, const fs::path& errors) {
    // With `sh -c`, the arguments after the script become `$0` and `$1`, so the two paths reach
    // the shell without being spliced into its text. `exec` replaces the shell with the program,
    // so terminate() and wait() act on the program itself. Port 0 lets the system choose a free
    // port, which served() reads back.
    return talvenora::testing::ChildProcess(
        {"/bin/sh", "-c",
         "unset TALVENORA_KEYRING_MEMORY TALVENORA_KEYRING_DIR; exec \"$0\" --headless --port 0 2>\"$1\"",
         TALVENORA_BIN, errors.string()},
        bare_env(home));
}

// How to reach one running program. A port of 0 means that no usable start line was read, so the
// tests assert on it before they use call().
struct Served {
    std::string host, token;
    std::uint16_t port = 0;
    // The HTTP status is not looked at: the parsed body alone comes back, and callers tell success
    // by its "ok" member.
    core::Json call(const std::string& command, const std::string& body) const {
        auto r = talvenora::testing::http_request(port, "POST", "/ipc/" + command, {{"X-Talvenora-Token", token}}, body,
                                                  host);
        return core::parse_strict(r.body);
    }
};

Served served(talvenora::testing::ChildProcess& core) {
    std::string url = core.wait_for_line("TALVENORA_URL=", std::chrono::seconds(60));
    std::smatch m;
    Served s;
    if (std::regex_match(url, m, std::regex(R"(http://(127\.\d+\.\d+\.\d+):(\d+)/\?token=([0-9a-f]{64}))"))) {
        s.host = m[1];
        s.port = static_cast<std::uint16_t>(std::stoi(m[2]));
        s.token = m[3];
    }
    return s;
}

// The mask drops the file type, so a regular file with st_mode 0100600 gives 0600. A path that
// cannot be read gives 0, which fails a comparison with 0700 or 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The refusal is checked in two halves because the backend's own error text stands between them
// and is not fixed here.
const char* kRefusal =
    "Failed to initialize database: The database encryption key could not be read from the OS keychain (keyring "
    "backend error: ";
const char* kRefusalEnd =
    "). No new key will be created, because that would orphan the existing encrypted database. Retry once the "
    "keychain is available, or recover access with the owner's recovery key.";

}  // namespace

TEST(KeyStore, TellsEncryptedDatabaseFilesFromPlainOnes) {
    talvenora::testing::TempHome home;
    // The length is given because the literal holds a NUL: 15 characters, the NUL and 23 more make
    // 39. Without it the string would end after "SQLite format 3", one byte short of the full
    // SQLite header.
    std::string plain("SQLite format 3\0 and the rest of a page", 39);
    std::string random = "\x8f\x11\xa0\x03 salt and pages no one can read without the key";
    // An empty file counts as not encrypted, while a non-empty one without the full SQLite header
    // counts as encrypted, even at six bytes. One encrypted database is enough for the whole
    // folder, and names that do not end in .db are ignored.
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // name, content
        bool encrypted;
    } rows[] = {
        {"an empty folder", {}, false},
        {"an empty database file (never written)", {{"personal.db", ""}}, false},
        {"a plain SQLite database", {{"personal.db", plain}}, false},
        {"an encrypted personal database", {{"personal.db", random}}, true},
        {"an encrypted organization database beside a plain one", {{"personal.db", plain}, {"org-7.db", random}}, true},
        {"a file too short to be plain SQLite", {{"personal.db", "SQLite"}}, true},
        {"other files only", {{"notes.txt", random}, {"personal.db-wal", random}}, false},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fs::path folder = home.root() / ("case-" + std::to_string(n++));
        fs::create_directories(folder);
        // The stream is a temporary, so each file is flushed and closed before the folder is
        // examined.
        for (const auto& [name, content] : r.files) std::ofstream(folder / name, std::ios::binary) << content;
        EXPECT_EQ(app::folder_has_encrypted_database(folder), r.encrypted);
    }
    // A missing folder gives a plain false, so a first start needs no folder made beforehand.
    EXPECT_FALSE(app::folder_has_encrypted_database(home.root() / "never-made"));
    // A folder named like a database is not one.
    fs::create_directories(home.root() / "dir-case" / "personal.db");
    EXPECT_FALSE(app::folder_has_encrypted_database(home.root() / "dir-case"));
}

TEST(KeyStore, WithoutADesktopSessionKeysLiveInAPrivateFileStoreAcrossRestarts) {
    talvenora::testing::TempHome home;
    // The program derives this folder from XDG_STATE_HOME. Both starts share one home, so the
    // second can only find the key if the first wrote it to disk.
    const fs::path keyring = home.state_dir() / "com.quill-fen.talvenora" / "keyring";
    const fs::path errors = home.root() / "stderr-1.txt";
    std::string patient_id;
    {
        auto core = start_bare(home, errors);
        Served s = served(core);
        ASSERT_NE(s.port, 0) << talvenora::testing::read_file(errors);
        auto info = s.call("get_current_database_info", "{}");
        // A null "ok" is this command's answer when no database is open, as the refusal test below
        // shows, so the member's presence alone would prove too little.
        ASSERT_TRUE(info.contains("ok") && !info["ok"].is_null())
            << info.dump() << talvenora::testing::read_file(errors);
        auto created = s.call("create_patient", R"({"input":{"first_name":"Ana","last_name":"Serrano"}})");
        ASSERT_TRUE(created.contains("ok")) << created.dump();
        patient_id = created["ok"]["id"].get<std::string>();
        // The first program has to be gone before its error file is read and before a second one
        // opens the same database. Exit status 0 shows that it handled the termination request
        // instead of dying from it.
        core.terminate();
        EXPECT_EQ(core.wait(std::chrono::seconds(5)), 0);
    }
    std::string text = talvenora::testing::read_file(errors);
    EXPECT_NE(text.find("[keyring] no desktop credential store can be reached ("), std::string::npos) << text;
    EXPECT_NE(text.find("keys are kept in the file store in " + keyring.string() + ", readable by this user only\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("failed to load"), std::string::npos) << text;

    // The folder is private, and so is every entry in it; no temporary file is left.
    ASSERT_TRUE(fs::is_directory(keyring));
    EXPECT_EQ(mode_of(keyring), 0700u);
    int entries = 0;
    for (const auto& e : fs::directory_iterator(keyring)) {
        EXPECT_TRUE(e.is_regular_file()) << e.path();
        EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
        EXPECT_EQ(e.path().extension(), ".entry") << e.path();
        ++entries;
    }
    EXPECT_GE(entries, 1) << "the database key is among them";

    // A restart finds the key in the file store and the patient in the database.
    const fs::path errors2 = home.root() / "stderr-2.txt";
    {
        auto core = start_bare(home, errors2);
        Served s = served(core);
        ASSERT_NE(s.port, 0) << talvenora::testing::read_file(errors2);
        // The id is spliced into the JSON text unescaped, giving {"id":"..."}, which works as long
        // as ids hold no quotes or backslashes.
        auto patient = s.call("get_patient", R"({"id":")" + patient_id + R"("})");
        ASSERT_TRUE(patient.contains("ok") && patient["ok"].is_object())
            << patient.dump() << talvenora::testing::read_file(errors2);
        EXPECT_EQ(patient["ok"]["first_name"], "Ana");
    }
    text = talvenora::testing::read_file(errors2);
    // The newline directly after the path tells this line from the first start's longer one, which
    // goes on with ", readable by this user only".
    EXPECT_NE(text.find("[keyring] keys are kept in the file store in " + keyring.string() + "\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("Failed to initialize database"), std::string::npos) << text;
}

TEST(KeyStore, ADatabaseWhoseKeyNoStoreHoldsIsRefusedAndNoKeyIsMade) {
    talvenora::testing::TempHome home;
    const fs::path keyring = home.state_dir() / "com.quill-fen.talvenora" / "keyring";
    {
        auto core = start_bare(home, home.root() / "stderr-1.txt");
        ASSERT_NE(served(core).port, 0);
    }
    // The second start depends on this: with no encrypted file on disk it would look like a new
    // installation, where making a key is right.
    ASSERT_TRUE(app::folder_has_encrypted_database(home.data_dir() / "com.quill-fen.talvenora"));
    // The key is lost (the state folder was not copied along with the data, say).
    fs::remove_all(keyring);

    const fs::path errors = home.root() / "stderr-2.txt";
    {
        auto core = start_bare(home, errors);
        Served s = served(core);
        // The program still serves requests after the database was refused, which is how the
        // reason can be fetched through get_startup_error.
        ASSERT_NE(s.port, 0) << talvenora::testing::read_file(errors);
        auto info = s.call("get_current_database_info", "{}");
        EXPECT_EQ(info.dump(), R"({"ok":null})");
        auto error = s.call("get_startup_error", "{}");
        ASSERT_TRUE(error.contains("ok") && error["ok"].is_string()) << error.dump();
        std::string refusal = error["ok"].get<std::string>();
        // Searching backwards from position 0 can only match at the start, so this is a test for a
        // prefix.
        EXPECT_EQ(refusal.rfind(kRefusal, 0), 0u) << refusal;
        EXPECT_NE(refusal.find(kRefusalEnd), std::string::npos) << refusal;
    }
    std::string text = talvenora::testing::read_file(errors);
    EXPECT_NE(text.find("[keyring] keys are looked for in the desktop credential store, which cannot be reached ("),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(kRefusal), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(keyring)) << "no key was created in the file store";
}

TEST(CommandLine, VersionAndHelpAnswerWithoutStartingAnything) {
    talvenora::testing::TempHome home;
    std::string readme = talvenora::testing::read_file(TALVENORA_README);
    ASSERT_FALSE(readme.empty());
    const fs::path out = home.root() / "out.txt";
    // The old output is removed first, so a run that writes nothing cannot pass with the previous
    // run's answer.
    auto run = [&](const char* option) {
        fs::remove(out);
        talvenora::testing::ChildProcess p(
            {"/bin/sh", "-c", "exec \"$0\" \"$1\" >\"$2\"", TALVENORA_BIN, option, out.string()}, bare_env(home));
        EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0) << option;
        return talvenora::testing::read_file(out);
    };

    EXPECT_EQ(run("--version"), std::string("talvenora ") + TALVENORA_VERSION + "\n");

    std::string help = run("--help");
    for (const char* option : {"--headless", "--port N", "--version", "--help"})
        EXPECT_NE(help.find(option), std::string::npos) << option << "\n" << help;
    // Every setting the README lists, and only those, are named.
    std::smatch m;
    std::string rest = readme;
    std::set<std::string> in_readme, in_help;
    // Only names that open a table cell in backquotes count, so mentions in running text are left
    // out. The suffix becomes a new string before it replaces `rest`, into which the match still
    // points.
    for (std::regex var(R"(\| `(TALVENORA_[A-Z_]+))"); std::regex_search(rest, m, var); rest = m.suffix())
        in_readme.insert(m[1]);
    rest = help;
    // The name has to end in a letter, so a trailing underscore is not taken in. TALVENORA_URL is
    // skipped because it labels the address line the program prints, and is no setting.
    for (std::regex var(R"((TALVENORA_[A-Z_]+[A-Z]))"); std::regex_search(rest, m, var); rest = m.suffix())
        if (m[1] != "TALVENORA_URL") in_help.insert(m[1]);
    // Two empty sets would be equal, so a pattern that no longer fits the README would otherwise
    // go unnoticed.
    EXPECT_FALSE(in_readme.empty());
    EXPECT_EQ(in_help, in_readme) << help;

    // Nothing of the program was started: no data, state or temporary files.
    for (const fs::path& folder : {home.data_dir(), home.state_dir(), home.tmp_dir(), home.runtime_dir()})
        EXPECT_TRUE(fs::is_empty(folder)) << folder;
}
