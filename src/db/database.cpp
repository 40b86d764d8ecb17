#include "db/database.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/command.hpp"
#include "core/events.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "db/db_key.hpp"
#include "db/encryption.hpp"
#include "db/field_capture.hpp"
#include "db/hooks.hpp"
#include "db/migrations/runner.hpp"
#include "db/migrations/steps.hpp"
#include "platform/paths.hpp"
#include "runtime/runtime.hpp"
#include "runtime/serialiser.hpp"

namespace talvenora::db {

namespace fs = std::filesystem;

namespace {

// One open at a time: the publication of ActiveDatabase and DatabasePool of
// one open never interleaves with another's.
runtime::Serialiser& open_turns() {
    static runtime::Serialiser s("opening a database");
    return s;
}

fs::path app_data_dir_or_throw() {
    try {
        return platform::app_data_dir();
    } catch (const std::exception& e) {
        throw DbError(core::refusal("FAILED_GET_APP_DATA_FOLDER", {e.what()}));
    }
}

}  // namespace

std::string organization_db_file_name(const std::optional<std::string>& organization_id) {
    return organization_id ? *organization_id + ".db" : "personal.db";
}

bool is_safe_organization_id(const std::string& id) {
    if (id.empty() || id.size() > 128) return false;
    for (unsigned char c : id) {
        if (!(std::isalnum(c) || c == '-' || c == '_') || c >= 0x80) return false;
    }
    return id != "personal" && id != "attachments";
}

bool database_file_has_content(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return !ec && size != 0;
}

namespace {

// Patients whose folded rows one step of the fill writes: one short write
// transaction, so that the practice's own writes never wait long behind it.
constexpr std::int64_t kSearchFillStepRows = 1'000;

void emit_search_progress(core::EventBus* events, std::int64_t done, std::int64_t total, bool ready = false) {
    if (!events) return;
    core::Json payload = core::Json::object();
    payload["done"] = std::min(done, total);
    payload["total"] = total;
    payload["ready"] = ready;
    try {
        events->emit("db://search-index-progress", payload);
    } catch (...) {
        // A failure to tell the interface never stops the fill.
    }
}

void fill_patient_search(const std::shared_ptr<Pool>& pool, core::EventBus* events) {
    try {
        std::int64_t total = 0;
        std::int64_t done = 0;
        {
            auto conn = pool->acquire();
            if (!migrations::patient_search_filling(*conn)) return;
            total = conn->query_int("SELECT COUNT(*) FROM patients");
            done = conn->query_int(
                "SELECT COUNT(*) FROM patients WHERE rowid <= (SELECT after_rowid FROM patients_search_fill)");
        }
        emit_search_progress(events, done, total);
        while (!pool->is_closed()) {
            const std::int64_t step = migrations::fill_patient_search_step(*pool, kSearchFillStepRows);
            if (step < 0) return;
            if (step == 0) break;
            done += step;
            // Patients added meanwhile are counted as they are met.
            total = std::max(total, done);
            emit_search_progress(events, done, total);
        }
        if (!pool->is_closed()) emit_search_progress(events, total, total, true);
    } catch (const std::exception& e) {
        // A pool closed under the fill (another practice opened, the program
        // ending) leaves the rest to the next open of this file.
        if (!pool->is_closed()) core::log_warn("[db] filling the patient search's table stopped: {}", e.what());
    }
}

// The patient search's table, when the schema steps left it to fill (a large
// practice whose search objects were missing or written differently), is
// filled once the practice is open, on a task of its own, announcing its
// progress as "db://search-index-progress" {done, total, ready}; until then
// the search says it is being prepared. Without a runtime (a tool opening a
// file on its own) it is filled before the open returns.
void fill_patient_search_after_open(const std::shared_ptr<Pool>& pool, core::SharedStates& states,
                                    core::EventBus* events) {
    {
        auto conn = pool->acquire();
        if (!migrations::patient_search_filling(*conn)) return;
    }
    if (auto rt = states.try_get<runtime::Runtime>()) {
        if (rt->tasks().start("patient-search-fill", [pool, events] { fill_patient_search(pool, events); })) return;
    }
    fill_patient_search(pool, events);
}

}  // namespace

std::shared_ptr<Pool> open_database(const std::optional<std::string>& organization_id, core::SharedStates& states,
                                    core::EventBus* events, std::atomic<bool>* cancelled) {
    if (organization_id && !is_safe_organization_id(*organization_id)) {
        throw DbError(core::refusal("ORGANIZATION_ID_NOT_FILE_NAME"));
    }
    auto turn = open_turns().enter();

    const fs::path folder = app_data_dir_or_throw();
    {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) throw DbError(ec.message());
    }
    const fs::path path = folder / organization_db_file_name(organization_id);
    const std::string url = "sqlite:" + path.string() + "?mode=rwc";
    const bool had_content = database_file_has_content(path);

