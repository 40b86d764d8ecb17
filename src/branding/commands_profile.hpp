// Registration of the practice-profile commands: get_practice_profile,
// save_practice_profile, save_tooth_numbering, save_dental_image_types,
// save_document_categories.
#pragma once
#include "core/command.hpp"

namespace talvenora::branding {

void register_branding_profile_commands(core::CommandRegistry& registry);

}  // namespace talvenora::branding
