// The interface's snapshot commands: "local_sync_export_snapshot" saves the
// organization's data as a file, "local_sync_import_snapshot" imports one.
#pragma once
#include <filesystem>
#include <string>

#include "core/command.hpp"
#include "lan/data/snapshot_document.hpp"

namespace talvenora::lan::data {

void register_snapshot_commands(core::CommandRegistry& registry);

// Writes the bytes under `folder` as "snapshot_<UTC stamp>.json": first to a
// temporary name readable by the owner only, then renamed into place. Refuses
// with FAILED_CREATE_SNAPSHOT_FOLDER ("Failed to create snapshot directory:
// ...") or FAILED_WRITE_SNAPSHOT ("Failed to write snapshot: ..."). Returns
// the final path.
std::filesystem::path write_snapshot_file(const std::filesystem::path& folder, const std::string& bytes);

// Whether the document rewrites who may do what here: rows of users, staff
// or device keys.
bool snapshot_touches_access(const SnapshotData& snapshot);

}  // namespace talvenora::lan::data
