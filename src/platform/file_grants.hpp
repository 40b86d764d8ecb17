// The paths the person has chosen in this session: what the file dialogs
// returned, and folders configured for the program to use. The file commands
// of the interface reach only these, so a page that misbehaves cannot read or
// overwrite any other file of the user. The imaging acquisition folder is
// apart: it grants only reading the image files directly inside it.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenora::platform {

// The system reads a path only up to its first NUL character, so a path text
// holding one names one file to the checks below and another to whatever
// opens it ("<granted>/ok.txt\0/../../secret.txt" reads ok.txt under the name
// secret.txt). Every function here that takes a path refuses such a text
// first, with this refusal (core::CommandError of kPathHoldsNulCode), before
// anything is resolved or opened; a configured or acquisition folder whose
// text holds one grants nothing.
inline constexpr std::string_view kPathHoldsNulCode = "PATH_HOLDS_NUL_CHARACTER";
inline constexpr std::string_view kPathHoldsNulText =
    "This path holds a NUL character, which no file name can hold, so Talvenora did not use it.";
void refuse_nul_in_path(std::string_view path);

enum class GrantKind { File, Folder };

// Records a path a dialog returned: a file (open or save dialog) or a folder
// (folder picker; everything below it is granted).
void grant_path(const std::filesystem::path& path, GrantKind kind);

// Sources of folders the person configured outside any dialog (the saved
// backup destination); each is asked at each check. set_ replaces every
// source with one (empty: none).
void set_configured_folders_source(std::function<std::vector<std::string>()> source);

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

// For writing a granted file by replacement: when `path` is granted, opens
// the folder that holds it (O_PATH | O_DIRECTORY, reached without following
// links, as open_granted does) and sets `name` to the file's own name in it.
// The caller writes a file of its own naming there and renames it onto
// `name`, so a reader never sees half a file and a link planted at `path` is
// replaced, not followed.
GrantedFile open_granted_parent(const std::filesystem::path& path, std::string& name);

// Whether `path` is, or lies below, what a file dialog of this session
// returned; configured folders do not count. Resolved as path_is_granted does.
bool path_chosen_in_dialog(const std::filesystem::path& path);

// The imaging acquisition folder this computer's person chose, asked at each
// check (none: no folder). It widens nothing of the checks above.
void set_acquisition_folder_source(std::function<std::optional<std::string>()> source);

// Opens the acquisition folder itself for reading its entries, when `path`
// resolves to it; granted is false otherwise.
GrantedFile open_acquisition_folder(const std::filesystem::path& path);

// Opens a file directly inside the acquisition folder, read-only: `flags` must
// ask for reading (O_RDONLY, or O_PATH) and nothing that creates or truncates,
// and `extensions` (lower case, without the dot) lists the names it may have.
// Granted is false for anything else.
GrantedFile open_acquisition_file(const std::filesystem::path& path, int flags,
                                  const std::vector<std::string>& extensions);

// Forgets every dialog grant and configured source (tests; a new session
// starts empty anyway). The acquisition folder's source stays.
void clear_grants();

}  // namespace talvenora::platform
