// Several computers of one practice on this machine: real talvenora
// processes, each with a home, credential folder and machine id of its own,
// finding each other by unicast discovery on 127.0.0.1, driven through their
// command interface.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "crypto/cipher.hpp"
#include "db/db_key.hpp"
#include "db/sqlite.hpp"
#include "db/sync_registry.hpp"
#include "lan_fixture.hpp"
#include "platform/keyring.hpp"
#include "platform/keyring_backend.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace talvenora::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kPractice = "org-practice";

struct Computer {
    std::string device_id;
    unsigned short discovery_port = 0;
    std::unique_ptr<ChildProcess> process;
    std::string host, token;
    std::uint16_t port = 0;
    fs::path home;  // its folders; standard error goes to home/stderr.log, a copy of its output to home/stdout.log

    // What it wrote on standard error so far.
    std::string errors() const {
        std::ifstream in(home / "stderr.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The last `lines` lines of its output: what it was doing when a test gave up on it.
    std::string output_tail(std::size_t lines = 120) const {
        std::ifstream in(home / "stdout.log");
        std::vector<std::string> kept;
        for (std::string l; std::getline(in, l);) {
            kept.push_back(std::move(l));
            if (kept.size() > lines) kept.erase(kept.begin());
        }
        std::string out;
        for (const auto& l : kept) out += l + "\n";
        return out;
    }
    // Its practice database file.
    fs::path practice_file() const {
        for (const auto& e : fs::recursive_directory_iterator(home / "data"))
            if (e.path().filename() == kPractice + ".db") return e.path();
        return {};
    }
    // Reads and drops its output for `span`, so that a busy core never waits on a full pipe.
    void drain(std::chrono::milliseconds span) const { process->wait_for_line("\x01", span); }

    core::Json call(const std::string& command, const core::Json& args = core::Json::object()) const {
        auto r = http_request(port, "POST", "/ipc/" + command, {{"X-Talvenora-Token", token}}, args.dump(), host);
        return core::parse_strict(r.body);
    }
    core::Json status() const { return call("local_sync_status").value("ok", core::Json()); }
    // The answer of a command that must succeed.
    core::Json ok(const std::string& command, const core::Json& args = core::Json::object()) const {
        core::Json r = call(command, args);
        EXPECT_TRUE(r.contains("ok")) << device_id << " " << command << ": " << r.dump();
        return r.value("ok", core::Json());
    }
    // The rest of the next line of its output that starts with `prefix` ("" when none comes in time).
    std::string line(const std::string& prefix, std::chrono::seconds limit = 30s) const {
        return process->wait_for_line(prefix, limit);
    }
};

// Starts one core whose announcements go to every port in `targets`.
inline void launch(Computer& c, const fs::path& root, const std::string& targets,
                   const std::map<std::string, std::string>& more_env = {}) {
    fs::path home = root / c.device_id;
    c.home = home;
    for (const char* sub : {"home", "data", "state", "run", "tmp", "keys"}) fs::create_directories(home / sub);
    fs::permissions(home / "run", fs::perms::owner_all);
    std::map<std::string, std::string> env = {{"HOME", (home / "home").string()},
                                              {"XDG_DATA_HOME", (home / "data").string()},
                                              {"XDG_STATE_HOME", (home / "state").string()},
                                              {"XDG_RUNTIME_DIR", (home / "run").string()},
                                              {"TMPDIR", (home / "tmp").string()},
                                              {"TALVENORA_KEYRING_DIR", (home / "keys").string()},
                                              {"TALVENORA_MACHINE_ID", "machine-" + c.device_id},
                                              {"TALVENORA_LAN_DISCOVERY_PORT", std::to_string(c.discovery_port)},
                                              {"TALVENORA_LAN_DISCOVERY_TARGETS", targets},
                                              {"TALVENORA_LAN_SYNC_TICK_MS", "250"},
                                              {"DISPLAY", ""},
                                              {"WAYLAND_DISPLAY", ""}};
    for (const auto& [name, value] : more_env) env[name] = value;
    c.process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "unset TALVENORA_KEYRING_MEMORY; exec \"$0\" --headless --port 0 2>>\"$1\"",
                                 TALVENORA_BIN, (home / "stderr.log").string()},
        env, (home / "stdout.log").string());
    std::string url = c.process->wait_for_line("TALVENORA_URL=", 60s);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://(127\.\d+\.\d+\.\d+):(\d+)/\?token=([0-9a-f]{64}))")))
        << url;
    c.host = m[1];
    c.port = static_cast<std::uint16_t>(std::stoi(m[2]));
    c.token = m[3];
}

