// The visit-planning commands of the interface.
#pragma once
#include "core/command.hpp"

namespace talvenora::visits {

void register_visit_commands(core::CommandRegistry& registry);
// Hands the release of reservations and the service-line writes to the
// appointment book.
void install_appointment_services();

}  // namespace talvenora::visits
