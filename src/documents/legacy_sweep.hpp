// The move of plaintext documents that older versions kept in
// <app data>/documents into the encrypted attachment store of the open
// database. Installed at start as the database core's sweep hook.
#pragma once
#include <filesystem>
#include <memory>

#include "db/pool.hpp"

namespace talvenora::documents {

struct SweepCounts {
    int moved = 0;
    int removed = 0;
    int skipped = 0;
};

// Each live document whose file is in the folder gets its bytes into the
// store (unless it already names an attachment), and the plaintext file is
// removed once the store is seen to hold the same bytes and no other live
// document without an attachment still needs it. An empty folder is removed.
// Throws when the store cannot be opened; per-file problems are counted.
SweepCounts sweep_legacy_documents(const std::filesystem::path& app_data_dir, const std::shared_ptr<db::Pool>& pool);

}  // namespace talvenora::documents
