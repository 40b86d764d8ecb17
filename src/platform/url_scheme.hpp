// Registration of the talvenora:// URL scheme with the desktop: a desktop
// entry for x-scheme-handler/talvenora in $XDG_DATA_HOME/applications, made
// the default handler through `xdg-mime` where it is installed.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace talvenora::platform {

inline constexpr const char* kUrlScheme = "talvenora";
// The desktop entry's file name.
inline constexpr const char* kSchemeDesktopFile = "talvenora-url-handler.desktop";

// The Exec line that opens a URL of the scheme with `executable`: the path in
// double quotes (escaped as desktop entries require) and the URL field code.
// Throws std::invalid_argument for a path no desktop entry can hold (line breaks).
std::string scheme_command_for(const std::filesystem::path& executable);
// scheme_command_for(current_executable()).
std::string expected_scheme_command();

// Writes (replacing) the desktop entry for `executable` and, where xdg-mime is
// installed, makes it the default handler of the scheme. An entry that is
// already written and already the default in the user's mimeapps.list is
// left as it is, without running xdg-mime. Throws
// std::runtime_error with a readable reason on failure.
void register_url_scheme(const std::filesystem::path& executable);

// The Exec line of the registered desktop entry (empty when the entry has
// none), or none when no entry for the scheme is registered (missing,
// unreadable, or not a handler of the scheme).
std::optional<std::string> registered_scheme_command();

}  // namespace talvenora::platform
