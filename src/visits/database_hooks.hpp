// What the visit-materials domain hands to the database layer at start.
#pragma once

namespace talvenora::visits {

// Sets db::hooks().rederive_planned_quantity.
void install_database_hooks();

}  // namespace talvenora::visits
