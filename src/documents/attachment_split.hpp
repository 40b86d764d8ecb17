// The one-time split of the store's shared rows (the earlier single-table
// layout) into the scopes of the organizations that refer to them.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>

#include "db/pool.hpp"

namespace talvenora::documents {

// Copies each shared row into the scope of every organization database in
// `app_data` that refers to it (deleted rows included), 64 ids a
// transaction. Only when every database could be read are the claimed shared
// rows removed and the store's user_version raised to 2; unclaimed rows stay
// shared. Logs "[attachments] ..." lines to standard error and never throws.
// Called by the first opening of a store file in this process.
void split_shared_attachments(db::Pool& store, const std::filesystem::path& app_data);

// Called with the chunk's number before each chunk commits; empty in the
// running program. Tests throw from it to fail a chunk.
std::function<void(std::size_t)>& split_chunk_hook_for_tests();

}  // namespace talvenora::documents
