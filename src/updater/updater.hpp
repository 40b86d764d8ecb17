// Application updates on Linux: asking the update feed whether a newer
// version exists, downloading its package with progress, verifying the
// package's minisign signature before anything reads it, and installing it
// into the versions layout.
//
// The versions layout: each installed version in "<root>/versions/<version>/"
// (the two executables), and "<root>/current" a symbolic link to
// "versions/<version>" that the desktop entry starts through. Installing
// unpacks the new version beside the running one and switches the link by a
// rename, so a start sees either the old or the new version, never a mix.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/error.hpp"
#include "updater/minisign.hpp"

namespace talvenora::updater {

// A check, download or install that failed; what() is a sentence for people,
// raised with its code.
class UpdateError : public core::CommandError {
public:
    explicit UpdateError(core::CommandError refusal) : core::CommandError(std::move(refusal)) {}
};

struct UpdateOffer {
    std::string version;
    std::string notes;     // empty when the feed gave none
    std::string pub_date;  // empty when the feed gave none
    std::string url;
    std::string signature;
};

struct CheckRequest {
    std::string base_url;         // the cloud API base (scheme and host)
    std::string current_version;  // the running version
    std::string target = "linux";
    std::string arch;                          // uname's machine, e.g. "x86_64"
    std::optional<std::string> authorization;  // passed on when the feed may receive credentials
    std::chrono::milliseconds timeout{15000};
};

// Semantic versions: negative, zero or positive as a is older, equal or newer
// than b (build metadata ignored). Throws UpdateError for a text that is not one.
int compare_versions(const std::string& a, const std::string& b);

// "<base>/downloads/updates/<target>-<arch>/<current_version>?app=talvenora".
std::string check_url(const CheckRequest& request);

// This machine's architecture as uname reports it.
std::string machine_arch();

// Whether the updater may fetch `url`: https, or http to this machine only.
bool fetch_allowed(const std::string& url);

// Asks the feed. None when it answers 204 or offers a version that is not
// newer than the running one; throws UpdateError for anything else.
std::optional<UpdateOffer> check_for_update(const CheckRequest& request);

// Called with the bytes received so far and the announced length (0 when unknown).
using DownloadProgress = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

// Downloads the offer's package into "<updates_dir>/<version>/<file>.part",
// verifies its signature with `key` and renames it to "<file>". Answers the
// verified file. Any failure (network, status, a length other than announced,
// a signature that does not verify) removes the download and throws UpdateError.
std::filesystem::path download_update(const UpdateOffer& offer, const std::filesystem::path& updates_dir,
                                      const MinisignKey& key, const DownloadProgress& progress,
                                      std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

// The refusal when the running program was not installed in the versions layout.
extern const char* const kNotInstalledFromPackage;

// Installs a verified ".tar.gz" package holding "talvenora" and
// "talvenora-window" as `version`, next to `running_executable`, which must
// lie in "<root>/versions/<v>/". Switches "<root>/current" and answers the
// executable to relaunch ("<root>/current/talvenora"). Throws UpdateError
// (kNotInstalledFromPackage outside the layout; the package is then kept).
std::filesystem::path install_update(const std::filesystem::path& package, const std::string& version,
                                     const std::filesystem::path& running_executable);

// The update public key of this build (a build setting). A test run whose
// cloud API base is on this machine may name another key in the setting
// TALVENORA_UPDATE_PUBKEY. Throws UpdateError when there is none.
MinisignKey trusted_update_key();

// The executable a restart should start after an installed update, if any.
std::optional<std::filesystem::path> relaunch_executable();
void set_relaunch_executable(const std::filesystem::path& exe);

}  // namespace talvenora::updater
