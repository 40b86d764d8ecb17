/*
 * Keeps the process's one set of hooks, created on first call.
 */
#include "db/hooks.hpp"

namespace talvenora::db {

DatabaseHooks& hooks() {
    static DatabaseHooks h;
    return h;
}

}  // namespace talvenora::db
