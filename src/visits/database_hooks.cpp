/*
 * Stores rederive_planned_quantity in the database layer's hooks, so that layer can call it
 * without including the visits headers.
 */
#include "visits/database_hooks.hpp"

#include "db/hooks.hpp"
#include "visits/planned_quantity.hpp"

namespace talvenora::visits {

void install_database_hooks() {
    db::hooks().rederive_planned_quantity = [](db::Connection& conn, const std::string& planned_id) {
        return rederive_planned_quantity(conn, planned_id);
    };
}

}  // namespace talvenora::visits
