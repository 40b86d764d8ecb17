// Moving the rows of the earlier single-table layout (`attachments_shared`,
// readable from every scope) into the scope of each organization database on
// this computer that refers to them. The split never fails the opening of
// the store: every problem is logged and leaves the shared rows readable
// where they are, for a later process to try again.
#include "documents/attachment_split.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "db/db_key.hpp"
#include "db/ids.hpp"

namespace talvenora::documents {

namespace {

constexpr std::size_t kChunk = 64;

// The attachment ids one organization database refers to, deleted rows
// included; a table or column that is missing refers to nothing.
std::set<std::string> referenced_ids(const std::filesystem::path& path) {
    db::PoolOptions settings;
    settings.max_connections = 1;
    settings.acquire_timeout = std::chrono::milliseconds(5'000);
    // Opened read-only, so looking for references cannot change an organization's database.
    auto pool = db::Pool::open(db::db_connect_options("sqlite:" + path.string() + "?mode=ro"), settings);
    std::set<std::string> ids;
    try {
        auto conn = pool->acquire();
        for (const char* table : {"documents", "dental_images", "chat_messages"}) {
            const std::string t = table;
            auto has = conn->prepare("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = 'attachment_id'");
            has.bind(1, t);
            if (!has.step() || has.int64(0) == 0) continue;
            auto st = conn->prepare("SELECT DISTINCT attachment_id FROM " + t +
                                    "\n                  WHERE attachment_id IS NOT NULL AND attachment_id != ''");
            while (st.step()) ids.insert(st.text(0));
        }
    } catch (...) {
        // The ids found so far are dropped with the exception: a database read only in part must
        // count as unreadable, not as referring to fewer attachments.
        pool->close();
        throw;
    }
    pool->close();
    return ids;
}

// One organization database found in the app data directory. An empty `ids` set means it was read
// and refers to nothing; no set at all means its references are unknown, which stops every removal
// of shared rows.
struct Claimant {
    std::string scope;
    std::filesystem::path path;
    std::optional<std::set<std::string>> ids;  // none when its database could not be read
};

}  // namespace

std::function<void(std::size_t)>& split_chunk_hook_for_tests() {
    static std::function<void(std::size_t)> hook;
    return hook;
}

void split_shared_attachments(db::Pool& store, const std::filesystem::path& app_data) {
    auto failed = [](const std::string& why) {
        core::log_warn(
            "[attachments] could not assign the shared attachments to their organizations; they stay shared and "
            "readable: {}",
            why);
    };
    // The ids are gathered up front so that the connection goes back to the pool at the end of
    // this block. open_attachment_db gives the store a single connection, and the chunks below
    // need to acquire it again.
    std::vector<std::string> shared;
    try {
        auto conn = store.acquire();
        if (conn->query_int("PRAGMA user_version") >= 2) return;
        auto st = conn->prepare("SELECT id FROM attachments_shared ORDER BY id");
        while (st.step()) shared.push_back(st.text(0));
    } catch (const std::exception& e) {
        return failed(e.what());
    }

    int assigned = 0, copies = 0, kept = 0, unreadable = 0;
    std::vector<Claimant> claimants;
    // With no shared rows no organization database is opened, `unreadable` stays 0 and the
    // function goes straight on to raise the version.
    if (!shared.empty()) {
        std::error_code ec;
        std::filesystem::directory_iterator it(app_data, ec);
        if (ec) return failed("could not list the app data directory: " + ec.message());
        // increment reports a failure through `ec` and moves the iterator to the end, so the loop
        // can finish looking normal; that is why `ec` is tested again after it.
        for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            std::error_code entry_ec;
            const auto status = it->symlink_status(entry_ec);
            if (entry_ec) {
                // The entry might have been an organization database, so it counts against
                // removing anything.
                ++unreadable;
                core::log_warn(
                    "[attachments] could not read an entry of the app data directory; shared attachments stay shared: "
                    "{}",
                    entry_ec.message());
                continue;
            }
            // symlink_status does not follow links, so a link is skipped whatever it points to.
            if (std::filesystem::is_directory(status) || std::filesystem::is_symlink(status)) continue;
            auto scope = db::org_id_from_db_file_name(it->path().filename().string());
            if (!scope) continue;
            claimants.push_back({*scope, it->path(), std::nullopt});
        }
        if (ec) {
            // The listing broke off: what was not seen cannot be vouched for.
            ++unreadable;
            core::log_warn(
                "[attachments] could not read an entry of the app data directory; shared attachments stay shared: {}",
                ec.message());
        }
        // Directory order is unspecified; sorting makes the order of copies and log lines
        // repeatable.
        std::sort(claimants.begin(), claimants.end(), [](const Claimant& a, const Claimant& b) {
            return std::pair(a.scope, a.path.string()) < std::pair(b.scope, b.path.string());
        });
        for (auto& c : claimants) {
            try {
                c.ids = referenced_ids(c.path);
            } catch (const std::exception& e) {
                // The other databases still get their copies; only the removal of shared rows and
                // the version change are held back.
                ++unreadable;
                core::log_warn(
                    "[attachments] could not read {} to assign shared attachments; they stay shared for it: {}",
                    c.path.filename().string(), e.what());
            }
        }
    }
    // A single unread database could refer to any of the shared ids. If one organization refers to
    // an attachment and another's database cannot be read, the first gets its copy but the shared
    // row stays for the second.
    const bool all_readable = unreadable == 0;

