#include "app/key_store.hpp"

#include <cstring>
#include <fstream>
#include <system_error>

#include "db/db_key.hpp"
#include "platform/keyring.hpp"
#include "platform/paths.hpp"

namespace talvenora::app {

namespace fs = std::filesystem;

namespace {

// The first 16 bytes of every plain SQLite file; SQLCipher's files begin with random salt instead.
constexpr char kPlainHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

bool encrypted_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char head[sizeof kPlainHeader] = {};
    if (!in.read(head, sizeof head)) return true;  // unreadable, or too short to be plain SQLite
    return std::memcmp(head, kPlainHeader, sizeof head) != 0;
}

}  // namespace

bool folder_has_encrypted_database(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return ec != std::errc::no_such_file_or_directory;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return true;
        const fs::path& file = it->path();
        if (file.extension() != ".db") continue;
        std::error_code stat_ec;
        auto status = fs::status(file, stat_ec);  // a link counts as what it leads to
        if (stat_ec && stat_ec != std::errc::no_such_file_or_directory) return true;
        if (!fs::is_regular_file(status)) continue;
        auto size = fs::file_size(file, stat_ec);
        if (stat_ec || (size != 0 && encrypted_file(file))) return true;
    }
    return ec.operator bool();
}

std::string choose_key_store() {
    platform::KeyStoreSetup setup;
    setup.service = db::kKeyringService;
    setup.account = db::kDbKeyAccount;
    std::string no_state;
    try {
        setup.state_folder = platform::local_app_data_dir();
    } catch (const std::exception& e) {
        no_state = std::string(" (no file store: ") + e.what() + ")";  // the desktop store, unless one is named
    }
    setup.encrypted_database_exists = [] {
        try {
            return folder_has_encrypted_database(platform::app_data_dir());
        } catch (const std::exception&) {
            return true;
        }
    };
    return platform::keyring_select_store(setup) + no_state;
}

}  // namespace talvenora::app
