// The credential store: one table of cases run against every backend (the
// in-memory map, the file store and the Secret Service through libsecret,
// started privately under its own D-Bus session), then what each adds.
#include "platform/keyring.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/keyring_backend.hpp"
#include "platform/process.hpp"
#include "support/temp_home.hpp"

// Drives the key stores through a shared list of get, set and delete steps, then checks their
// separate failure modes, the choice between stores, and the process-wide calls with their base64
// form and injected failures. Backends reach run_cases as a KeyringBackend, and kind_of turns a
// thrown error into a kind that can be compared. The Secret Service tests share one bus and one
// daemon for the whole suite, so what one test writes or locks is still so for the next.
// Environment variables must be in place early: memory mode is set during static initialisation,
// and the bus address before the first session bus connection.
extern char** environ;

using namespace talvenora;
using platform::KeyringError;
using platform::KeyringErrorKind;
namespace fs = std::filesystem;

namespace {

// The process-wide store of this program is the in-memory map, whichever way
// the program is started (ctest sets the same value).
const int kMemoryMode = setenv("TALVENORA_KEYRING_MEMORY", "1", 0);

enum class Op { Get, Set, Delete };
// A row of the table. value is what Set writes or what a successful Get must return; Delete rows
// and Get rows with an error leave it empty. A row without a fifth field expects success, because
// error defaults to nullopt.
struct Step {
    Op op;
    std::string service, account, value;
    // For Get: the expected value, or the expected error kind.
    std::optional<KeyringErrorKind> error = std::nullopt;
};

// Long enough that a backend which cuts or limits values fails the room-1:3 steps. It must stay
// above kCases: both are initialised at run time in order of definition, and kCases copies this
// string.
const std::string kBig(3000, 'Q');

// The behaviour every backend shares.
const std::vector<Step> kCases = {
    {Op::Get, "com.quill-fen.talvenora", "db-encryption-key", "", KeyringErrorKind::NotFound},
    {Op::Set, "com.quill-fen.talvenora", "db-encryption-key", "c2VjcmV0"},
    {Op::Get, "com.quill-fen.talvenora", "db-encryption-key", "c2VjcmV0"},
    {Op::Set, "com.quill-fen.talvenora", "db-encryption-key", "bmV3ZXI="},  // replaces
    {Op::Get, "com.quill-fen.talvenora", "db-encryption-key", "bmV3ZXI="},
    // Pairs are compared byte for byte: letter case and the split between
    // service and account both count.
    {Op::Get, "com.quill-fen.talvenora", "DB-ENCRYPTION-KEY", "", KeyringErrorKind::NotFound},
    {Op::Set, "ab", "c", "first"},
    {Op::Set, "a", "bc", "second"},
    {Op::Get, "ab", "c", "first"},
    {Op::Get, "a", "bc", "second"},
    {Op::Set, "com.quillfen.talvenora.chat-room-key", "room-1:3", kBig},
    {Op::Get, "com.quillfen.talvenora.chat-room-key", "room-1:3", kBig},
    {Op::Set, "com.quillfen.talvenora.session", "remember_refresh_token", "ñandú ✓"},
    {Op::Get, "com.quillfen.talvenora.session", "remember_refresh_token", "ñandú ✓"},
    {Op::Delete, "com.quill-fen.talvenora", "db-encryption-key", ""},
    {Op::Get, "com.quill-fen.talvenora", "db-encryption-key", "", KeyringErrorKind::NotFound},
    {Op::Delete, "com.quill-fen.talvenora", "db-encryption-key", ""},  // absent: still succeeds
    {Op::Get, "ab", "c", "first"},                                     // other entries untouched by the delete
};

// The steps depend on each other, so they run in order on one store; the last Get of ab/c relies
// on a Set many rows earlier. The store must start without these entries, since the first step
// expects NotFound. A failed ASSERT returns from this function only: the rest of the table is
// dropped, but the calling test goes on.
void run_cases(platform::KeyringBackend& store) {
    for (std::size_t i = 0; i < kCases.size(); ++i) {
        const Step& s = kCases[i];
        // The same few check lines serve every row, so a failure message needs the step index
        // (from zero) and the entry to show which row it belongs to.
        SCOPED_TRACE("step " + std::to_string(i) + " " + s.service + "/" + s.account);
        switch (s.op) {
            case Op::Set:
                ASSERT_NO_THROW(store.set(s.service, s.account, s.value));
                break;
            case Op::Delete:
                ASSERT_NO_THROW(store.remove(s.service, s.account));
                break;
            case Op::Get:
                if (s.error) {
                    try {
                        store.get(s.service, s.account);
                        // Reached only when get returns normally. A KeyringError of the wrong kind
                        // is reported by the handler below, and an exception of another type
                        // leaves run_cases.
                        ADD_FAILURE() << "expected an error";
                    } catch (const KeyringError& e) {
                        EXPECT_EQ(e.kind(), *s.error) << e.what();
                    }
                } else {
                    EXPECT_EQ(store.get(s.service, s.account), s.value);
                }
                break;
        }
    }
}

// Runs f and hands back the kind of the KeyringError it throws; other exception types pass
// through. When nothing is thrown, the InvalidFormat returned is only a filler, and the recorded
// failure is what counts: a caller that expects InvalidFormat would otherwise pass.
KeyringErrorKind kind_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const KeyringError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "expected a KeyringError";
    return KeyringErrorKind::InvalidFormat;
}

