/*
 * Asks the update feed for a newer version, downloads and verifies its package, and installs it
 * beside the running one. An offer from check_for_update goes to download_update together with the
 * key from trusted_update_key; the path that returns goes to install_update, which unpacks it and
 * switches the "current" link. Versions are parsed again at each step because they become folder
 * names. Work happens under temporary names and is renamed into place after its checks, so a
 * failure before that leaves the installed version in use. The relaunch path is the only state
 * shared between calls and sits behind a mutex.
 */
#include "updater/updater.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "cloud/api.hpp"
#include "cloud/http_client.hpp"
#include "core/json.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "platform/file_util.hpp"
#include "platform/machine_id.hpp"
#include "platform/process.hpp"

namespace talvenora::updater {

namespace fs = std::filesystem;

const char* const kNotInstalledFromPackage =
    "This copy of Talvenora was not installed from an update package, so it cannot update itself. Download the "
    "new version from the maker's web site.";

namespace {

// Build metadata after "+" is checked for form but not stored, so it plays no part in comparisons.
// An empty pre means a full release.
struct SemVer {
    std::vector<std::uint64_t> core;  // major, minor, patch
    std::vector<std::string> pre;     // dot-separated pre-release identifiers
};

// False for empty text, so an empty identifier never counts as a number.
bool all_digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and empty text gives one empty piece.
// parse_semver relies on this to refuse stray dots.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        auto next = s.find(sep, pos);
        out.push_back(s.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos) return out;
        pos = next + 1;
    }
}

SemVer parse_semver(const std::string& text) {
    auto bad = [&] { return UpdateError(core::refusal("UPDATE_NOT_A_VERSION_NUMBER", {text})); };
    // Metadata is cut off first because it may itself hold "-", which would otherwise be taken for
    // the start of the pre-release part.
    std::string s = text.substr(0, text.find('+'));
    if (text.find('+') != std::string::npos) {
        for (const auto& id : split(text.substr(text.find('+') + 1), '.'))
            if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                                  std::string::npos)
                throw bad();
    }
    SemVer v;
    auto dash = s.find('-');
    std::string main = s.substr(0, dash);
    auto parts = split(main, '.');
    if (parts.size() != 3) throw bad();
    for (const auto& p : parts) {
        // At most 18 digits keeps the number below 10^18, well inside 64 bits, so stoull cannot
        // overflow.
        if (!all_digits(p) || (p.size() > 1 && p[0] == '0') || p.size() > 18) throw bad();
        v.core.push_back(std::stoull(p));
    }
    if (dash != std::string::npos) {
        // Only the first "-" separates: "1.2.3-rc-1.4" has the identifiers "rc-1" and "4". A bare
        // trailing "-" yields one empty identifier and is refused.
        v.pre = split(s.substr(dash + 1), '.');
        for (const auto& id : v.pre) {
            if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                                  std::string::npos)
                throw bad();
            if (all_digits(id) && id.size() > 1 && id[0] == '0') throw bad();
        }
    }
    return v;
}

