#include "db/db_key.hpp"

#include <mutex>

#include "core/refusals.hpp"
#include "platform/keyring.hpp"
#include "runtime/serialiser.hpp"

namespace talvenora::db {

namespace {

// Guards cache_slot(): the key read, created or recovered in this process.
// Held only to copy the key in or out.
std::mutex& cache_mutex() {
    static std::mutex m;
    return m;
}

std::optional<SecretBytes>& cache_slot() {
    static std::optional<SecretBytes> slot;
    return slot;
}

// One key decision at a time, from the credential-store read to the write of
// a new key: two openings at the same moment must not each create (and store)
// a key, and a new key is stored before anyone may encrypt with it.
runtime::Serialiser& key_setup() {
    static runtime::Serialiser s("the database key");
    return s;
}

std::optional<SecretBytes> read_cache() {
    std::lock_guard lock(cache_mutex());
    return cache_slot();
}

void fill_cache(const SecretBytes& key) {
    std::lock_guard lock(cache_mutex());
    cache_slot() = key;
}

}  // namespace

std::optional<SecretBytes> cached_db_key() {
    if (auto key = read_cache()) return key;
    // In a turn of the key setup, so that a key stored meanwhile (created or
    // recovered) is never replaced in the cache by an older read.
    auto turn = key_setup().enter();
    if (auto key = read_cache()) return key;
    try {
        SecretBytes key(platform::keyring_get_secret(kKeyringService, kDbKeyAccount));
        if (key.size() != 32) return std::nullopt;
        fill_cache(key);
        return key;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

SecretBytes get_or_create_db_key() {
    if (auto key = read_cache()) return std::move(*key);
    auto turn = key_setup().enter();
    // Another caller may have filled the cache while this one waited.
    if (auto key = read_cache()) return std::move(*key);
    try {
        SecretBytes key(platform::keyring_get_secret(kKeyringService, kDbKeyAccount));
        if (key.size() != 32) {
            throw DbError(core::refusal("DATABASE_KEY_CORRUPT_IN_KEYCHAIN", {std::to_string(key.size())}));
        }
        fill_cache(key);
        return key;
    } catch (const platform::KeyringError& e) {
        if (!e.not_found()) {
            throw DbError(core::refusal("DATABASE_KEY_KEYCHAIN_UNREADABLE", {e.what()}));
        }
    }
    SecretBytes fresh(core::random_bytes(32));
    try {
        platform::keyring_set_secret(kKeyringService, kDbKeyAccount, fresh.bytes());
    } catch (const std::exception& e) {
        throw DbError(core::refusal("FAILED_PERSIST_DATABASE_KEY", {e.what()}));
    }
    fill_cache(fresh);
    return fresh;
}

std::string get_or_create_db_key_pragma() {
    SecretBytes key = get_or_create_db_key();
    return "\"" + key_blob_literal(key) + "\"";
}

void store_recovered_db_key(const SecretBytes& key) {
    // A first opening that is creating a key at this moment must not store
    // its new key over the recovered one.
    auto turn = key_setup().enter();
    fill_cache(key);
    try {
        platform::keyring_set_secret(kKeyringService, kDbKeyAccount, key.bytes());
    } catch (const std::exception& e) {
        throw DbError(core::refusal("FAILED_PERSIST_RECOVERED_DATABASE_KEY", {e.what()}));
    }
}

ConnectOptions plain_connect_options(const std::string& url) {
    auto invalid = [&](const std::string& why) { return DbError("Invalid sqlite url '" + url + "': " + why); };
    std::string rest;
    if (url.rfind("sqlite://", 0) == 0) {
        rest = url.substr(9);
    } else if (url.rfind("sqlite:", 0) == 0) {
        rest = url.substr(7);
    } else {
        throw invalid("the URL does not start with \"sqlite:\"");
    }
    std::string query;
    // A '?' counts as the start of the query only before "mode=", so a file
    // name may itself hold a question mark.
    if (auto q = rest.rfind('?'); q != std::string::npos && rest.compare(q + 1, 5, "mode=") == 0) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (rest.empty()) throw invalid("the URL names no file");
    ConnectOptions o;
    o.path = rest;
    o.create = false;
    std::size_t pos = 0;
    while (pos < query.size()) {
        std::size_t amp = query.find('&', pos);
        std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        pos = amp == std::string::npos ? query.size() : amp + 1;
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string name = pair.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
        if (name != "mode") throw invalid("unknown query parameter `" + name + "`");
        if (value == "ro") {
            o.read_only = true;
        } else if (value == "rw") {
            o.create = false;
        } else if (value == "rwc") {
            o.create = true;
        } else {
            throw invalid("unknown value \"" + value + "\" for `mode`");
        }
    }
    return o;
}

ConnectOptions db_connect_options(const std::string& url) {
    ConnectOptions o = plain_connect_options(url);
    o.key = get_or_create_db_key();
    o.busy_timeout = std::chrono::milliseconds(5000);
    o.wal = true;
    return o;
}

std::string sqlite_file_uri(const std::filesystem::path& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string s = path.string();
    std::string out;
    out.reserve(s.size() + 8);
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch == '\\' ? '/' : ch);
        // Everything but unreserved characters, separators and the drive
        // colon is escaped, so '#', '?', '%' and the rest name themselves.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/' || c == ':') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return (out.rfind('/', 0) == 0 ? "file://" : "file:///") + out;
}

void remove_sqlite_sidecars(const std::filesystem::path& path) {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        std::error_code ec;
        std::filesystem::remove(path.string() + suffix, ec);
    }
}

namespace testing {
void forget_cached_db_key() {
    std::lock_guard lock(cache_mutex());
    cache_slot().reset();
}
}  // namespace testing

}  // namespace talvenora::db
