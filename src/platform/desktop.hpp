// Opening a folder, a file or a link with the desktop (xdg-open).
#pragma once
#include <filesystem>
#include <string>

#include "platform/url_scheme.hpp"  // registered_scheme_command(), expected_scheme_command()

namespace talvenora::platform {

// Starts `xdg-open target` with an argument vector and returns at once.
// `target` must be an absolute path or a URL with a scheme, so it can never be
// read as an option. Throws SpawnError (process.hpp) with a readable reason.
void open_with_desktop(const std::string& target);

// Whether the interface may ask the desktop to open `target`: a mail,
// telephone, text-message or web link of the admitted forms, or a file inside
// the temporary attachments folder (checked after resolving links and "..").
// A target holding a NUL is refused (file_grants.hpp: kPathHoldsNulCode).
bool shell_open_allowed(const std::string& target);

}  // namespace talvenora::platform
