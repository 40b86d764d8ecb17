// The schema steps reach the domains' derivations only through db::hooks();
// this program installs them as the application does at start.
#include "billing/database_hooks.hpp"
#include "inventory/reservations.hpp"
#include "visits/database_hooks.hpp"

namespace {

const bool kInstalled = [] {
    talvenora::inventory::install_database_hooks();
    talvenora::visits::install_database_hooks();
    talvenora::billing::install_database_hooks();
    return true;
}();

}  // namespace