    ConnectOptions options = db_connect_options(url);
    ConnectOptions migrating_options = options;
    // A file already encrypted with this computer's key (every start after
    // the first) opens at once: the pool's first connection reads its schema
    // with the key, which is all the encryption check would prove, and it
    // writes nothing when the key does not fit. Only a file that is new, plain
    // or under another key goes through the check, which keeps its own texts
    // and its conversion of a plain file.
    std::shared_ptr<Pool> pool;
    if (had_content) {
        try {
            pool = Pool::open(options);
        } catch (const std::exception&) {
            pool.reset();
        }
    }
    if (!pool) {
        ensure_database_encrypted(path);
        pool = Pool::open(options);
    }

    std::int64_t version = 0;
    try {
        version = pool->query_int("PRAGMA user_version");
    } catch (const std::exception&) {
        version = 0;
    }
    if (version < 0) version = 0;
    const auto as_u32 = static_cast<std::uint32_t>(version);
    if (as_u32 > static_cast<std::uint32_t>(kSchemaVersion)) {
        throw DbError(core::refusal("DATABASE_FILE_CREATED_NEWER_TALVENORA",
                                    {std::to_string(as_u32), std::to_string(kSchemaVersion)}));
    }

    if (as_u32 < static_cast<std::uint32_t>(kSchemaVersion)) {
        // Hundreds of schema statements commit one by one; waiting for the
        // disk after each of them made a new file's first open take seconds
        // on a busy computer. They run on their own connections that do not
        // wait per commit, and the whole migration is then made durable at
        // once by a full checkpoint (log synced, pages copied, file synced)
        // on the published pool, whose connections keep waiting per commit.
        // A power cut before that checkpoint loses at most the latest steps;
        // the version is written last, so the next open runs them again.
        migrating_options.sync_each_commit = false;
        std::shared_ptr<Pool> migrating = Pool::open(std::move(migrating_options));
        try {
            run_migrations(*migrating, events, cancelled);
        } catch (...) {
            migrating->close();
            throw;
        }
        migrating->close();
        // The first column is 1 when a reader kept the checkpoint from
        // finishing: the migration is then not known to be on disk.
        if (pool->query_int("PRAGMA wal_checkpoint(FULL)") != 0) {
            throw DbError(core::refusal("MIGRATED_DATABASE_NOT_WRITTEN"));
        }
    } else {
        run_migrations(*pool, events, cancelled);
    }
    if (cancelled && cancelled->load()) throw DbError(core::refusal("DATABASE_OPENING_ABANDONED"));

    // The built-in templates and the practice's chat room are the same rows
    // on every computer: writing them here is not a change made on this one,
    // so, as with sample rows, their captures are dropped (nothing to stamp,
    // and no later write of such a row takes every field as changed here).
    std::optional<std::int64_t> capture_mark;
    try {
        auto conn = pool->acquire();
        capture_mark = read_capture_mark(*conn);
    } catch (const std::exception& e) {
        core::log_error("[init] reading the capture mark failed: {}", e.what());
    }
    if (hooks().ensure_default_templates) {
        try {
            hooks().ensure_default_templates(*pool);
        } catch (const std::exception& e) {
            core::log_error("[init] ensure_default_templates failed: {}", e.what());
        }
    }
    if (organization_id) {
        try {
            ensure_org_chat_room(*pool, *organization_id);
        } catch (const std::exception& e) {
            core::log_error("[init] ensure_org_room failed: {}", e.what());
        }
    }
    if (capture_mark) {
        try {
            auto conn = pool->acquire();
            discard_captures_after(*conn, *capture_mark);
        } catch (const std::exception& e) {
            core::log_error("[init] dropping the built-in rows' captures failed: {}", e.what());
        }
    }
    if (hooks().sweep_legacy_documents) {
        try {
            hooks().sweep_legacy_documents(folder, pool);
        } catch (const std::exception& e) {
            core::log_error("[init] legacy document sweep failed: {}", e.what());
        }
    }

    // An open abandoned by its caller while it seeded or swept publishes
    // nothing; otherwise it claims the flag, so a caller that gives up from
    // now on knows the database is published and waits for the end.
    if (cancelled && cancelled->exchange(true)) throw DbError(core::refusal("DATABASE_OPENING_ABANDONED"));

    // Publish: the file first, then the pool.
    CurrentDatabase current{path, organization_id};
    if (auto active = states.try_get<ActiveDatabase>()) {
        active->replace(current);
    } else {
        states.manage(std::make_shared<ActiveDatabase>(current));
    }
    if (auto published = states.try_get<DatabasePool>()) {
        if (auto old = published->replace(pool))
            close_superseded_pool(std::move(old), states.try_get<runtime::Runtime>().get());
    } else {
        states.manage(std::make_shared<DatabasePool>(pool));
    }

