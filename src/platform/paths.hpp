// The application's folders on this machine (XDG), created on first use.
//
// Every function reads the environment afresh, so a test can point a process
// at its own folders. A folder that cannot be named or created throws
// PathError with a sentence that says which folder and why.
#pragma once
#include <filesystem>
#include <stdexcept>

namespace talvenora::platform {

struct PathError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The application identifier; names the per-user folders.
inline constexpr const char* kAppIdentifier = "com.quill-fen.talvenora";

// $XDG_DATA_HOME (default ~/.local/share) / "com.quill-fen.talvenora":
// database files, attachments, session.json, backups.
std::filesystem::path app_data_dir();
// $XDG_STATE_HOME (default ~/.local/state) / "com.quill-fen.talvenora": the log folder's parent.
std::filesystem::path local_app_data_dir();
// local_app_data_dir() / "logs" (app-logs.json).
std::filesystem::path log_dir();
// The log folder's location without creating anything (throws PathError only
// when no home folder can be named).
std::filesystem::path log_dir_location();
// A per-user private temporary folder (mode 0700, owned by this user), never the
// shared /tmp itself: $XDG_RUNTIME_DIR/talvenora when usable, else
// $TMPDIR-or-/tmp/talvenora-<uid> checked to be ours and 0700.
// Holds the trace log, the crash log and decrypted attachments.
std::filesystem::path temp_dir();
// temp_dir() / "talvenora-attachments": decrypted attachments opened with the
// desktop's viewer; swept of files older than a day at start. Not created here.
std::filesystem::path temp_attachments_dir();
// $XDG_DATA_HOME (default ~/.local/share): where desktop entries live.
std::filesystem::path xdg_data_home();
// $XDG_CONFIG_HOME (default ~/.config): where the desktop's default applications are listed.
std::filesystem::path xdg_config_home();
// The user's runtime folder: $XDG_RUNTIME_DIR when it is an absolute path to a
// folder owned by this user with mode 0700; otherwise temp_dir().
std::filesystem::path runtime_dir();

// Creates `dir` (one level) as a private folder, or checks an existing one:
// it must be a real folder (not a symbolic link) owned by this user; group and
// other permission bits are removed. Throws PathError otherwise.
void ensure_private_dir(const std::filesystem::path& dir);

}  // namespace talvenora::platform
