// Mode selection, the process-wide in-memory map and the public operations.
#include "platform/keyring.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/log.hpp"
#include "core/refusals.hpp"
#include "platform/file_util.hpp"
#include "platform/keyring_backend.hpp"
#include "runtime/serialiser.hpp"

namespace talvenora::platform {

namespace {

// The detail is used for Backend alone; the other two kinds have fixed texts.
std::string error_text(KeyringErrorKind kind, const std::string& detail) {
    switch (kind) {
        case KeyringErrorKind::NotFound:
            return "keyring entry not found";
        case KeyringErrorKind::InvalidFormat:
            return "invalid stored value format";
        case KeyringErrorKind::Backend:
            break;
    }
    return "keyring backend error: " + detail;
}

using EntryKey = std::pair<std::string, std::string>;

// Holds entries in a map under one lock, so calls from several threads take turns. The values live
// as long as this object and are not written anywhere.
class MemoryKeyring final : public KeyringBackend {
public:
    std::string get(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        auto it = entries_.find({service, account});
        if (it == entries_.end()) throw KeyringError(KeyringErrorKind::NotFound);
        return it->second;
    }
    void set(const std::string& service, const std::string& account, const std::string& value) override {
        std::lock_guard lock(mutex_);
        entries_[{service, account}] = value;
    }
    void remove(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        // Erasing an absent key does nothing, which gives keyring_delete its rule that a missing
        // entry is no error.
        entries_.erase({service, account});
    }

private:
    // Guards `entries_`.
    std::mutex mutex_;
    // The key is a pair, not a joined text, so ("a", "bc") and ("ab", "c") stay different entries.
    std::map<EntryKey, std::string> entries_;
};

// Compares the whole text without regard to case and without trimming: "TRUE" and "On" count, " 1"
// and "01" do not.
bool explicit_true(const std::string& v) {
    std::string lower(v);
    // tolower is undefined for negative values other than EOF, hence the unsigned char parameter
    // for bytes above 127.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

// One chosen store with its mode and its start-up line. It is filled in completely before
// selected_slot() publishes it, because readers then use it without a lock.
struct Selected {
    KeyringMode mode;
    std::unique_ptr<KeyringBackend> backend;
    std::string line;  // names the store, for standard error
};

// The store of this process: set once, by keyring_select_store() or by the
// first operation, and kept until the process ends, like the map it may hold.
std::atomic<Selected*>& selected_slot() {
    static std::atomic<Selected*> slot{nullptr};
    return slot;
}

// The store is chosen once, and choosing may ask the desktop's store whether
// it answers: choices run one at a time, so the process never holds two.
runtime::Serialiser& selecting_turns() {
    static runtime::Serialiser s("choosing the credential store");
    return s;
}

// The store an environment value names; none when neither names one.
Selected* from_environment() {
    KeyringChoice choice =
        choose_keyring(std::getenv("TALVENORA_KEYRING_MEMORY"), std::getenv("TALVENORA_KEYRING_DIR"));
    if (choice.warning) core::log_warn("{}", *choice.warning);
    switch (choice.mode) {
        case KeyringMode::Memory:
            return new Selected{KeyringMode::Memory, make_memory_keyring(),
                                "[keyring] keys are kept in memory for this process only (TALVENORA_KEYRING_MEMORY)"};
        case KeyringMode::File:
            return new Selected{
                KeyringMode::File, make_file_keyring(choice.folder),
                "[keyring] keys are kept in the file store in " + choice.folder.string() + " (TALVENORA_KEYRING_DIR)"};
        case KeyringMode::SecretService:
            break;
    }
    // Null tells the caller that the environment decided nothing and that it must choose by its
    // own rule.
    return nullptr;
}

Selected* desktop_selected() {
    return new Selected{KeyringMode::SecretService, make_secret_service_keyring(),
                        "[keyring] keys are kept in the desktop credential store (Secret Service)"};
}

// Gives the store to every public operation and chooses one on first use. This path looks at the
// environment and then takes the desktop store; it does not weigh the facts that
// keyring_select_store() gathers. An operation that runs before that function therefore fixes the
// choice for the process.
Selected& selected() {
    if (Selected* s = selected_slot().load(std::memory_order_acquire)) return *s;
    auto turn = selecting_turns().enter();
    // Looked at again inside the turn: another thread may have chosen a store while this one
    // waited.
    Selected* s = selected_slot().load(std::memory_order_acquire);
    if (!s) {
        s = from_environment();
        if (!s) s = desktop_selected();
        // The release pairs with the acquire loads, so a thread that sees the pointer also sees
        // the finished object behind it.
        selected_slot().store(s, std::memory_order_release);
    }
    return *s;
}

// Learns whether an entry exists by reading it, and wipes the value, since only the outcome
// matters. An error other than "not found" gives Unreadable, so a key that may exist is not taken
// for a missing one. Unreachable does not come from here; the desktop probe in
// keyring_select_store() reports it.
EntryPresence presence_in(KeyringBackend& store, const std::string& service, const std::string& account) {
    try {
        std::string value = store.get(service, account);
        OPENSSL_cleanse(value.data(), value.size());
        return EntryPresence::Present;
    } catch (const KeyringError& e) {
        return e.not_found() ? EntryPresence::Missing : EntryPresence::Unreadable;
    } catch (const std::exception&) {
        return EntryPresence::Unreadable;
    }
}

// These words are written to the record file and read back by read_kept(). Changing one makes
// existing records unreadable, which counts as no recorded choice.
constexpr const char* kKeptDesktop = "desktop";
constexpr const char* kKeptFile = "file";

// Reads the first word, so the line break after it does not matter. An absent file, an empty one
// or an unknown word all give no choice.
std::optional<KeyStore> read_kept(const std::filesystem::path& record) {
    std::ifstream in(record);
    std::string word;
    if (!(in >> word)) return std::nullopt;
    if (word == kKeptDesktop) return KeyStore::Desktop;
    if (word == kKeptFile) return KeyStore::File;
    return std::nullopt;
}

// Guards injected_set(), the entries a test made fail.
std::mutex& injected_mutex() {
    static std::mutex m;
    return m;
}
std::set<EntryKey>& injected_set() {
    static std::set<EntryKey> s;
    return s;
}
// Kept apart from injected_set() so that a test can make writes of an entry fail while its reads
// still work. injected_mutex() guards this set too.
std::set<EntryKey>& injected_write_set() {
    static std::set<EntryKey> s;
    return s;
}

}  // namespace

// The detail is dropped unless the kind is Backend, so detail() and what() agree on when there is
// one.
KeyringError::KeyringError(KeyringErrorKind kind, const std::string& detail)
    : std::runtime_error(error_text(kind, detail)),
      kind_(kind),
      detail_(kind == KeyringErrorKind::Backend ? detail : std::string()) {}

std::unique_ptr<KeyringBackend> make_memory_keyring() {
    return std::make_unique<MemoryKeyring>();
}

// Decides from the two texts alone and touches no store. Null means that a variable is not set. A
// true memory value returns at once, so a folder given as well is not looked at.
KeyringChoice choose_keyring(const char* memory_value, const char* dir_value) {
    KeyringChoice choice{KeyringMode::SecretService, {}, std::nullopt};
    // An empty value is refused aloud as well: it is set, so the person meant something by it.
    if (memory_value) {
        if (explicit_true(memory_value)) {
            choice.mode = KeyringMode::Memory;
            return choice;
        }
        choice.warning = std::string("[keyring] TALVENORA_KEYRING_MEMORY=\"") + memory_value +
                         "\" is not one of 1, true, yes, on; keys are kept in the normal credential store.";
    }
    // An empty folder value counts as not set, unlike an empty memory value, which draws the
    // warning above.
    if (dir_value && *dir_value) {
        choice.mode = KeyringMode::File;
        std::error_code ec;
        // Made absolute now, so a later change of the working directory does not move the store.
        // If that fails, the path is used as given.
        auto abs = std::filesystem::absolute(dir_value, ec);
        choice.folder = ec ? std::filesystem::path(dir_value) : abs;
    }
    return choice;
}

bool keyring_memory_mode() {
    // Asking for the mode can itself choose the store, as any other operation does.
    return selected().mode == KeyringMode::Memory;
}

// Picks a store from the recorded choice and from what each store says about the key. A record
// naming the desktop has the desktop asked first; otherwise the file store goes first, and a key
// found there settles the matter without contacting the desktop. The rule behind the branches is
// that a key which may exist somewhere must not lead to a new one elsewhere.
KeyStoreDecision decide_key_store(const KeyStoreFacts& facts) {
    // Answers are remembered, so each store is probed at most once. An empty value means that the
    // store was not asked, and it compares unequal to Present below.
    std::optional<EntryPresence> d, f;
    auto desktop = [&] {
        if (!d) d = facts.desktop();
        return *d;
    };
    auto file = [&] {
        if (!f) f = facts.file();
        return *f;
    };
    auto decided = [&](KeyStore store, KeyStoreReason reason) {
        // A choice is worth recording once its store was seen to hold the key and the record does
        // not already say so. On a first start with no key the file store may be chosen with keep
        // false; the next start finds the key there and sets keep.
        bool holds = store == KeyStore::Desktop ? d == EntryPresence::Present : f == EntryPresence::Present;
        return KeyStoreDecision{store, reason, holds && facts.kept != store};
    };
    if (facts.kept == KeyStore::Desktop) {
        if (desktop() == EntryPresence::Present) return decided(KeyStore::Desktop, KeyStoreReason::DesktopAnswers);
        // Unreadable counts here as well as Present: the file store has an entry, so its read
        // error should surface. In that case keep stays false, because the key was not seen.
        if (file() != EntryPresence::Missing) return decided(KeyStore::File, KeyStoreReason::FileHoldsKey);
        // This folder's key was in the desktop store: while that store cannot
        // be reached, no key is made anywhere else.
        return decided(KeyStore::Desktop, desktop() == EntryPresence::Unreachable ? KeyStoreReason::Refused
                                                                                  : KeyStoreReason::DesktopAnswers);
    }
    if (file() != EntryPresence::Missing) return decided(KeyStore::File, KeyStoreReason::FileHoldsKey);
    switch (desktop()) {
        case EntryPresence::Present:
        // An entry that cannot be read still exists. Staying with the desktop store lets its error
        // reach the caller.
        case EntryPresence::Unreadable:
            return decided(KeyStore::Desktop, KeyStoreReason::DesktopAnswers);
        // Neither store has the key. A record naming the file store is honoured even now; without
        // a record the reachable desktop store is preferred.
        case EntryPresence::Missing:
            return facts.kept == KeyStore::File ? decided(KeyStore::File, KeyStoreReason::FileKept)
                                                : decided(KeyStore::Desktop, KeyStoreReason::DesktopAnswers);
        case EntryPresence::Unreachable:
            break;
    }
    // Without a way to tell, a database is assumed to exist: refusing is safe, a new key may not be.
    if (!facts.encrypted_database_exists || facts.encrypted_database_exists())
        return decided(KeyStore::Desktop, KeyStoreReason::Refused);
    return decided(KeyStore::File, KeyStoreReason::NoDesktopNoDatabase);
}

// Holds the turn from start to end, so an operation on another thread that needs a store waits for
// this decision. The order is: a store already in use, the environment, then the facts of both
// stores. The probes run while the turn is held, so they must not call the public keyring
// operations, which would ask for a turn themselves.
std::string keyring_select_store(const KeyStoreSetup& setup) {
    auto turn = selecting_turns().enter();
    if (Selected* s = selected_slot().load(std::memory_order_acquire)) return s->line;
    if (Selected* s = from_environment()) {
        selected_slot().store(s, std::memory_order_release);
        return s->line;
    }
    // With no state folder there is neither a file store nor a record, so nothing is left to
    // weigh.
    if (setup.state_folder.empty()) {
        Selected* s = desktop_selected();
        selected_slot().store(s, std::memory_order_release);
        return s->line;
    }

    const std::filesystem::path folder = setup.state_folder / "keyring";
    const std::filesystem::path record = setup.state_folder / "key-store";
    auto file_store = make_file_keyring(folder);
    // Used for probing and dropped on return; desktop_selected() makes the instance that the
    // process keeps.
    auto desktop_store = make_secret_service_keyring();
    std::string unreachable;
    KeyStoreFacts facts;
    facts.kept = read_kept(record);
    facts.file = [&] { return presence_in(*file_store, setup.service, setup.account); };
    facts.desktop = [&] {
        // Asked before the entry is read, to tell a store that does not answer from one that
        // answers with an error. The reason is kept for the start-up line.
        if (auto why = secret_service_unreachable()) {
            unreachable = *why;
            return EntryPresence::Unreachable;
        }
        return presence_in(*desktop_store, setup.service, setup.account);
    };
    facts.encrypted_database_exists = setup.encrypted_database_exists;
    KeyStoreDecision decision = decide_key_store(facts);

    Selected* s = nullptr;
    const std::string in_folder = "the file store in " + folder.string();
    switch (decision.reason) {
        case KeyStoreReason::DesktopAnswers:
            s = desktop_selected();
            break;
        case KeyStoreReason::FileHoldsKey:
        case KeyStoreReason::FileKept:
            // The probe's own store object becomes the chosen one. The facts refer to file_store
            // by reference, so they must not be asked after this move.
            s = new Selected{KeyringMode::File, std::move(file_store), "[keyring] keys are kept in " + in_folder};
            break;
        case KeyStoreReason::NoDesktopNoDatabase:
            s = new Selected{KeyringMode::File, std::move(file_store),
                             "[keyring] no desktop credential store can be reached (" + unreachable +
                                 "); keys are kept in " + in_folder + ", readable by this user only"};
            break;
        case KeyStoreReason::Refused:
            s = desktop_selected();
            // Mode and backend remain those of the desktop store; only the line differs, so that
            // the person learns why reads will fail.
            s->line = "[keyring] keys are looked for in the desktop credential store, which cannot be reached (" +
                      unreachable + "); " + in_folder + " does not hold the database key, so no key is created";
            break;
    }
    if (decision.keep) {
        try {
            // Written by replacement, so a crash does not leave half a word in the record, and
            // with mode 0600.
            write_file_replace(
                record, std::string(decision.store == KeyStore::Desktop ? kKeptDesktop : kKeptFile) + "\n", 0600);
        } catch (const std::exception& e) {
            // A record that cannot be written does not undo the choice. The next start weighs the
            // facts again, and the person is told so.
            s->line += " (the choice is not recorded for the next start: " + std::string(e.what()) + ")";
        }
    }
    // Published last: the line may still be extended above, and other threads may read the object
    // from here on.
    selected_slot().store(s, std::memory_order_release);
    return s->line;
}

std::string keyring_get(const std::string& service, const std::string& account) {
    return selected().backend->get(service, account);
}

void keyring_set(const std::string& service, const std::string& account, const std::string& value) {
    selected().backend->set(service, account, value);
}

void keyring_delete(const std::string& service, const std::string& account) {
    selected().backend->remove(service, account);
}

core::Bytes keyring_get_secret(const std::string& service, const std::string& account) {
    // Checked before the store is touched, so an injected failure neither reads an entry nor
    // causes a store to be chosen.
    if (keyring_injected_failure(service, account))
        throw KeyringError(KeyringErrorKind::Backend, "injected transient failure");
    std::string text = keyring_get(service, account);
    auto bytes = core::base64_decode(text);
    std::fill(text.begin(), text.end(), '\0');
    // Text that is not base64 is reported as InvalidFormat and not as NotFound, so a caller can
    // tell a damaged key from an absent one. The length is left to the caller, as
    // load_device_secret() shows.
    if (!bytes) throw KeyringError(KeyringErrorKind::InvalidFormat);
    return std::move(*bytes);
}

// Stores the bytes as base64 because the backends take text; keyring_get_secret() reverses it.
void keyring_set_secret(const std::string& service, const std::string& account, const core::Bytes& value) {
    if (keyring_injected_write_failure(service, account))
        throw KeyringError(KeyringErrorKind::Backend, "injected transient failure");
    std::string text = core::base64_encode(value);
    try {
        keyring_set(service, account, text);
    } catch (...) {
        std::fill(text.begin(), text.end(), '\0');
        throw;
    }
    std::fill(text.begin(), text.end(), '\0');
}

bool keyring_injected_failure(const std::string& service, const std::string& account) {
    std::lock_guard lock(injected_mutex());
    return injected_set().count({service, account}) != 0;
}

// Adding a pair twice or removing an absent one changes nothing, since the pairs form a set.
void keyring_inject_failure(const std::string& service, const std::string& account, bool fail) {
    std::lock_guard lock(injected_mutex());
    if (fail)
        injected_set().insert({service, account});
    else
        injected_set().erase({service, account});
}

bool keyring_injected_write_failure(const std::string& service, const std::string& account) {
    std::lock_guard lock(injected_mutex());
    return injected_write_set().count({service, account}) != 0;
}

void keyring_inject_write_failure(const std::string& service, const std::string& account, bool fail) {
    std::lock_guard lock(injected_mutex());
    if (fail)
        injected_write_set().insert({service, account});
    else
        injected_write_set().erase({service, account});
}

// The key is copied because keyring_set_secret() takes core::Bytes. That copy is wiped on success
// and on failure; the caller's array is left as it is.
void store_master_key(const std::string& service, const std::array<std::uint8_t, 32>& key) {
    core::Bytes bytes(key.begin(), key.end());
    try {
        keyring_set_secret(service, kMasterKeyAccount, bytes);
    } catch (...) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        throw;
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

namespace {

// What follows the code in keyring_persist_error.
std::string keyring_persist_detail(const std::string& account, const KeyringError& error) {
    std::string detail;
    switch (error.kind()) {
        case KeyringErrorKind::NotFound:
            // This text fits a caller that writes a key and reads it back: there, NotFound means
            // that the write did not last.
            detail = "entry missing immediately after write";
            break;
        case KeyringErrorKind::InvalidFormat:
            detail = "stored value had unexpected format";
            break;
        case KeyringErrorKind::Backend:
            detail = error.detail();
            break;
    }
    return "Failed to persist '" + account + "' to the OS keyring (" + detail +
           ").\n"
           "\n"
           "Talvenora stores its encryption keys in the OS keyring so they are protected by your user account.\n"
           "- Windows: Credential Manager should be running. Reopen Services.msc and start \"Credential Manager\" "
           "if it is stopped.\n"
           "- macOS: Open Keychain Access and verify the login keychain is unlocked.\n"
           "- Linux: install gnome-keyring (or kwallet) and ensure the daemon is running before relaunching "
           "Talvenora.\n"
           "\n"
           "After the keyring is available, retry the bootstrap.";
}

}  // namespace

// Takes its text from the refusal, so the plain string and the coded error cannot drift apart.
std::string keyring_persist_error(const std::string& account, const KeyringError& error) {
    return keyring_persist_refusal(account, error).what();
}

core::CommandError keyring_persist_refusal(const std::string& account, const KeyringError& error) {
    return core::coded_refusal("CRYPTO_KEYRING_UNAVAILABLE", keyring_persist_detail(account, error));
}

SecretKey32::~SecretKey32() {
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Catches every standard exception, so a failing store looks to the caller like a device without a
// secret. An empty result is therefore no proof that the entry is absent, and must not be a reason
// to create a new secret.
std::optional<SecretKey32> load_device_secret() {
    core::Bytes bytes;
    try {
        bytes = keyring_get_secret(kKeyService, kDeviceSecretAccount);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::optional<SecretKey32> out;
    // Any other length gives no secret: 31 or 33 bytes are neither padded nor cut.
    if (bytes.size() == 32) {
        out.emplace();
        std::copy(bytes.begin(), bytes.end(), out->bytes.begin());
    }
    // Runs for a wrong length too, so rejected bytes are wiped as well.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return out;
}

std::optional<DeviceAuthoritySigner> device_authority_signer(const std::string& device_id,
                                                             const std::string& org_hash) {
    auto secret = load_device_secret();
    if (!secret) return std::nullopt;
    // The signer receives a copy of the secret. The local one is wiped when this function returns,
    // the copy when the signer goes away.
    return DeviceAuthoritySigner{device_id, org_hash, *secret};
}

}  // namespace talvenora::platform
