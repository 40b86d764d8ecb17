// A freshly made database for a test that exercises commands on one.
//
// Making a database runs every schema step on an empty file, which costs most
// of such a test's time (several times more under the sanitizers). So the
// first test of a test program makes its file through db::open_database(), as
// the program does on a new installation, and keeps a copy of the file and of
// its key in "fresh-databases" beside the test program (in the build tree).
// Every later test of the same program build copies that file into its own
// home and opens it through db::open_database() too, which then finds the
// schema current and runs what every start runs (the checks, the seeding, the
// triggers). When this process already holds another database key, or the
// test prepared its own file, the file is made or opened as it is.
//
// Tests of making and migrating databases call db::open_database() directly.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "db/pool.hpp"

namespace talvenora::core {
class SharedStates;
}

namespace talvenora::testing {

// db::open_database(organization_id, states, nullptr) on a file that is made
// from the program's copy when one exists (see above).
std::shared_ptr<db::Pool> open_fresh_database(const std::optional<std::string>& organization_id,
                                              core::SharedStates& states);

}  // namespace talvenora::testing