    fill_patient_search_after_open(pool, states, events);

    // Recovery-file refresh, then the plaintext copies it makes unnecessary.
    if (hooks().held_owner_recovery_key && hooks().write_recovery_blob) {
        if (auto key = cached_db_key()) {
            if (auto recovery = hooks().held_owner_recovery_key(); recovery && !recovery->empty()) {
                try {
                    hooks().write_recovery_blob(folder, *key, *recovery, !had_content);
                } catch (const std::exception& e) {
                    core::log_error("[db] recovery-blob refresh failed (non-fatal): {}", e.what());
                }
            }
        }
    }
    if (had_content && hooks().recovery_blob_readable) {
        bool readable = false;
        try {
            readable = hooks().recovery_blob_readable(folder / "db-key-recovery.json");
        } catch (const std::exception&) {
            readable = false;
        }
        if (readable) remove_pre_encryption_backups(folder);
    }
    return pool;
}

void ensure_org_chat_room(Pool& pool, const std::string& organization_id) {
    auto conn = pool.acquire();
    conn->prepare("INSERT OR IGNORE INTO chat_rooms (id, kind, title, created_by) VALUES (?, 'org', NULL, NULL)")
        .bind(1, core::sha256_hex("chat:org:" + organization_id))
        .run();
}

void remove_pre_encryption_backups(const fs::path& app_data_dir) {
    std::vector<fs::path> folders{app_data_dir};
    {
        std::error_code ec;
        for (fs::directory_iterator it(app_data_dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code sub;
            if (it->is_directory(sub)) folders.push_back(it->path());
        }
    }
    for (const auto& folder : folders) {
        std::error_code ec;
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(it->path());
        for (const auto& entry : entries) {
            const std::string name = entry.filename().string();
            const auto marker = name.find(".pre-encryption-");
            if (marker == std::string::npos || name.size() < 4 || name.compare(name.size() - 4, 4, ".bak") != 0)
                continue;
            const fs::path db_file = folder / (name.substr(0, marker) + ".db");
            std::error_code exists_ec;
            if (!fs::exists(db_file, exists_ec)) continue;
            std::error_code rm;
            if (fs::remove(entry, rm)) {
                core::log_warn("[encryption] removed plaintext pre-encryption backup {} (escrow recovery blob present)",
                               entry.string());
            }
        }
    }
}

void close_superseded_pool(std::shared_ptr<Pool> pool, runtime::Runtime* rt) {
    if (!pool) return;
    // Commands that cloned the handle before the switch finish their work on
    // it: a save that reads, writes and reads back takes a connection three
    // times, and refusing its second lease would report a failure for a
    // switch its caller never saw. So the pool is let go here and closes as
    // its last holder lets go of it; one that a task keeps for good is
    // closed when the grace has passed, on the runtime's timer.
    std::weak_ptr<Pool> weak = pool;
    pool.reset();
    if (!rt || weak.expired()) return;
    auto timer = std::make_shared<boost::asio::steady_timer>(rt->io(), kSupersededPoolGrace);
    timer->async_wait([weak, timer, rt](const boost::system::error_code& ec) {
        if (ec || weak.expired()) return;
        rt->spawn_work(
            [weak] {
                if (auto p = weak.lock()) p->close();
            },
            "close-superseded-pool");
    });
}

std::optional<CurrentDatabase> current_database(const core::SharedStates& states) {
    auto active = states.try_get<ActiveDatabase>();
    if (!active) return std::nullopt;
    return active->get();
}

fs::path active_database_path(const core::SharedStates& states) {
    auto current = current_database(states);
    return app_data_dir_or_throw() /
           organization_db_file_name(current ? current->organization_id : std::optional<std::string>());
}

std::string switch_organization_database(const std::optional<std::string>& organization_id, core::SharedStates& states,
                                         core::EventBus& events) {
    try {
        std::shared_ptr<Pool> pool = open_database(organization_id, states, &events);
        pool.reset();
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_SWITCH_DATABASE", e);
    }
    if (hooks().refresh_access_role) {
        try {
            hooks().refresh_access_role(states, events);
        } catch (const std::exception& e) {
            core::log_error("[db] access refresh after switch failed: {}", e.what());
        }
    }
    // The window asks for what lives in an organization's database (its
    // chat rooms, the changes it sends to the other computers) only once the
    // core says that database is open, with the member's access computed.
    core::Json opened = core::Json::object();
    opened["organizationId"] = organization_id ? core::Json(*organization_id) : core::Json(nullptr);
    events.emit("db://opened", opened);
    return "Switched to database: " + organization_db_file_name(organization_id);
}

}  // namespace talvenora::db
