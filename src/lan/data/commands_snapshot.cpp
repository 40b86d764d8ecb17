#include "lan/data/commands_snapshot.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "access/access_cache.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/database.hpp"
#include "db/db_error.hpp"
#include "db/hooks.hpp"
#include "db/migrations/runner.hpp"
#include "db/pool.hpp"
#include "db/sync_pool.hpp"
#include "lan/data/snapshot.hpp"
#include "platform/file_calls.hpp"
#include "platform/file_util.hpp"
#include "platform/paths.hpp"
#include "platform/readable_file.hpp"

namespace talvenora::lan::data {

namespace {

using core::Args;
using core::CommandContext;

std::string utc_file_stamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(core::Clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

// A snapshot file is mapped read-only: the reader walks the file's pages as
// it goes, so importing never holds a second copy of the file in memory.
using platform::MappedFile;

// The snapshot chosen in a file dialog of this session: opened beneath the
// grant without following links, and only when it is a regular file (a pipe
// or a device would hold a worker for as long as it pleases). No refusal
// quotes the file.
std::unique_ptr<MappedFile> open_snapshot_file(const std::string& path) {
    auto picked = platform::open_picked_file(path);
    if (!picked.granted) throw core::refusal("COULD_NOT_READ_SNAPSHOT_NOT");
    if (picked.file.fd.get() < 0)
        throw core::refusal("FAILED_READ_SNAPSHOT_FILE", {std::generic_category().message(picked.file.error)});
    try {
        return std::make_unique<MappedFile>(picked.file.fd.get(), static_cast<std::size_t>(picked.file.size));
    } catch (const std::system_error& e) {
        throw core::refusal("FAILED_READ_SNAPSHOT_FILE", {e.code().message()});
    }
}

}  // namespace

std::filesystem::path write_snapshot_file(const std::filesystem::path& folder, const std::string& bytes) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw core::refusal("FAILED_CREATE_SNAPSHOT_FOLDER", {ec.message()});
    // Names carry the second; a second export within it takes the next free
    // number after the stamp, so an export is never refused for its name.
    const std::string stamp = "snapshot_" + utc_file_stamp();
    for (int n = 1;; ++n) {
        const std::filesystem::path target = folder / (n == 1 ? stamp + ".json" : fmt::format("{}_{}.json", stamp, n));
        if (std::filesystem::exists(target, ec) && n < 1000) continue;
        try {
            // The one durable writer: the file and its name are on disk before the export is answered.
            platform::write_file_new(target, bytes, 0600);
            return target;
        } catch (const std::exception& e) {
            // Taken between the look and the write: the next number.
            if (n < 1000 && std::filesystem::exists(target, ec)) continue;
            throw core::refusal("FAILED_WRITE_SNAPSHOT", {e.what()});
        }
    }
}

bool snapshot_touches_access(const SnapshotData& snapshot) {
    for (const char* table : {"users", "staff", "org_device_keys"}) {
        auto it = snapshot.entities.find(table);
        if (it != snapshot.entities.end() && !it->second.empty()) return true;
    }
    return false;
}

void register_snapshot_commands(core::CommandRegistry& registry) {
    registry.add("local_sync_export_snapshot", [](CommandContext& cx, const Args& args) {
        const auto device_id = args.required<std::string>("deviceId");
        const auto organization_id = args.required<std::string>("organizationId");
        const db::SyncPoolScope scope(cx.states());
        const std::shared_ptr<db::Pool>& pool = scope.pool;
        // A file on disk never carries password hashes. A refusal of the
        // export (a snapshot too large to send) carries its code; any other
        // failure is a fault.
        const ExportedSnapshot exported =
            export_snapshot(*pool, device_id, organization_id, SnapshotExportOptions{false});
        std::filesystem::path home;
        try {
            home = platform::app_data_dir();
        } catch (const std::exception& e) {
            throw db::refusal_behind_code("FAILED_GET_APP_DATA_FOLDER", e);
        }
        write_snapshot_file(home / "snapshots", exported.bytes);
        return snapshot_metadata_json(exported.metadata);
    });

    registry.add("local_sync_import_snapshot", [](CommandContext& cx, const Args& args) {
        const auto path = args.required<std::string>("snapshotPath");
        std::optional<std::string> org;
        if (auto current = db::current_database(cx.states())) org = current->organization_id;
        SnapshotData snapshot;
        {
            const auto file = open_snapshot_file(path);
            try {
                snapshot = read_snapshot_document(file->bytes());
            } catch (const std::exception&) {
                // The reader's reason may quote the file, which may be
                // anything the person picked: it is not repeated.
                throw core::refusal("INVALID_SNAPSHOT_PAYLOAD_FILE_NOT");
            }
        }
        const std::string& theirs = snapshot.metadata.organization_id;
        if (org && theirs != *org) throw core::refusal("SNAPSHOT_ORGANIZATION_MISMATCH_EXPECTED_GOT", {*org, theirs});
        if (!org && !theirs.empty()) throw core::refusal("SNAPSHOT_BELONGS_ORGANIZATION_BUT_DEVICE");
        // Settings rights alone do not let a file rewrite users, roles or device keys.
        if (snapshot_touches_access(snapshot)) {
            if (auto cache = cx.states().try_get<access::AccessCache>()) {
                auto permissions = cache->permissions();
                if (permissions && !permissions->count("users:manage")) throw core::permission_refusal("users:manage");
            }
        }
        const db::SyncPoolScope scope(cx.states());
        const std::shared_ptr<db::Pool>& pool = scope.pool;
        try {
            db::run_migrations(*pool, nullptr);
        } catch (const std::exception& e) {
            throw db::refusal_behind_code("FAILED_MIGRATE_SNAPSHOT_TARGET", e);
        }
        // A row that clashes with one held here is refused by its code; any
        // other failure of the import is a fault.
        const SnapshotMetadata metadata =
            import_snapshot(*pool, snapshot, org ? std::optional<std::string>(core::short_hash(*org)) : std::nullopt);
        if (db::hooks().refresh_access_role) db::hooks().refresh_access_role(cx.states(), cx.events());
        return snapshot_metadata_json(metadata);
    });
}

}  // namespace talvenora::lan::data