int compare_identifier(const std::string& a, const std::string& b) {
    bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        // parse_semver has refused leading zeros, so the longer number is the larger one and equal
        // lengths compare as text. "9" comes before "10", and identifiers too long for 64 bits
        // still compare correctly.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (na != nb) return na ? -1 : 1;  // numeric identifiers sort first
    int c = a.compare(b);
    return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

std::string percent_encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The byte has to be unsigned: isalnum must not get a negative value, and the shift below
    // indexes the hex table. "/" is 0x2F and becomes "%2F", so a value cannot add a path segment.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool loopback_host(const std::string& host) {
    return host == "localhost" || host == "[::1]" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The pointer leads into j and is valid only while j lives unchanged. Null stands for both a
// missing key and a value that is not a string.
const std::string* text_of(const core::Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The package's file name from the last segment of its URL, when it is a plain name.
std::string file_name_of(const std::string& url) {
    // The query goes first, since it may hold a "/" of its own: a path ending in
    // "/pkg.tar.gz?x=1/2" gives "pkg.tar.gz".
    std::string path = url.substr(0, url.find_first_of("?#"));
    std::string name = path.substr(path.rfind('/') + 1);
    // Refusing a leading dot keeps out "." and "..", and the character list keeps out separators,
    // so the name stays inside the version's folder.
    bool plain = !name.empty() && name[0] != '.' && name.size() <= 128 &&
                 name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
                     std::string::npos;
    return plain ? name : "talvenora-update.tar.gz";
}

// Guards relaunch_slot(): the executable to start after an update.
std::mutex& relaunch_mutex() {
    static std::mutex m;
    return m;
}
std::optional<fs::path>& relaunch_slot() {
    static std::optional<fs::path> p;
    return p;
}

}  // namespace

// Answers -1, 0 or 1 and throws UpdateError when either text is not a valid version. For example
// 1.0.0-rc < 1.0.0-rc.1 < 1.0.0, and 1.0.0+5 equals 1.0.0.
int compare_versions(const std::string& a, const std::string& b) {
    SemVer x = parse_semver(a), y = parse_semver(b);
    for (std::size_t i = 0; i < 3; ++i)
        if (x.core[i] != y.core[i]) return x.core[i] < y.core[i] ? -1 : 1;
    if (x.pre.empty() != y.pre.empty()) return x.pre.empty() ? 1 : -1;  // a pre-release comes before its release
    for (std::size_t i = 0; i < std::min(x.pre.size(), y.pre.size()); ++i)
        if (int c = compare_identifier(x.pre[i], y.pre[i])) return c;
    // All shared identifiers are equal here, so the version with more of them is the later one.
    if (x.pre.size() != y.pre.size()) return x.pre.size() < y.pre.size() ? -1 : 1;
    return 0;
}

std::string check_url(const CheckRequest& r) {
    std::string base = r.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/downloads/updates/" + percent_encode(r.target) + "-" + percent_encode(r.arch) + "/" +
           percent_encode(r.current_version) + "?app=talvenora";
}

std::string machine_arch() {
    return platform::machine_architecture();
}

// Plain http passes only for a loopback host. Both the feed's address and the package link go
// through this check, as the link comes from the feed's answer.
bool fetch_allowed(const std::string& url) {
    auto host = cloud::url_host(url);
    if (!host) return false;
    if (url.rfind("https://", 0) == 0) return true;
    return url.rfind("http://", 0) == 0 && loopback_host(*host);
}

std::optional<UpdateOffer> check_for_update(const CheckRequest& request) {
    const std::string url = check_url(request);
    if (!fetch_allowed(url)) throw UpdateError(core::refusal("UPDATE_FEED_NEEDS_HTTPS"));
    cloud::HttpRequest http{"GET", url, {{"Accept", "application/json"}}, std::nullopt};
    // The feed can be asked without credentials, so when the address may not receive them the
    // header is left out and the request still goes ahead.
    if (request.authorization && !cloud::credential_refusal(url))
        http.headers.emplace_back("Authorization", *request.authorization);
    cloud::HttpReply reply;
    try {
        cloud::HttpClient client(request.timeout);
        reply = client.send(http);
    } catch (const cloud::HttpFailure& e) {
        throw UpdateError(core::refusal("UPDATE_FEED_UNREACHABLE", {e.what()}));
    }
    // 204 is the feed's way of saying there is no update; other statuses except 200 are errors.
    if (reply.status == 204) return std::nullopt;
    if (reply.status != 200) throw UpdateError(core::refusal("UPDATE_FEED_STATUS", {std::to_string(reply.status)}));
    core::Json j;
    try {
        j = core::parse_strict(reply.text());
    } catch (const std::exception& e) {
        throw UpdateError(core::refusal("UPDATE_FEED_NOT_JSON", {e.what()}));
    }
    const std::string* version = j.is_object() ? text_of(j, "version") : nullptr;
    const std::string* link = j.is_object() ? text_of(j, "url") : nullptr;
    const std::string* signature = j.is_object() ? text_of(j, "signature") : nullptr;
    if (!version || !link || !signature) throw UpdateError(core::refusal("UPDATE_FEED_ANSWER_INCOMPLETE"));
    std::string v = *version;
    // parse_semver refuses a leading "v", so "v1.4.0" becomes "1.4.0" here. The stripped form is
    // also what names the download folder later.
    if (!v.empty() && v[0] == 'v') v.erase(0, 1);
    // An equal or older version is no offer, so the feed cannot lead to a downgrade through this
    // path. A malformed version on either side throws instead.
    if (compare_versions(v, request.current_version) <= 0) return std::nullopt;
    UpdateOffer offer;
    offer.version = v;
    if (const auto* n = text_of(j, "notes")) offer.notes = *n;
    if (const auto* d = text_of(j, "pub_date")) offer.pub_date = *d;
    offer.url = *link;
    offer.signature = *signature;
    return offer;
}

fs::path download_update(const UpdateOffer& offer, const fs::path& updates_dir, const MinisignKey& key,
                         const DownloadProgress& progress, std::chrono::milliseconds timeout) {
    // The version names a folder: only a valid version number may.
    parse_semver(offer.version);
    if (!fetch_allowed(offer.url)) throw UpdateError(core::refusal("UPDATE_DOWNLOAD_NEEDS_HTTPS"));
    // Nothing is created on disk until the version and the link have passed their checks above.
    const fs::path dir = updates_dir / offer.version;
    const std::string name = file_name_of(offer.url);
    const fs::path part = dir / (name + ".part");
    const fs::path done = dir / name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw UpdateError(core::refusal("UPDATE_FOLDER_NOT_CREATED", {ec.message()}));
    // Clears what this attempt left behind, and also a finished package of the same name from an
    // earlier one. Errors are ignored so that the original failure is the one reported.
    auto discard = [&] {
        std::error_code ignore;
        fs::remove(part, ignore);
        fs::remove(done, ignore);
        fs::remove(dir, ignore);  // only when empty
    };
    try {
        // Stays 0 when no total is reported, and the size comparison further down is then skipped.
        std::uint64_t announced = 0;
        cloud::HttpReply reply;
        {
            // The enclosing block closes the file before its size is read, its signature checked
            // and its name changed.
            std::ofstream out(part, std::ios::binary | std::ios::trunc);
            if (!out) throw UpdateError(core::refusal("UPDATE_CANNOT_BE_SAVED", {dir.string()}));
            cloud::HttpClient client(timeout);
            reply = client.stream(
                cloud::HttpRequest{"GET", offer.url, {}, std::nullopt},
                [&](std::string_view chunk) {
                    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                    if (!out) throw UpdateError(core::refusal("UPDATE_NOT_WRITTEN"));
                },
                [&](std::uint64_t received, std::uint64_t total) {
                    announced = total;
                    if (progress) progress(received, total);
                },
                std::chrono::seconds(30));
            // Buffered bytes may fail only when they reach the disk, so the stream is flushed and
            // checked once more.
            out.flush();
            if (!out) throw UpdateError(core::refusal("UPDATE_NOT_WRITTEN"));
        }
        // The body was streamed to disk before the status is judged here; an error page ends up in
        // the .part file and is discarded.
        if (reply.status < 200 || reply.status > 299)
            throw UpdateError(core::refusal("UPDATE_DOWNLOAD_STATUS", {std::to_string(reply.status)}));
        auto size = fs::file_size(part);
        if (announced && size != announced) throw UpdateError(core::refusal("UPDATE_DOWNLOAD_CUT_SHORT"));
        try {
            // Verified while still called .part, so a file reaches its final name only after its
            // signature held.
            verify_file(part, offer.signature, key);
        } catch (const SignatureRefused& e) {
            throw UpdateError(core::refusal("UPDATE_REFUSED", {e.what()}));
        }
        // On disk under its final name before it is offered for installing.
        platform::move_into_place_durably(part, done);
        return done;
    } catch (const UpdateError&) {
        discard();
        throw;
    } catch (const cloud::HttpFailure& e) {
        discard();
        throw UpdateError(core::refusal("UPDATE_NOT_DOWNLOADED", {e.what()}));
    } catch (const std::exception& e) {
        discard();
        throw UpdateError(core::refusal("UPDATE_NOT_DOWNLOADED", {e.what()}));
    }
}

// Expects the running program at <root>/versions/<version>/ and puts the new version in a sibling
// folder. The package's signature is not checked here; that is download_update's part, so pass the
// path it returned.
fs::path install_update(const fs::path& package, const std::string& version, const fs::path& running_executable) {
    parse_semver(version);
    const fs::path here = running_executable.parent_path();
    if (here.parent_path().filename() != "versions" || here.filename().empty())
        throw UpdateError(core::refusal("UPDATE_NOT_INSTALLED_FROM_PACKAGE"));
    const fs::path versions = here.parent_path();
    const fs::path root = versions.parent_path();
    const std::string stamp = core::new_uuid();
    // Staging sits inside "versions" so that the later rename stays within one file system. The
    // fresh id keeps two attempts apart, and the leading dot cannot clash with a version number.
    const fs::path staging = versions / (".incoming-" + stamp);
    std::error_code ec;
    auto cleanup = [&] {
        std::error_code ignore;
        fs::remove_all(staging, ignore);
    };
    fs::create_directory(staging, ec);
    if (ec) throw UpdateError(core::refusal("UPDATE_CANNOT_BE_UNPACKED", {ec.message()}));
    try {
        int rc = platform::run_and_wait(
            {"tar", "-xzf", package.string(), "-C", staging.string(), "--no-same-owner", "--no-same-permissions"},
            std::chrono::minutes(5));
        if (rc != 0) throw UpdateError(core::refusal("UPDATE_PACKAGE_NOT_UNPACKED"));
        // Exactly the two executables, as plain files: nothing else is installed.
        std::size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(staging)) {
            ++count;
            auto name = entry.path().filename().string();
            // symlink_status looks at the entry itself, so a link to a regular file is refused
            // too. Folders fail the type test. This has to come before the permissions call, which
            // follows links.
            if (entry.symlink_status().type() != fs::file_type::regular || entry.path().parent_path() != staging ||
                (name != "talvenora" && name != "talvenora-window"))
                throw UpdateError(core::refusal("UPDATE_PACKAGE_HOLDS_OTHER"));
        }
        // Each name can occur only once in the staging folder, so a count of two means both
        // programs are there.
        if (count != 2) throw UpdateError(core::refusal("UPDATE_PACKAGE_LACKS_PROGRAMS"));
        for (const char* exe : {"talvenora", "talvenora-window"})
            fs::permissions(staging / exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
        const fs::path target = versions / version;
        // Installing over the running version would delete the folder the program runs from. When
        // the target does not exist yet, the call reports an error through ec and answers false,
        // and the install goes on.
        if (fs::equivalent(here, target, ec)) throw UpdateError(core::refusal("UPDATE_VERSION_IS_RUNNING"));
        // A folder left by an earlier install of this version has to go first, because a rename
        // onto a folder with content fails.
        fs::remove_all(target, ec);
        fs::rename(staging, target);
        // Switch the link by a rename, so "current" is never missing.
        const fs::path link_tmp = root / (".current-" + stamp);
        // The link's target is relative, "versions/1.4.0" for instance, so it still holds when the
        // whole root is moved.
        fs::create_directory_symlink(fs::path("versions") / version, link_tmp);
        fs::rename(link_tmp, root / "current", ec);
        // On failure the old link is still in place and the previous version stays current.
        // Staging has already been renamed, so the new version's folder remains and the next
        // install of it replaces it.
        if (ec) {
            fs::remove(link_tmp);
            throw UpdateError(core::refusal("UPDATE_NOT_MADE_CURRENT", {ec.message()}));
        }
    } catch (const UpdateError&) {
        cleanup();
        throw;
    } catch (const std::exception& e) {
        cleanup();
        throw UpdateError(core::refusal("UPDATE_NOT_INSTALLED", {e.what()}));
    }
    // The path runs through "current", so starting it runs whichever version the link then points
    // to.
    return root / "current" / "talvenora";
}

MinisignKey trusted_update_key() {
    std::string text = TALVENORA_UPDATE_PUBKEY;
    const char* env = std::getenv("TALVENORA_UPDATE_PUBKEY");
    if (env && *env) {
        // The environment may replace the built-in key only while the API address is a loopback
        // host, as in local testing; otherwise the variable is ignored.
        auto host = cloud::url_host(cloud::api_base_url());
        if (host && loopback_host(*host)) text = env;
    }
    // Without a key no package could be verified, so this refuses rather than going on unchecked.
    if (text.empty()) throw UpdateError(core::refusal("UPDATE_NO_KEY"));
    try {
        return parse_public_key(text);
    } catch (const SignatureRefused& e) {
        throw UpdateError(core::CommandError("UPDATE_KEY_REFUSED", e.what(), {e.what()}));
    }
}

// Hands out a copy made under the lock; empty until set_relaunch_executable has been called.
std::optional<fs::path> relaunch_executable() {
    std::lock_guard lock(relaunch_mutex());
    return relaunch_slot();
}

void set_relaunch_executable(const fs::path& exe) {
    std::lock_guard lock(relaunch_mutex());
    relaunch_slot() = exe;
}

}  // namespace talvenora::updater
