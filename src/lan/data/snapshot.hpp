// Exporting the organization's synchronized data as a snapshot document and
// importing one into the open database.
#pragma once
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "lan/data/snapshot_document.hpp"

namespace talvenora::db {
class Pool;
}

namespace talvenora::lan::data {

struct SnapshotExportOptions {
    // A joining computer receives the users' password hashes sealed to it; a
    // file on disk never holds them (value and stamp left out).
    bool keep_password_hash = true;
};

struct ExportedSnapshot {
    std::string bytes;          // the document
    SnapshotMetadata metadata;  // with total_size and checksum of `bytes`
};

// Reads every registry table in one read transaction. Throws
// std::runtime_error with the failing step's text (the size cap included).
ExportedSnapshot export_snapshot(db::Pool& pool, const std::string& device_id, const std::string& organization_id,
                                 const SnapshotExportOptions& options = {});

// Writes the document into the open database in one transaction and returns
// its embedded metadata. A row this database already holds keeps every field
// whose local stamp is newer than the snapshot's (or whose snapshot stamp is
// missing); its write-once and ledger columns keep their local values;
// is_deleted and intent levels never go back. Throws std::runtime_error with
// the failing step's text; nothing is written then.
SnapshotMetadata import_snapshot(db::Pool& pool, std::string_view bytes,
                                 const std::optional<std::string>& expected_org_hash);
SnapshotMetadata import_snapshot(db::Pool& pool, const SnapshotData& snapshot,
                                 const std::optional<std::string>& expected_org_hash);

// Throws for a snapshot row that could not be written: a clash with a row
// this device holds, when the database refused it as a repeat of a unique
// value, is the refusal SNAPSHOT_ROW_CLASH (the person settles the duplicate
// by hand); any other failure is a fault in its own words.
[[noreturn]] void fail_import_row(std::string_view row_id, std::string_view table, const std::exception& failure);

// The metadata as its JSON object.
core::Json snapshot_metadata_json(const SnapshotMetadata& metadata);

}  // namespace talvenora::lan::data