// Puts a master key and a device secret of its own in the credential folder
// of the computer that `launch` will start under `root`, as a computer keeps
// them once it has been set up: it loads them at its start. Each is random,
// as a key derived from a new recovery phrase is; setting a computer up from
// a phrase costs a 64 MiB key derivation in each program, which the crypto
// tests check, so these computers start as ones already set up.
inline void give_keys(const Computer& c, const fs::path& root) {
    auto store = platform::make_file_keyring(root / c.device_id / "keys");
    for (const char* account : {platform::kMasterKeyAccount, platform::kDeviceSecretAccount}) {
        const crypto::Key32 key = crypto::random_key_32();
        store->set(platform::kKeyService, account, core::base64_encode(key.bytes.data(), key.bytes.size()));
    }
}

// Opens the practice's database on a computer started with its keys (give_keys).
inline void open_practice(const Computer& c) {
    EXPECT_EQ(core::dump_compact(c.ok("crypto_bootstrap_status")), R"({"bootstrapped":true})") << c.device_id;
    c.ok("switch_organization_database", {{"organizationId", kPractice}});
}

// Starts its sync; with `user_id`, as the window does for its signed-in user.
inline void start_sync(const Computer& c, const std::string& name,
                       const std::optional<std::string>& user_id = std::nullopt) {
    core::Json start = {{"deviceId", c.device_id}, {"organizationId", kPractice}, {"deviceName", name}};
    if (user_id) start["userId"] = *user_id;
    EXPECT_EQ(core::dump_compact(c.call("local_sync_start", start)), R"({"ok":null})") << c.device_id;
}

// Polls until `done` holds for every computer, at most `limit`.
template <class F>
inline bool eventually(const std::vector<Computer*>& computers, std::chrono::seconds limit, F done) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        bool all = true;
        for (auto* c : computers) all = all && done(*c);
        if (all) return true;
        std::this_thread::sleep_for(250ms);
    }
    return false;
}

// The host and followers of one practice; the followers join with invite
// codes made on the host.
struct Practice {
    TempHome home;
    std::vector<Computer> all;
    std::string targets;

    std::map<std::string, std::string> every_env;  // given to each computer at every start

    // `listeners`: more ports on 127.0.0.1 that hear every computer's announcements.
    Practice(std::size_t followers, const std::map<std::string, std::string>& host_env = {},
             std::map<std::string, std::string> every = {}, const std::vector<unsigned short>& listeners = {})
        : all(followers + 1), every_env(std::move(every)) {
        const char* ids[] = {"a1000000000000000000000000000000", "b2000000000000000000000000000000",
                             "c3000000000000000000000000000000"};
        for (std::size_t i = 0; i < all.size(); ++i) {
            all[i].device_id = ids[i];
            all[i].discovery_port = free_udp_port();
            targets += (targets.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(all[i].discovery_port);
        }
        for (unsigned short port : listeners) targets += ",127.0.0.1:" + std::to_string(port);
        for (std::size_t i = 0; i < all.size(); ++i) {
            std::map<std::string, std::string> env = every_env;
            if (i == 0) env.insert(host_env.begin(), host_env.end());
            give_keys(all[i], home.root());
            launch(all[i], home.root(), targets, env);
            open_practice(all[i]);
        }
    }
    Computer& host() { return all[0]; }

    // Ends computer `i` (its data stays).
    void stop(std::size_t i) {
        all[i].process->terminate();
        EXPECT_NE(all[i].process->wait(10s), -1) << all[i].device_id;
        all[i].process.reset();
    }
    // Starts computer `i` again on its own data, runs `before_sync` on it
    // (a sign-in) and starts its sync.
    void restart(std::size_t i, const std::function<void(Computer&)>& before_sync = {}) {
        launch(all[i], home.root(), targets, every_env);
        // Its device secret is already made ("crypto already bootstrapped").
        all[i].call("crypto_bootstrap");
        all[i].ok("switch_organization_database", {{"organizationId", kPractice}});
        if (before_sync) before_sync(all[i]);
        start_sync(all[i], i == 0 ? "Front desk" : "Desk " + std::to_string(i));
    }

    // Starts the host, then each follower with an invite code of its own;
    // returns the codes, one per follower.
    std::vector<std::string> start() {
        start_sync(host(), "Front desk");
        std::vector<std::string> codes;
        for (std::size_t i = 1; i < all.size(); ++i) {
            codes.push_back(
                host().ok("local_sync_create_invite", {{"deviceId", host().device_id}})["code"].get<std::string>());
            all[i].ok("local_sync_join_with_invite", {{"inviteCode", codes.back()}});
            start_sync(all[i], "Desk " + std::to_string(i));
        }
        return codes;
    }
};

// Reads the computer's output until `done` holds or `limit` passes.
template <class F>
inline bool draining_until(const Computer& c, std::chrono::seconds limit, F done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        c.drain(250ms);
    }
    return done();
}