// ---- a private Secret Service ------------------------------------------

pid_t spawn_with(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int stdin_fd = -1) {
    // The current environment with `extra_env` replacing variables of the same name.
    std::vector<std::string> env_text = extra_env;
    for (char** e = environ; *e; ++e) {
        std::string var(*e);
        std::string name = var.substr(0, var.find('='));
        bool replaced = false;
        // One character more than the name is compared, to take in the equals sign. For HOME that
        // is the five characters "HOME=", so an override of HOMEDIR does not push out HOME.
        for (const auto& x : extra_env) replaced = replaced || x.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) env_text.push_back(var);
    }
    // posix_spawnp wants arrays of writable strings closed by a null pointer. The pointers lead
    // into env_text and argv_copy, so neither may change from here until the spawn call has
    // returned.
    std::vector<char*> envp, args;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy made by dup2 does not inherit close-on-exec, so the child keeps its standard input
    // even when stdin_fd itself was opened with O_CLOEXEC.
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, STDIN_FILENO);
    // Only standard output is silenced; standard error is inherited, so a daemon's complaints
    // still show up in the test output.
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns its error number instead of setting errno. The -1 given for a failed
    // start is a value end_child ignores.
    return rc == 0 ? pid : -1;
}

// Asks the child to stop, polls for about five seconds (100 times 50 ms), then kills it and waits,
// so that no zombie remains. The check for pid <= 0 must come first: kill with -1 would signal
// every process this user may signal, and with 0 the test's own process group.
void end_child(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Asks the bus, not the service, whether somebody owns the Secret Service name. A failed
// connection or call counts as "not owned", which lets the caller simply poll again.
bool secrets_name_owned() {
    GError* error = nullptr;
    // This gives the connection shared by the whole process, or makes one from
    // DBUS_SESSION_BUS_ADDRESS. SetUpTestSuite therefore sets that variable before it first calls
    // this function.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        return false;
    }
    GVariant* r =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    bool owned = false;
    if (r) {
        // GLib writes a "b" as a gboolean, which is an int, so the address of a C++ bool would be
        // too small a target.
        gboolean b = FALSE;
        g_variant_get(r, "(b)", &b);
        owned = b;
        g_variant_unref(r);
    }
    if (error) g_error_free(error);
    g_object_unref(bus);
    return owned;
}