    // Each chunk is its own transaction, so 150 ids run as chunks 0, 1 and 2 with 64, 64 and 22
    // ids, and a failure in chunk 2 leaves the first two committed.
    for (std::size_t start = 0, chunk = 0; start < shared.size(); start += kChunk, ++chunk) {
        try {
            auto conn = store.acquire();
            db::Transaction tx(*conn);
            for (std::size_t i = start; i < std::min(start + kChunk, shared.size()); ++i) {
                const std::string& id = shared[i];
                bool claimed = false;
                // Goes on after a match, because each organization that refers to the id needs its
                // own copy.
                for (const auto& c : claimants) {
                    if (!c.ids || !c.ids->count(id)) continue;
                    claimed = true;
                    // OR IGNORE lets an interrupted split be repeated: a copy already made in that
                    // scope is kept, and run() then adds 0 to `copies`.
                    auto copy = conn->prepare(
                        "INSERT OR IGNORE INTO attachments\n"
                        "                         (org_id, id, sha256, mime_type, byte_size, data, created_at)\n"
                        "                     SELECT ?, id, sha256, mime_type, byte_size, data, created_at\n"
                        "                       FROM attachments_shared WHERE id = ?");
                    copy.bind(1, c.scope).bind(2, id);
                    copies += static_cast<int>(copy.run());
                }
                if (claimed) ++assigned;
                // The removal shares the transaction with the copies, so the shared row cannot
                // disappear without them.
                if (claimed && all_readable) {
                    auto remove = conn->prepare("DELETE FROM attachments_shared WHERE id = ?");
                    remove.bind(1, id);
                    remove.run();
                } else {
                    // Counts unclaimed rows as well as claimed ones that had to stay, so it can
                    // overlap `assigned`: 10 shared rows with 7 claimed and one unreadable
                    // database give 7 assigned and 10 kept.
                    ++kept;
                }
            }
            if (auto& hook = split_chunk_hook_for_tests()) hook(chunk);
            tx.commit();
        } catch (const std::exception& e) {
            // Leaves before the version is raised, so a later call does not stop at the version
            // check and takes up the rows still shared.
            return failed(e.what());
        }
    }
    // Unclaimed rows do not hold the version back. Besides ending further splits, version 2 is
    // what delete_attachment requires before it removes a shared row.
    if (all_readable) {
        try {
            store.execute("PRAGMA user_version = 2");
        } catch (const std::exception& e) {
            return failed(e.what());
        }
    }
    if (!shared.empty())
        core::log_warn(
            "[attachments] split the shared attachments by organization: {} assigned as {} copies, {} kept shared, {} "
            "unreadable database(s)",
            assigned, copies, kept, unreadable);
}

}  // namespace talvenora::documents
