// The paths the person has chosen in this session: what the file dialogs
// returned, and folders configured for the program to read (the imaging
// acquisition folder). The file commands of the interface reach only these, so
// a page that misbehaves cannot read or overwrite any other file of the user.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace talvenora::platform {

enum class GrantKind { File, Folder };

// Records a path a dialog returned: a file (open or save dialog) or a folder
// (folder picker; everything below it is granted).
void grant_path(const std::filesystem::path& path, GrantKind kind);

// Sources of folders the person configured outside any dialog (the imaging
// acquisition folder of this workstation, the saved backup destination); each
// is asked at each check. set_ replaces every source with one (empty: none),
// add_ appends one.
void set_configured_folders_source(std::function<std::vector<std::string>()> source);
void add_configured_folders_source(std::function<std::vector<std::string>()> source);

// Whether `path` was granted: equal to a granted file, or equal to or below a
// granted folder. Both sides are compared after resolving symbolic links, "."
// and "..", so a link inside a granted folder cannot lead outside it.
bool path_is_granted(const std::filesystem::path& path);

// Whether a file a dialog granted lies directly in `folder`: the folder of a
// save dialog's answer, where the program may name the file itself.
bool folder_holds_granted_file(const std::filesystem::path& folder);

// The outcome of open_granted: an open descriptor the caller owns, or why not.
struct GrantedFile {
    int fd = -1;
    bool granted = false;  // false: the path lies outside every grant; nothing was opened
    int error = 0;         // the system's error when granted but the open failed
};

// Opens a granted path with open(2) `flags` (and `mode` when creating). The
// path is resolved as path_is_granted resolves it, and then the resolved
// path is opened one component at a time from the root without following
// any symbolic link, so a link put in place after the check (or anywhere on
// the way) makes the open fail with ELOOP instead of leading outside the
// grant. What is opened is the very file the check judged.
GrantedFile open_granted(const std::filesystem::path& path, int flags, unsigned mode = 0);

// Forgets every grant (tests; a new session starts empty anyway).
void clear_grants();

}  // namespace talvenora::platform
