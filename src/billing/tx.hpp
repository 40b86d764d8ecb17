// The write transaction of a billing command, with the command's own refusals
// for a transaction that cannot start or commit.
#pragma once
#include <memory>

#include "core/refusals.hpp"
#include "db/db_error.hpp"
#include "db/write_path.hpp"

namespace talvenora::billing {

// A transaction that cannot start is refused with the catalogued prefix
// `start_code` before the database's text ("Failed to start tx: database is
// locked"): the person can try again. A refusal with a code of its own (a
// pending restore's) is passed on as it is (db::refusal_behind_code).
inline std::unique_ptr<db::WriteScope> begin_write(db::Pool& pool, core::RefusalCodeName start_code) {
    try {
        return std::make_unique<db::WriteScope>(pool);
    } catch (const std::exception& e) {
        throw db::refusal_behind_code(start_code, e);
    }
}

// The same for a commit, under `commit_code`.
inline void commit_write(db::WriteScope& scope, core::RefusalCodeName commit_code) {
    try {
        scope.commit();
    } catch (const std::exception& e) {
        throw db::refusal_behind_code(commit_code, e);
    }
}

}  // namespace talvenora::billing
