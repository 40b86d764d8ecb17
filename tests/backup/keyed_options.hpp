// Connection options for a database file under this computer's key, as the
// backup tests open sources, copies and restored files directly.
#pragma once
#include <filesystem>

#include "db/db_key.hpp"
#include "db/sqlite.hpp"

namespace talvenora::testing {

inline db::ConnectOptions keyed_options(const std::filesystem::path& p, bool create = false) {
    db::ConnectOptions o;
    o.path = p;
    o.key = db::get_or_create_db_key();
    o.create = create;
    o.foreign_keys = false;
    return o;
}

}  // namespace talvenora::testing