// The computer's practice file, opened beside the running core with the
// database key from its own credential folder, as another program on that
// computer could; not open while that folder holds no key.
inline db::Connection open_practice_file(const Computer& c, bool read_only = true) {
    auto store = platform::make_file_keyring(c.home / "keys");
    auto key = core::base64_decode(store->get(db::kKeyringService, db::kDbKeyAccount));
    if (!key) return db::Connection();
    db::ConnectOptions o;
    o.path = c.practice_file();
    o.key = db::SecretBytes(std::move(*key));
    o.create = false;
    o.read_only = read_only;
    return db::Connection::open(o);
}

// One text read from the computer's practice file.
inline std::string read_practice(const Computer& c, const std::string& sql) {
    db::Connection conn = open_practice_file(c);
    if (!conn.is_open()) return "(no key)";
    auto st = conn.prepare(sql);
    return st.step() ? st.text(0) : std::string();
}

// Runs `sql` on the computer's practice file beside the running core.
inline void write_practice(const Computer& c, const std::string& sql) {
    db::Connection conn = open_practice_file(c, false);
    ASSERT_TRUE(conn.is_open()) << c.device_id;
    conn.execute(sql);
}

// What one table holds on one computer: its row count and a digest of each
// row's synchronized columns (the allow-list, or every column; the sync
// bookkeeping left out, a row's id and deletion kept), rows in id order. Rows
// the table's predicate keeps to their computer are left out.
struct TableDigest {
    std::int64_t rows = 0;
    std::string digest;
    bool operator==(const TableDigest&) const = default;
};

inline std::string column_list(db::Connection& conn, const db::SyncTable& t) {
    std::vector<std::string> cols;
    auto info = conn.prepare(std::string("PRAGMA table_info(") + db::quote_identifier(t.table) + ")");
    while (info.step()) {
        const std::string name = info.text(1);
        const bool kept = name == "id" || name == "is_deleted" || !db::is_sync_meta_column(name);
        const bool shared =
            !t.allow_list || name == "id" || name == "is_deleted" ||
            std::find(t.allow_list->begin(), t.allow_list->end(), std::string_view(name)) != t.allow_list->end();
        if (kept && shared) cols.push_back("quote(" + db::quote_identifier(name) + ")");
    }
    std::string list;
    for (const auto& c : cols) list += (list.empty() ? "" : " || '|' || ") + c;
    return list;
}

inline std::map<std::string, TableDigest> digest_tables(const Computer& c) {
    std::map<std::string, TableDigest> out;
    db::Connection conn = open_practice_file(c);
    EXPECT_TRUE(conn.is_open()) << c.device_id;
    if (!conn.is_open()) return out;
    for (const db::SyncTable& t : db::sync_tables()) {
        if (!conn.has_table(t.table)) {
            out[t.table] = TableDigest{-1, "(no table)"};
            continue;
        }
        std::string sql = "SELECT " + column_list(conn, t) + " FROM " + db::quote_identifier(t.table);
        if (t.predicate) sql += std::string(" WHERE (") + t.predicate + ")";
        sql += " ORDER BY id";
        auto st = conn.prepare(sql);
        TableDigest d;
        std::string all;
        while (st.step()) {
            ++d.rows;
            all += st.text(0);
            all += '\n';
        }
        d.digest = core::sha256_hex(all);
        out[t.table] = d;
    }
    return out;
}

}  // namespace talvenora::testing
