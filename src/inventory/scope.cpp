#include "inventory/scope.hpp"

#include "core/error.hpp"
#include "db/db_error.hpp"

namespace talvenora::inventory {

std::unique_ptr<InventoryWrite> begin_write(db::Pool& pool, const std::string& prefix) {
    try {
        return std::make_unique<InventoryWrite>(pool);
    } catch (const db::DbError& e) {
        throw db::refusal_behind(prefix, e);
    }
}

void commit_write(db::WriteScope& scope, const std::string& prefix) {
    try {
        scope.commit();
    } catch (const db::DbError& e) {
        throw db::refusal_behind(prefix, e);
    }
}

}  // namespace talvenora::inventory
