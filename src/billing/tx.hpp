// The write transaction of a billing command, with the command's own texts
// for a transaction that cannot start or commit.
#pragma once
#include <memory>
#include <string>

#include "core/error.hpp"
#include "db/db_error.hpp"
#include "db/write_path.hpp"

namespace talvenora::billing {

// "<start_prefix><database text>" when the transaction cannot start; a
// refusal (a pending restore's) is passed on as it is (db::refusal_behind).
inline std::unique_ptr<db::WriteScope> begin_write(db::Pool& pool, const std::string& start_prefix) {
    try {
        return std::make_unique<db::WriteScope>(pool);
    } catch (const std::exception& e) {
        throw db::refusal_behind(start_prefix, e);
    }
}

inline void commit_write(db::WriteScope& scope, const std::string& commit_prefix) {
    try {
        scope.commit();
    } catch (const std::exception& e) {
        throw db::refusal_behind(commit_prefix, e);
    }
}

}  // namespace talvenora::billing