// A D-Bus session bus and an unlocked GNOME Keyring of their own, in a
// temporary home, for the whole suite.
class SecretService : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The order matters: the bus must be listening
    // before the daemon can connect to it, and the daemon must own its name before a test talks to
    // it. Text left in unavailable_ is reported by SetUp, which fails each test with it.
    static void SetUpTestSuite() {
        if (!platform::find_program("dbus-daemon") || !platform::find_program("gnome-keyring-daemon")) {
            unavailable_ = "dbus-daemon and gnome-keyring-daemon are needed (packages dbus, gnome-keyring)";
            return;
        }
        // mkdtemp overwrites the X characters in place, so this has to be a writable array. The
        // short path also leaves room for the bus socket, since a Unix socket path on Linux has
        // only 108 bytes.
        char pattern[] = "/tmp/tv-secret-XXXXXX";
        root_ = mkdtemp(pattern);
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "run");
        // Replaces whatever mode the umask gave with 0700, as an XDG runtime folder must be open
        // to its owner only.
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        std::string address = "unix:path=" + (root_ / "bus").string();
        // With --nofork the daemon stays our direct child, so bus_ is the process that end_child
        // can signal and wait for.
        bus_ = spawn_with({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address}, {});
        // The socket file appears once the bus listens. The wait is at most 200 times 25 ms, about
        // five seconds.
        for (int i = 0; i < 200 && !fs::exists(root_ / "bus"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (!fs::exists(root_ / "bus")) {
            unavailable_ = "the private D-Bus session did not start";
            return;
        }
        // Only this process talks to the private bus, and only from here on.
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        int pw[2];
        if (::pipe2(pw, O_CLOEXEC) != 0) return;  // the daemon must not hold the write end
        // Home, data and runtime folders all point below root_, so the daemon creates its keyring
        // there and leaves the user's own keyrings alone.
        std::vector<std::string> env = {
            "HOME=" + (root_ / "home").string(), "XDG_DATA_HOME=" + (root_ / "home/data").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "run").string(), "DBUS_SESSION_BUS_ADDRESS=" + address};
        // --unlock makes the daemon read the password from standard input, here the read end of
        // the pipe. --foreground keeps it our direct child, as --nofork does for the bus.
        keyring_ = spawn_with({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env, pw[0]);
        ::close(pw[0]);
        // The password of the new login keyring, then end of input.
        if (::write(pw[1], "test-password", 13) != 13) {
        }
        ::close(pw[1]);
        for (int i = 0; i < 200 && !secrets_name_owned(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (!secrets_name_owned()) unavailable_ = "gnome-keyring-daemon did not take the Secret Service name";
    }
    // Stops the daemon before the bus it is connected to, and removes the folder only when both
    // are gone. It also runs after a setup that gave up early, where pids of -1 and an empty root_
    // are passed over. The error_code keeps a failed removal from throwing.
    static void TearDownTestSuite() {
        end_child(keyring_);
        end_child(bus_);
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    void SetUp() override {
        // These daemons ship with the project's packages: a machine set up by
        // scripts/setup has them, so their absence is a failure, not a skip.
        ASSERT_TRUE(unavailable_.empty()) << unavailable_;
    }

    // Static because googletest builds a new fixture object for each test, while the folder and
    // the two daemons belong to the suite.
    static inline fs::path root_;
    static inline pid_t bus_ = -1, keyring_ = -1;
    static inline std::string unavailable_;
};

}  // namespace

TEST(Keyring, MemoryMapPassesTheTable) {
    auto store = platform::make_memory_keyring();
    run_cases(*store);
}

TEST(Keyring, FileStorePassesTheTable) {
    talvenora::testing::TempHome home;
    // The test does not create this folder itself, and the table opens with a Get, which must
    // answer NotFound and not Backend.
    auto store = platform::make_file_keyring(home.root() / "keys");
    run_cases(*store);
}

// Must stay ahead of the test that locks the keyring: that one leaves db-encryption-key behind,
// while the table's first step expects it to be absent.
TEST_F(SecretService, PassesTheTable) {
    auto store = platform::make_secret_service_keyring();
    run_cases(*store);
}

TEST_F(SecretService, AnUnreachableServiceIsABackendFailureNotAMissingEntry) {
    // A process of its own whose session bus leads nowhere: libsecret keeps its
    // connection for the life of a process, so this one cannot share ours.
    std::string exe = platform::current_executable().string();
    // Starts this same test program again with a filter for a single test. The bus address given
    // here replaces the one of the private bus in the child's environment.
    pid_t pid =
        spawn_with({exe, "--gtest_filter=SecretServiceChild.UnreachableBus"},
                   {"TALVENORA_TEST_CHILD=unreachable-bus", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // googletest also exits with 0 when a test is skipped or the filter matches nothing. The test
    // name and the role value above must therefore stay in step with SecretServiceChild, or this
    // check passes without testing a thing.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed";
}

// Runs only as the child of the test above.
TEST(SecretServiceChild, UnreachableBus) {
    const char* role = std::getenv("TALVENORA_TEST_CHILD");
    // In an ordinary run the session bus may well work, and the calls below would then reach a
    // real store.
    if (!role || std::string(role) != "unreachable-bus") GTEST_SKIP() << "runs as a child process only";
    auto store = platform::make_secret_service_keyring();
    EXPECT_EQ(kind_of([&] { store->get("com.quill-fen.talvenora", "db-encryption-key"); }), KeyringErrorKind::Backend);
    EXPECT_EQ(kind_of([&] { store->set("com.quill-fen.talvenora", "db-encryption-key", "eA=="); }),
              KeyringErrorKind::Backend);
    EXPECT_EQ(kind_of([&] { store->remove("com.quill-fen.talvenora", "db-encryption-key"); }),
              KeyringErrorKind::Backend);
    EXPECT_TRUE(platform::secret_service_unreachable()) << "no bus at that address";
}

TEST_F(SecretService, AServiceOnTheSessionBusIsReachable) {
    // The result is empty when the service can be reached and otherwise holds the reason. Reading
    // *why is sound here because the message is built only when the expectation fails.
    auto why = platform::secret_service_unreachable();
    EXPECT_FALSE(why) << *why;
}

TEST(Keyring, TheStoreIsChosenFromWhatEachStoreHolds) {
    using platform::EntryPresence;
    using platform::KeyStore;
    using platform::KeyStoreReason;
    // Missing and Unreachable must not be mixed up. With nothing kept, no file key and no
    // database, a desktop that answers Missing is chosen (second row), while an Unreachable one
    // leads to the file store (fourth row).
    constexpr auto P = EntryPresence::Present, M = EntryPresence::Missing, U = EntryPresence::Unreadable,
                   X = EntryPresence::Unreachable;
    constexpr auto D = KeyStore::Desktop, F = KeyStore::File;
    const std::optional<KeyStore> none;
    struct Row {
        const char* what;
        std::optional<KeyStore> kept;
        EntryPresence desktop, file;
        // Whether an encrypted database exists. It turns "make a new key" into a refusal, because
        // a new key could not open data encrypted under the lost one: the fourth and sixth rows
        // differ in this fact alone.
        bool database;
        KeyStore store;
        KeyStoreReason reason;
        // True just in the rows where the chosen store holds a Present key and is not the one
        // already kept. A key that is missing or unreadable never settles the choice.
        bool keep;
        // False where the file entry is Present or Unreadable and the desktop is not the kept
        // store: the file's answer then decides alone.
        bool desktop_asked;
    } rows[] = {
        {"desktop holds the key", none, P, M, true, D, KeyStoreReason::DesktopAnswers, true, true},
        {"desktop answers, nothing anywhere: the key is made there", none, M, M, false, D,
         KeyStoreReason::DesktopAnswers, false, true},
        {"desktop locked: its refusal, no file key", none, U, M, false, D, KeyStoreReason::DesktopAnswers, false, true},
        {"no desktop, no database: the file store", none, X, M, false, F, KeyStoreReason::NoDesktopNoDatabase, false,
         true},
        {"no desktop, the file store holds the key", none, X, P, true, F, KeyStoreReason::FileHoldsKey, true, false},
        {"no desktop, a database, no key anywhere: refused", none, X, M, true, D, KeyStoreReason::Refused, false, true},
        {"the file store holds the key: the desktop is not asked", none, P, P, true, F, KeyStoreReason::FileHoldsKey,
         true, false},
        {"an unreadable file entry is never replaced from the desktop", none, M, U, false, F,
         KeyStoreReason::FileHoldsKey, false, false},
        {"kept file, key there", F, P, P, true, F, KeyStoreReason::FileHoldsKey, false, false},
        {"kept file, lost there, the desktop holds one: no new file key", F, P, M, true, D,
         KeyStoreReason::DesktopAnswers, true, true},
        {"kept file, nothing anywhere, desktop answers: stays in the file store", F, M, M, false, F,
         KeyStoreReason::FileKept, false, true},
        {"kept file, lost, no desktop, a database: refused", F, X, M, true, D, KeyStoreReason::Refused, false, true},
        {"kept desktop wins over a file entry", D, P, P, true, D, KeyStoreReason::DesktopAnswers, false, true},
        {"kept desktop unreachable, no file key: refused even with no database", D, X, M, false, D,
         KeyStoreReason::Refused, false, true},
        {"kept desktop unreachable, the file store holds the key", D, X, P, true, F, KeyStoreReason::FileHoldsKey, true,
         true},
        {"kept desktop, emptied: the key is made there again", D, M, M, false, D, KeyStoreReason::DesktopAnswers, false,
         true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        int desktop_calls = 0, file_calls = 0;
        // The facts are callbacks, so decide_key_store can ask a store only when the answer
        // matters; the counters above record whether it did.
        platform::KeyStoreFacts facts;
        facts.kept = r.kept;
        facts.desktop = [&] {
            ++desktop_calls;
            return r.desktop;
        };
        facts.file = [&] {
            ++file_calls;
            return r.file;
        };
        facts.encrypted_database_exists = [&] { return r.database; };
        auto d = platform::decide_key_store(facts);
        EXPECT_EQ(d.store, r.store);
        EXPECT_EQ(d.reason, r.reason);
        EXPECT_EQ(d.keep, r.keep);
        EXPECT_EQ(desktop_calls, r.desktop_asked ? 1 : 0);
        // At most one call, not exactly one, so a decision that can be reached without looking at
        // the file store is free to skip it.
        EXPECT_LE(file_calls, 1);
    }
}

TEST(Keyring, FileStoreThatCannotBeReadIsABackendFailure) {
    talvenora::testing::TempHome home;
    // The store's folder is a plain file: nothing can be looked up, which is
    // not the same as "no such entry".
    fs::path folder = home.root() / "keys";
    // The temporary stream creates the file and closes it at the end of this statement, before the
    // store is made.
    std::ofstream(folder) << "not a folder";
    auto store = platform::make_file_keyring(folder);
    EXPECT_EQ(kind_of([&] { store->get("s", "a"); }), KeyringErrorKind::Backend);
    EXPECT_EQ(kind_of([&] { store->set("s", "a", "v"); }), KeyringErrorKind::Backend);
    EXPECT_EQ(kind_of([&] { store->remove("s", "a"); }), KeyringErrorKind::Backend);

    // An entry that is not a regular file cannot be read either.
    fs::path good = home.root() / "keys2";
    auto store2 = platform::make_file_keyring(good);
    store2->set("s", "a", "v");
    // The file name is the store's own choice, so the entry is found by listing the folder. A
    // directory put under the same name still exists but cannot be read as a file, and must not
    // pass for NotFound.
    for (const auto& entry : fs::directory_iterator(good)) {
        fs::remove(entry.path());
        fs::create_directory(entry.path());
    }
    EXPECT_EQ(kind_of([&] { store2->get("s", "a"); }), KeyringErrorKind::Backend);
}

TEST(Keyring, FileStoreKeepsEntriesPrivateAndAcrossARestart) {
    talvenora::testing::TempHome home;
    fs::path folder = home.root() / "computer-a";
    // The store object is gone at the end of this statement, so the read further down can only be
    // answered from disk.
    platform::make_file_keyring(folder)->set("com.quill-fen.talvenora", "db-encryption-key", "a2V5");
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: 0700 lets only the owner
    // enter, and 0600 below lets only the owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ++files;
    }
    EXPECT_EQ(files, 1);  // no temporary file left behind

    // A later process on the same folder finds the key; one on another folder does not.
    EXPECT_EQ(platform::make_file_keyring(folder)->get("com.quill-fen.talvenora", "db-encryption-key"), "a2V5");
    // A folder that was never made counts as an empty store, unlike the plain file in the folder's
    // place in the test before, which is a Backend error.
    EXPECT_EQ(kind_of([&] {
                  platform::make_file_keyring(home.root() / "computer-b")
                      ->get("com.quill-fen.talvenora", "db-encryption-key");
              }),
              KeyringErrorKind::NotFound);
}

TEST(Keyring, OnlyAnExplicitTrueValueSelectsTheMemoryMap) {
    struct Row {
        const char* memory;
        const char* dir;
        platform::KeyringMode mode;
        bool warns;
    };
    // A true word, in either case, wins even over a folder ("Yes" with "/x"). Another value that
    // is set, even an empty one, falls through to the folder or the Secret Service and warns; " 1"
    // shows that spaces are not trimmed. An empty folder counts as unset, without a warning.
    const Row rows[] = {
        {"1", nullptr, platform::KeyringMode::Memory, false},
        {"TRUE", nullptr, platform::KeyringMode::Memory, false},
        {"Yes", "/x", platform::KeyringMode::Memory, false},
        {"on", nullptr, platform::KeyringMode::Memory, false},
        {nullptr, nullptr, platform::KeyringMode::SecretService, false},
        {"", nullptr, platform::KeyringMode::SecretService, true},
        {"0", nullptr, platform::KeyringMode::SecretService, true},
        {"false", "/x", platform::KeyringMode::File, true},
        {" 1", nullptr, platform::KeyringMode::SecretService, true},
        {nullptr, "/var/keys", platform::KeyringMode::File, false},
        {nullptr, "", platform::KeyringMode::SecretService, false},
    };
    for (const auto& r : rows) {
        // The null checks are needed because building a std::string from a null pointer is
        // undefined.
        SCOPED_TRACE(std::string("memory=") + (r.memory ? r.memory : "<unset>") +
                     " dir=" + (r.dir ? r.dir : "<unset>"));
        auto c = platform::choose_keyring(r.memory, r.dir);
        EXPECT_EQ(c.mode, r.mode);
        EXPECT_EQ(c.warning.has_value(), r.warns);
        if (c.warning) {
            EXPECT_NE(c.warning->find("TALVENORA_KEYRING_MEMORY"), std::string::npos);
        }
        if (r.mode == platform::KeyringMode::File) {
            EXPECT_EQ(c.folder, fs::path(r.dir));
        }
    }
}

TEST(Keyring, ProcessStoreDecodesSecretsAndHonoursInjectedFailures) {
    // setenv returns 0 even when the variable already had a value, which it then leaves alone. The
    // next line therefore checks the mode really in force.
    ASSERT_EQ(kMemoryMode, 0);
    ASSERT_TRUE(platform::keyring_memory_mode());
    const std::string svc = "com.quill-fen.talvenora";

    platform::keyring_set_secret(svc, "sync-master-key-v1", core::Bytes{1, 2, 3});
    EXPECT_EQ(platform::keyring_get(svc, "sync-master-key-v1"), "AQID");
    EXPECT_EQ(platform::keyring_get_secret(svc, "sync-master-key-v1"), (core::Bytes{1, 2, 3}));

    // Not canonical padded base64: the value exists but has the wrong form.
    for (const char* bad : {"abc", "AQI", "A===", "AQID!"}) {
        // keyring_set takes the text unchecked; the form is judged only when it is read as a
        // secret. "abc" and "AQI" lack their padding, the one digit of "A===" holds six bits, less
        // than a byte, and "!" is not a base64 character.
        platform::keyring_set(svc, "odd", bad);
        EXPECT_EQ(kind_of([&] { platform::keyring_get_secret(svc, "odd"); }), KeyringErrorKind::InvalidFormat) << bad;
    }
    platform::keyring_set(svc, "odd", "AAAA");
    EXPECT_EQ(platform::keyring_get_secret(svc, "odd").size(), 3u);  // any length: the caller checks it

    platform::keyring_inject_failure(svc, "sync-master-key-v1", true);
    try {
        platform::keyring_get_secret(svc, "sync-master-key-v1");
        ADD_FAILURE() << "expected the injected failure";
    } catch (const KeyringError& e) {
        EXPECT_EQ(e.kind(), KeyringErrorKind::Backend);
        EXPECT_STREQ(e.what(), "keyring backend error: injected transient failure");
        EXPECT_EQ(e.detail(), "injected transient failure");
    }
    EXPECT_EQ(platform::keyring_get(svc, "sync-master-key-v1"), "AQID");  // plain reads are not affected
    // Switched off for the read below and for the later device secret test, which reads this same
    // entry from the same process-wide store.
    platform::keyring_inject_failure(svc, "sync-master-key-v1", false);
    EXPECT_EQ(platform::keyring_get_secret(svc, "sync-master-key-v1").size(), 3u);

    EXPECT_STREQ(KeyringError(KeyringErrorKind::NotFound).what(), "keyring entry not found");
    EXPECT_STREQ(KeyringError(KeyringErrorKind::InvalidFormat).what(), "invalid stored value format");
}

TEST(Keyring, PersistErrorNamesTheEntryAndTheStoresOwnText) {
    // The help text is compared character for character, so a change of wording has to be made
    // here as well. It opens with a blank line, which sets it off from the first line of each row.
    const std::string help =
        "\n\nTalvenora stores its encryption keys in the OS keyring so they are protected by your user account.\n"
        "- Windows: Credential Manager should be running. Reopen Services.msc and start \"Credential Manager\" if it "
        "is stopped.\n"
        "- macOS: Open Keychain Access and verify the login keychain is unlocked.\n"
        "- Linux: install gnome-keyring (or kwallet) and ensure the daemon is running before relaunching Talvenora.\n"
        "\n"
        "After the keyring is available, retry the bootstrap.";
    // For Backend the brackets hold the error's own detail. The other two kinds are built without
    // a detail and get fixed phrases, which suit a value read back straight after it was written.
    struct Row {
        KeyringError error;
        const char* first_line;
    } rows[] = {
        {KeyringError(KeyringErrorKind::Backend, "no D-Bus session"),
         "CRYPTO_KEYRING_UNAVAILABLE: Failed to persist 'sync-device-secret-v1' to the OS keyring (no D-Bus session)."},
        {KeyringError(KeyringErrorKind::NotFound),
         "CRYPTO_KEYRING_UNAVAILABLE: Failed to persist 'sync-device-secret-v1' to the OS keyring (entry missing "
         "immediately after write)."},
        {KeyringError(KeyringErrorKind::InvalidFormat),
         "CRYPTO_KEYRING_UNAVAILABLE: Failed to persist 'sync-device-secret-v1' to the OS keyring (stored value had "
         "unexpected format)."},
    };
    for (const auto& r : rows)
        EXPECT_EQ(platform::keyring_persist_error("sync-device-secret-v1", r.error), r.first_line + help);
}

TEST(Keyring, DeviceSecretIsExactly32ReadableBytes) {
    ASSERT_EQ(kMemoryMode, 0);
    const std::string svc = "com.quill-fen.talvenora";
    // The process-wide store outlives each test, so the entry is removed first to make the "no
    // entry" checks hold whatever ran before.
    platform::keyring_delete(svc, "sync-device-secret-v1");
    EXPECT_FALSE(platform::load_device_secret()) << "no entry";
    EXPECT_FALSE(platform::device_authority_signer("dev", "0123456789abcdef"));

    for (std::size_t len : {16u, 31u, 33u}) {
        // These values are proper base64, so only the length can be the reason to refuse them; 31
        // and 33 sit on either side of the one accepted length.
        platform::keyring_set_secret(svc, "sync-device-secret-v1", core::Bytes(len, 7));
        EXPECT_FALSE(platform::load_device_secret()) << len << " bytes";
    }
    platform::keyring_set(svc, "sync-device-secret-v1", "not base64!");
    EXPECT_FALSE(platform::load_device_secret());

    core::Bytes secret(32);
    // Bytes 0 to 31, all different, so a changed order or a shifted copy would show in the
    // comparison.
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
    platform::keyring_set_secret(svc, "sync-device-secret-v1", secret);
    auto loaded = platform::load_device_secret();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(core::Bytes(loaded->bytes.begin(), loaded->bytes.end()), secret);
    auto signer = platform::device_authority_signer("dev-1", "0123456789abcdef");
    ASSERT_TRUE(signer);
    EXPECT_EQ(signer->device_id, "dev-1");
    EXPECT_EQ(signer->org_hash, "0123456789abcdef");
    EXPECT_EQ(core::Bytes(signer->device_secret.bytes.begin(), signer->device_secret.bytes.end()), secret);

    // A store that cannot answer gives none as well, not an error.
    platform::keyring_inject_failure(svc, "sync-device-secret-v1", true);
    EXPECT_FALSE(platform::load_device_secret());
    platform::keyring_inject_failure(svc, "sync-device-secret-v1", false);

    std::array<std::uint8_t, 32> master{};
    master.fill(9);
    platform::store_master_key(svc, master);
    // store_master_key is given only the service; the account name sync-master-key-v1 is its own,
    // and the value must read back as the same 32 bytes.
    EXPECT_EQ(platform::keyring_get_secret(svc, "sync-master-key-v1"), core::Bytes(32, 9));
    platform::keyring_delete(svc, "sync-device-secret-v1");
    platform::keyring_delete(svc, "sync-master-key-v1");
}

// Leaves the suite's default keyring locked, so a test that needs to read or write entries in it
// has to stand before this one.
TEST_F(SecretService, AnEntryInALockedKeyringIsUnreadableNotMissing) {
    auto store = platform::make_secret_service_keyring();
    store->set("com.quill-fen.talvenora", "db-encryption-key", "a2V5");

    // Lock the default keyring over the Secret Service's own D-Bus interface.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_TRUE(bus) << (error ? error->message : "");
    // Returns null and fills error on failure. The call takes over the floating reference of args,
    // so callers release only the reply; a reply of another type than the one named is an error
    // too.
    auto call = [&](const char* method, GVariant* args, const char* reply) {
        return g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                           "org.freedesktop.Secret.Service", method, args, G_VARIANT_TYPE(reply),
                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    };
    GVariant* alias = call("ReadAlias", g_variant_new("(s)", "default"), "(o)");
    ASSERT_TRUE(alias) << (error ? error->message : "");
    const gchar* collection = nullptr;
    // "&o" borrows the path from alias instead of copying it, so alias may be released only after
    // the Lock call has used it.
    g_variant_get(alias, "(&o)", &collection);
    const gchar* paths[] = {collection};
    // "@ao" inserts an array that is already built. The reply holds the paths that were locked and
    // the path of a prompt.
    GVariant* locked = call("Lock", g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), "(aoo)");
    ASSERT_TRUE(locked) << (error ? error->message : "");
    g_variant_unref(locked);
    g_variant_unref(alias);
    g_object_unref(bus);

    // Nobody is there to answer the unlock prompt: the entry stays unreadable.
    EXPECT_EQ(kind_of([&] { store->get("com.quill-fen.talvenora", "db-encryption-key"); }), KeyringErrorKind::Backend);
    // Items can be looked up by their attributes while the keyring is locked; only the secret
    // itself is withheld. An entry that was never written is therefore still known to be missing.
    EXPECT_EQ(kind_of([&] { store->get("com.quill-fen.talvenora", "never-written"); }), KeyringErrorKind::NotFound);
}
