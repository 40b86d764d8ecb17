/*
 * Opens and commits inventory write transactions, turning a db::DbError from either step into a
 * refusal under the caller's code; other exceptions pass through unchanged.
 */
#include "inventory/scope.hpp"

#include "db/db_error.hpp"

namespace talvenora::inventory {

std::unique_ptr<InventoryWrite> begin_write(db::Pool& pool, core::RefusalCodeName code) {
    try {
        return std::make_unique<InventoryWrite>(pool);
    } catch (const db::DbError& e) {
        throw db::refusal_behind_code(code, e);
    }
}

void commit_write(db::WriteScope& scope, core::RefusalCodeName code) {
    try {
        scope.commit();
    } catch (const db::DbError& e) {
        throw db::refusal_behind_code(code, e);
    }
}

}  // namespace talvenora::inventory
