// The desktop credential store (Secret Service: GNOME Keyring, KWallet and
// others) through libsecret. Each (service, account) pair is one item of the
// default collection, found by its two attributes. The libraries are loaded
// when the store is first used (platform/desktop_bus_library.hpp).
#include <stdexcept>

#include "platform/desktop_bus_library.hpp"
#include "platform/keyring_backend.hpp"

namespace talvenora::platform {

namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";

const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.quill-fen.talvenora.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &s;
}

// The loaded libraries; a store whose libraries cannot be loaded cannot answer.
const DesktopBusLibrary& lib() {
    try {
        return desktop_bus_library();
    } catch (const std::runtime_error& e) {
        throw KeyringError(KeyringErrorKind::Backend, e.what());
    }
}

// Takes ownership of a GError and turns it into the Backend failure.
[[noreturn]] void throw_backend(GError* error) {
    std::string text = error && error->message ? error->message : "unknown Secret Service failure";
    if (error) lib().error_free(error);
    throw KeyringError(KeyringErrorKind::Backend, text);
}

// Whether any item, locked or not, carries the pair's attributes. A search
// that fails is a store that cannot answer.
bool entry_exists(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    GList* items = lib().password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &error, "service", service.c_str(),
                                              "account", account.c_str(), nullptr);
    if (error) {
        lib().list_free_full(items, lib().object_unref);
        throw_backend(error);
    }
    bool found = items != nullptr;
    lib().list_free_full(items, lib().object_unref);
    return found;
}

class SecretServiceKeyring final : public KeyringBackend {
public:
    std::string get(const std::string& service, const std::string& account) override {
        GError* error = nullptr;
        gchar* secret = lib().password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                   account.c_str(), nullptr);
        if (error) {
            if (secret) lib().password_free(secret);
            throw_backend(error);
        }
        // libsecret answers "no such item" with no value and no error, and so it
        // answers an item in a locked keyring that stayed locked (the unlock
        // prompt dismissed or impossible). Only a search that finds no item at
        // all means the entry is missing: a key that exists but cannot be read
        // must never look absent, or a new key would be made in its place.
        if (!secret) {
            if (entry_exists(service, account)) {
                throw KeyringError(KeyringErrorKind::Backend,
                                   "the keyring that holds this entry is locked; unlock it and start Talvenora again");
            }
            throw KeyringError(KeyringErrorKind::NotFound);
        }
        std::string out(secret);
        lib().password_free(secret);  // wipes the buffer
        return out;
    }

    void set(const std::string& service, const std::string& account, const std::string& value) override {
        GError* error = nullptr;
        std::string label = "Talvenora: " + service + " / " + account;
        gboolean ok =
            lib().password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                      &error, "service", service.c_str(), "account", account.c_str(), nullptr);
        if (error || !ok) throw_backend(error);
    }

    void remove(const std::string& service, const std::string& account) override {
        GError* error = nullptr;
        // FALSE without an error means there was nothing to delete: success.
        lib().password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                                  nullptr);
        if (error) throw_backend(error);
    }
};

// Whether the bus's own service answers `method` for the Secret Service's
// name with a yes; a failed call counts as a yes (the store is reachable and
// its own calls will report what is wrong).
bool bus_says_yes(const DesktopBusLibrary& g, GDBusConnection* bus, const char* method) {
    GError* error = nullptr;
    GVariant* reply = g.dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, g.variant_new("(s)", kSecretsName),
                                                  variant_type("(b)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) {
        if (error) g.error_free(error);
        return true;
    }
    gboolean yes = FALSE;
    g.variant_get(reply, "(b)", &yes);
    g.variant_unref(reply);
    return yes;
}

bool activatable(const DesktopBusLibrary& g, GDBusConnection* bus) {
    GError* error = nullptr;
    GVariant* reply = g.dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                  variant_type("(as)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) {
        if (error) g.error_free(error);
        return true;
    }
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    bool found = false;
    g.variant_get(reply, "(as)", &names);
    while (!found && g.variant_iter_loop(names, "&s", &name)) found = g.strcmp0(name, kSecretsName) == 0;
    g.variant_iter_free(names);
    g.variant_unref(reply);
    return found;
}

}  // namespace

std::optional<std::string> secret_service_unreachable() {
    const DesktopBusLibrary* loaded = nullptr;
    try {
        loaded = &desktop_bus_library();
    } catch (const std::runtime_error& e) {
        return std::string(e.what());
    }
    const DesktopBusLibrary& g = *loaded;
    GError* error = nullptr;
    GDBusConnection* bus = g.bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string why = error && error->message ? error->message : "no D-Bus session bus";
        if (error) g.error_free(error);
        return why;
    }
    bool there = bus_says_yes(g, bus, "NameHasOwner") || activatable(g, bus);
    g.object_unref(bus);
    if (there) return std::nullopt;
    return std::string("no Secret Service (such as GNOME Keyring or KWallet) on the D-Bus session bus");
}

std::unique_ptr<KeyringBackend> make_secret_service_keyring() {
    return std::make_unique<SecretServiceKeyring>();
}

}  // namespace talvenora::platform
