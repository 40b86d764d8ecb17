// Step 99: calendar link failure codes.
#include "db/migrations/helpers.hpp"
#include "db/migrations/steps.hpp"
#include "db/pool.hpp"

namespace talvenora::db::migrations {

// A calendar link's failure keeps its code and parameters beside its text, so
// the interface words it by the code; links that failed before keep only
// their text (both columns empty). Each column is added only where missing,
// so a step cut short between the two completes on its next run.
void step_99(Pool& pool) {
    add_column(pool, "calendar_sync_links", "last_error_code", "TEXT");
    add_column(pool, "calendar_sync_links", "last_error_params", "TEXT");
}

}  // namespace talvenora::db::migrations
