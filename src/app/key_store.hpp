// Where this start keeps its keys: the credential store is chosen from the
// data folder before anything reads a key.
#pragma once
#include <filesystem>
#include <string>

namespace talvenora::app {

// Whether `folder` holds a database file ("<name>.db", not empty) that is not
// plain SQLite, that is, one a new key would leave unreadable. A file that
// cannot be read counts as encrypted, and so does a folder that cannot be
// listed (other than one that does not exist).
bool folder_has_encrypted_database(const std::filesystem::path& folder);

// Chooses the credential store for the application data folder (see
// platform::keyring_select_store) and returns the line naming it for standard
// error. Never throws.
std::string choose_key_store();

}  // namespace talvenora::app
