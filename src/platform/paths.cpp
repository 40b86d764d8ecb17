/*
 * Names the per-user folders from the environment and, where a caller is to write in them, creates
 * them. The XDG base folders fall back to paths under the home folder, and `created` makes the
 * application's own folders there. Temporary files take a stricter path: temp_dir picks a location
 * and ensure_private_dir makes it private or throws. No result is cached, so each call reads the
 * environment and repeats its checks.
 */
#include "platform/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/file_util.hpp"

namespace talvenora::platform {
namespace fs = std::filesystem;

namespace {

// An XDG variable counts only when it holds an absolute path.
const char* absolute_env(const char* name) {
    // A relative or empty value is treated like an unset variable, so callers fall back instead of
    // building a path that depends on the working folder.
    const char* v = std::getenv(name);
    if (v && v[0] == '/') return v;
    return nullptr;
}

// HOME wins over the password database. The database's text lives in `buf`, so it is copied into
// the returned path before the buffer goes.
fs::path home_dir() {
    if (const char* h = absolute_env("HOME")) return h;
    struct passwd pw {};
    struct passwd* out = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &out) == 0 && out && out->pw_dir && out->pw_dir[0] == '/')
        return out->pw_dir;
    throw PathError("Cannot find the home folder: HOME is not set and the user has no home in the password database.");
}

fs::path xdg_base(const char* var, const char* fallback) {
    // The home folder is looked up only when the variable is unusable, so a process with its XDG
    // variables set needs no home.
    if (const char* v = absolute_env(var)) return v;
    return home_dir() / fallback;
}

// Creates `dir` and its parents with the default mode.
fs::path created(const fs::path& dir) {
    std::error_code ec;
    // A folder that already exists is no error here, which lets callers ask again at every use.
    fs::create_directories(dir, ec);
    if (ec) throw PathError("Cannot create the folder " + dir.string() + ": " + ec.message());
    return dir;
}

// The owner and mode checks shared by the runtime folder and our temporary folder.
bool private_and_ours(const struct stat& st) {
    // The mask 077 covers the group and other bits: mode 0750 leaves 050 and fails, 0700 leaves 0
    // and passes.
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

fs::path xdg_data_home() {
    return xdg_base("XDG_DATA_HOME", ".local/share");
}

fs::path xdg_config_home() {
    return xdg_base("XDG_CONFIG_HOME", ".config");
}

fs::path app_data_dir() {
    return created(xdg_data_home() / kAppIdentifier);
}

fs::path local_app_data_dir() {
    return created(xdg_base("XDG_STATE_HOME", ".local/state") / kAppIdentifier);
}

fs::path log_dir_location() {
    return xdg_base("XDG_STATE_HOME", ".local/state") / kAppIdentifier / "logs";
}

fs::path log_dir() {
    return created(log_dir_location());
}

void ensure_private_dir(const fs::path& dir) {
    // An existing entry goes on to the checks below. A missing parent is an error, since mkdir
    // makes one level only.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw PathError("Cannot create the private folder " + dir.string() + ": " + errno_text(errno));
    // Open without following a link, then judge what was opened, so nothing can
    // be swapped in between the check and the use.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP || err == ENOTDIR)
            throw PathError("Refusing the private folder " + dir.string() +
                            ": it is not a real folder (a symbolic link or a file stands there).");
        throw PathError("Cannot open the private folder " + dir.string() + ": " + errno_text(err));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno before the message is built.
        int err = errno;
        ::close(fd);
        throw PathError("Cannot inspect the private folder " + dir.string() + ": " + errno_text(err));
    }
    if (st.st_uid != getuid()) {
        ::close(fd);
        throw PathError("Refusing the private folder " + dir.string() + ": it belongs to another user.");
    }
    // Works on the open descriptor, not the name. Mode 0755 leaves 055 under the mask and becomes
    // 0700; mode 0500 leaves 0 and is not touched.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        int err = errno;
        ::close(fd);
        throw PathError("Cannot make the folder " + dir.string() + " private: " + errno_text(err));
    }
    ::close(fd);
}

namespace {

// $XDG_RUNTIME_DIR when it is what the standard promises (ours, 0700).
const char* usable_runtime_env() {
    const char* v = absolute_env("XDG_RUNTIME_DIR");
    if (!v) return nullptr;
    struct stat st {};
    if (::stat(v, &st) != 0 || !private_and_ours(st)) return nullptr;
    return v;
}

}  // namespace

fs::path temp_dir() {
    fs::path dir;
    if (const char* run = usable_runtime_env()) {
        dir = fs::path(run) / "talvenora";
    } else {
        const char* tmp = absolute_env("TMPDIR");
        // The user id keeps users apart in a shared folder: user 1000 gets /tmp/talvenora-1000
        // when TMPDIR is unusable.
        dir = fs::path(tmp ? tmp : "/tmp") / ("talvenora-" + std::to_string(getuid()));
    }
    ensure_private_dir(dir);
    return dir;
}

fs::path temp_attachments_dir() {
    return temp_dir() / "talvenora-attachments";
}

fs::path runtime_dir() {
    // This is the runtime folder itself, not the "talvenora" folder that temp_dir makes inside it.
    if (const char* run = usable_runtime_env()) return run;
    return temp_dir();
}

}  // namespace talvenora::platform
