/*
 * Reads, takes over and saves the single branding row, and decides which acquisition folder this
 * computer accepts. Reads go through a kept pool that holds one connection, so a function here
 * lets go of its connection before calling another that acquires one. A read that finds no live
 * row falls back to a JSON file, parses it, writes it as the row and moves the file aside. A save
 * overlays the given fields on the stored record as JSON, decodes the result again to check it,
 * and writes row and sync record in one transaction. The acquisition folder lives both in the row
 * and in a local file, and counts only when the two agree.
 */
#include "branding/branding_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "db/db_key.hpp"
#include "db/encryption.hpp"
#include "db/write_path.hpp"
#include "platform/file_calls.hpp"
#include "platform/file_grants.hpp"
#include "platform/file_util.hpp"
#include "platform/paths.hpp"
#include "runtime/serialiser.hpp"

namespace talvenora::branding {

namespace fs = std::filesystem;
using core::CommandError;
using core::Json;

namespace {

// Joins the field names with ", " in the order of kBrandingFields. The SELECT in load_branding and
// the INSERT in upsert both use it, so read_row's indices and upsert's binds must follow that same
// order.
std::string column_list() {
    std::string out;
    for (const char* f : kBrandingFields) {
        if (!out.empty()) out += ", ";
        out += f;
    }
    return out;
}

// The caller passes the code, so the same lookup failure is told differently when opening the
// database and when looking for the legacy file.
fs::path app_data_folder(core::RefusalCodeName failure) {
    try {
        return platform::app_data_dir();
    } catch (const std::exception& e) {
        throw db::refusal_behind_code(failure, e);
    }
}

// Indices are positions in column_list(), counted from 0. A field added or moved in
// kBrandingFields shifts those after it, so this function and the binds in upsert have to change
// together with it.
Branding read_row(const db::Statement& st) {
    Branding b;
    auto text = [&](int i) { return st.optional_text(i); };
    b.practice_name = st.text(0);
    b.tagline = text(1);
    b.logo_path = text(2);
    b.primary_color = st.text(3);
    b.secondary_color = text(4);
    b.accent_color = text(5);
    b.contact_email = text(6);
    b.contact_phone = text(7);
    b.address = text(8);
    b.city = text(9);
    b.state = text(10);
    b.postal_code = text(11);
    b.country = text(12);
    b.phone = text(13);
    b.email = text(14);
    b.website = text(15);
    b.tax_id = text(16);
    b.invoice_footer = text(17);
    b.default_tax_rate = st.optional_real(18);
    b.default_tax_name = text(19);
    b.default_patient_id_type = text(20);
    b.default_currency = text(21);
    // The colours are one column of JSON text; an unreadable value yields the default colours here
    // instead of failing the whole read.
    b.card_colors = card_colors_from_stored_text(text(22));
    b.text_color_mode = text(23);
    b.text_color = text(24);
    b.tax_base = text(25);
    b.tax_rounding = text(26);
    b.regimen_fiscal = text(27);
    b.fiscal_name = text(28);
    b.acquisition_folder = text(29);
    b.invoice_thank_you = text(30);
    return b;
}

// INSERT ... ON CONFLICT(id) DO UPDATE of the whole record; a new row gets
// both times, an existing one keeps created_at, a deleted one comes back.
void upsert(db::Connection& conn, const Branding& b, const std::string& now) {
    std::string cols = column_list();
    std::string placeholders = "?";
    // One placeholder plus 33 makes 34: the id, the 31 fields, created_at and updated_at.
    for (int i = 0; i < 33; ++i) placeholders += ", ?";
    std::string assignments;
    // Each field becomes "x = excluded.x, ", where excluded is the row the INSERT tried to add.
    // The trailing comma is wanted, because updated_at follows directly in the statement.
    // created_at is left out of the assignments, which is why an existing row keeps its own.
    for (const char* f : kBrandingFields) assignments += fmt::format("{0} = excluded.{0}, ", f);
    auto st = conn.prepare(
        fmt::format("INSERT INTO branding (id, {}, created_at, updated_at) VALUES ({}) ON CONFLICT(id) DO UPDATE SET {}"
                    "updated_at = excluded.updated_at, is_deleted = 0",
                    cols, placeholders, assignments));
    // Binding runs by position from 1: the id is 1, practice_name 2, the first loop fills 6 to 19,
    // the tax rate is 20, the colours 24, the second loop fills 25 to 32, and the two times are 33
    // and 34. Reordering a list here would put values in the wrong columns without any SQL error.
    int i = 1;
    st.bind(i++, "singleton");
    st.bind(i++, b.practice_name);
    st.bind(i++, b.tagline);
    st.bind(i++, b.logo_path);
    st.bind(i++, b.primary_color);
    for (const auto* v :
         {&b.secondary_color, &b.accent_color, &b.contact_email, &b.contact_phone, &b.address, &b.city, &b.state,
          &b.postal_code, &b.country, &b.phone, &b.email, &b.website, &b.tax_id, &b.invoice_footer}) {
        st.bind(i++, *v);
    }
    st.bind(i++, b.default_tax_rate);
    st.bind(i++, b.default_tax_name);
    st.bind(i++, b.default_patient_id_type);
    st.bind(i++, b.default_currency);
    st.bind(i++, card_colors_to_json_text(b.card_colors));
    for (const auto* v : {&b.text_color_mode, &b.text_color, &b.tax_base, &b.tax_rounding, &b.regimen_fiscal,
                          &b.fiscal_name, &b.acquisition_folder, &b.invoice_thank_you}) {
        st.bind(i++, *v);
    }
    st.bind(i++, now);
    st.bind(i++, now);
    st.run();
}

// Walks the text one code point at a time. The lead byte gives the number n of continuation bytes,
// and each of those adds six bits to cp. For example C3 A9 has n = 1 and starts with cp = 3, then
// (3 << 6) | 0x29 gives 0xE9, which is accepted. Empty text is valid.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else
            return false;
        // The last continuation byte sits at i + n, so that index must lie inside the text; a
        // sequence cut off at the end is refused before it is read.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Refuses code points written in more bytes than they need (C0 80 would decode to 0),
        // values above 0x10FFFF, and the surrogate range D800 to DFFF.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n + 1;
    }
    return true;
}

// Reads the whole file; a failing read (a folder in the file's place, an I/O
// error) is a read failure, never an empty text.
std::string read_legacy_file(const fs::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw std::runtime_error(fmt::format("could not open {}: {}", path.string(), std::strerror(errno)));
    std::string text;
    char chunk[8192];
    for (;;) {
        std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
        text.append(chunk, n);
        // A short count means either the end of the file or an error, so ferror has to be asked
        // after the loop to tell them apart.
        if (n < sizeof chunk) break;
    }
    if (std::ferror(file.get())) {
        throw std::runtime_error(fmt::format("could not read {}: {}", path.string(), std::strerror(errno)));
    }
    if (!valid_utf8(text)) throw std::runtime_error("stream did not contain valid UTF-8");
    return text;
}

// Moves the legacy file aside. `report` says whether a failure is written
// to standard error.
void move_legacy_file(const fs::path& from, const fs::path& to, bool report) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec && report) {
        core::log_error("branding: legacy JSON imported to SQL but rename to '{}' failed: {}", to.string(),
                        ec.message());
    }
}

}  // namespace

namespace {

// The file a pool was opened on: its path and which file that path named
// then. A file put in its place (a restore, a new folder) is another file.
struct FileIdentity {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// None when the path has no status to give, for example before the database file exists; the
// caller then neither looks up nor keeps a pool under it.
std::optional<FileIdentity> identity_of(const fs::path& path) {
    const auto status = platform::entry_status(path);
    if (!status) return std::nullopt;
    return FileIdentity{path.string(), status->device, status->inode};
}

// The pool of the last open, kept while its path still names the same file.
// Opening personal.db (the encryption check and a keyed connection) costs
// far more than the one-row reads of the branding, and the window asks for
// the branding on every page.
struct KeptPool {
    // Guards both file and pool, which must change together: a pool paired with another file's
    // identity would be handed out for the wrong database.
    std::mutex lock;
    std::optional<FileIdentity> file;
    std::shared_ptr<db::Pool> pool;
};

KeptPool& kept_pool() {
    static auto* kept = new KeptPool;  // never destroyed: used until the program's very end
    return *kept;
}

std::shared_ptr<db::Pool> open_new_personal_db_pool(const fs::path& path) {
    db::ConnectOptions options;
    try {
        // The encryption check comes before the connection options are built and the file is
        // opened. The mode "rwc" in the URL lets SQLite create a missing file.
        db::ensure_database_encrypted(path);
        options = db::db_connect_options("sqlite:" + path.string() + "?mode=rwc");
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_OPEN_PERSONAL_DB_FOR_BRANDING", e);
    }
    db::PoolOptions pool_options;
    // With a single connection, code that still holds it and acquires again from this pool would
    // be waiting for itself.
    pool_options.max_connections = 1;
    pool_options.acquire_timeout = std::chrono::seconds(5);
    pool_options.max_lifetime = std::chrono::minutes(30);
    pool_options.idle_timeout = std::chrono::minutes(10);
    try {
        return db::Pool::open(std::move(options), pool_options);
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_OPEN_PERSONAL_DB_FOR_BRANDING", e);
    }
}

}  // namespace

// Compares the file's present identity with the kept one on each call, so a replaced file leads to
// a new open. Callers that overlap may each open a pool; the last one stored is kept, and the
// shared pointer keeps the others alive for whoever holds them.
std::shared_ptr<db::Pool> open_personal_db_pool() {
    fs::path dir = app_data_folder("FAILED_RESOLVE_APP_DATA_FOLDER");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw core::refusal("BRANDING_APP_DATA_DIR_NOT_CREATED", {ec.message()});
    fs::path path = dir / "personal.db";
    KeptPool& kept = kept_pool();
    const auto before = identity_of(path);
    if (before) {
        std::lock_guard guard(kept.lock);
        if (kept.pool && kept.file == before) return kept.pool;
    }
    // Opened outside the lock: a slow open never holds up a caller whose
    // file is already open.
    auto pool = open_new_personal_db_pool(path);
    // The identity is taken again because the open may just have created the file, which had none
    // before. Without an identity the pool is still returned, just not kept.
    if (const auto after = identity_of(path)) {
        std::lock_guard guard(kept.lock);
        kept.file = after;
        kept.pool = pool;
    }
    return pool;
}

// A null is_deleted counts as live. A row marked deleted gives none, the same as a missing row.
std::optional<Branding> load_branding(db::Connection& conn) {
    auto st =
        conn.prepare("SELECT " + column_list() + " FROM branding WHERE id = ? AND COALESCE(is_deleted, 0) = 0 LIMIT 1");
    st.bind(1, "singleton");
    if (!st.step()) return std::nullopt;
    return read_row(st);
}

std::optional<Branding> load_or_import_branding() {
    std::shared_ptr<db::Pool> pool = open_personal_db_pool();
    // The connection goes back to the pool when this lambda returns, which lets the later loads
    // and the upsert below acquire the only one there is.
    auto load = [&](core::RefusalCodeName failure) {
        try {
            auto conn = pool->acquire();
            return load_branding(*conn);
        } catch (const std::exception& e) {
            throw db::refusal_behind_code(failure, e);
        }
    };
    // The usual case ends here, without waiting for a turn.
    if (auto stored = load("FAILED_FETCH_BRANDING")) return stored;
    // One take-over at a time: a call that waited here finds the row the
    // previous one stored, never a legacy file moved between its check and
    // its read.
    static runtime::Serialiser takeovers("the branding take-over");
    // The turn is held until the function returns, so reading the file, writing the row and
    // renaming the file all happen within it.
    auto turn = takeovers.enter();
    if (auto stored = load("FAILED_FETCH_BRANDING")) return stored;

    fs::path dir = app_data_folder("FAILED_GET_APP_DATA_FOLDER");
    fs::path legacy = dir / "branding.json";
    fs::path migrated = dir / "branding.json.migrated";
    std::error_code ec;
    // A check that fails counts as no legacy file, so the answer is none rather than an error.
    if (!fs::exists(legacy, ec) || ec) return std::nullopt;

    std::string text;
    {
        try {
            text = read_legacy_file(legacy);
        } catch (const std::exception& e) {
            throw db::refusal_behind_code("FAILED_READ_LEGACY_BRANDING_FILE", e);
        }
    }
    Branding record;
    try {
        record = branding_from_json_text(text);
    } catch (const BrandingError& e) {
        // A record that does not decode is told behind this step's words.
        throw db::refusal_behind_code("FAILED_PARSE_LEGACY_BRANDING", e);
    }

    // save_branding_record does not take a turn, so a row may have been stored while the file was
    // being read. That row wins over the file, which is moved aside without a report since nothing
    // was imported from it.
    if (auto stored = load("FAILED_RECHECK_BRANDING_ROW")) {
        move_legacy_file(legacy, migrated, false);
        return stored;
    }
    try {
        auto conn = pool->acquire();
        upsert(*conn, record, core::rfc3339_now());
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_PERSIST_LEGACY_BRANDING", e);
    }
    // Comes after the row is written, so a failed write leaves the file in place for the next
    // call. If the rename fails, the record is still returned, and later calls find the row first.
    move_legacy_file(legacy, migrated, true);
    return record;
}

void save_branding_record(db::Pool& pool, const std::string& device_id, const Json& changes) {
    if (!changes.is_object()) throw core::refusal("BRANDING_MUST_SENT_OBJECT_FIELDS");
    std::vector<std::string> keys;
    for (auto it = changes.begin(); it != changes.end(); ++it) keys.push_back(it.key());
    // Sorted so that the refusal names the same key whatever order the object holds: with "zeta"
    // and "alpha" both unknown, it names "alpha".
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
        // The record reader skips unknown keys, so without this check a misspelt field would be
        // dropped and the save would still succeed.
        if (std::find(std::begin(kBrandingFields), std::end(kBrandingFields), key) == std::end(kBrandingFields)) {
            throw core::refusal("UNKNOWN_BRANDING_FIELD", {key});
        }
    }
    if (changes.empty()) return;

    auto conn = pool.acquire();
    // Declared after conn and therefore destroyed before it, so on a throw the transaction ends
    // while its connection is still held. Being optional lets it be constructed inside the try and
    // live beyond it.
    std::optional<db::Transaction> tx;
    try {
        tx.emplace(*conn);
    } catch (const std::exception& e) {
        db::throw_refusal_or_fault(e);
    }
    std::optional<Branding> stored;
    try {
        // Reads through the connection already held; load_or_import_branding would acquire another
        // one. A deleted row counts as none, so the changes go over the defaults and the upsert
        // brings the row back.
        stored = load_branding(*conn);
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_FETCH_BRANDING", e);
    }
    Json merged = branding_to_json_value(stored ? *stored : default_branding());
    // Each given value replaces the stored one whole. A card_colors object, for instance, is not
    // merged colour by colour with the stored colours.
    for (auto it = changes.begin(); it != changes.end(); ++it) merged[it.key()] = it.value();

    Branding next;
    try {
        next = branding_from_json_value(merged);
    } catch (const BrandingError& e) {
        throw core::refusal("INVALID_BRANDING", {e.what()});
    }
    // Both ends are allowed: 0 and 100 pass, 100.5 is refused. The condition is written as a
    // negated range so that a NaN, for which each comparison is false, is refused too.
    if (next.default_tax_rate && !(*next.default_tax_rate >= 0.0 && *next.default_tax_rate <= 100.0)) {
        throw core::refusal("DEFAULT_TAX_RATE_MUST_BETWEEN", {core::shortest_decimal(*next.default_tax_rate)});
    }
    // The comparison is exact, so "Up" is refused; an unset value passes.
    if (next.tax_rounding && *next.tax_rounding != "nearest" && *next.tax_rounding != "up" &&
        *next.tax_rounding != "down") {
        throw core::refusal("TAX_ROUNDING_MUST_NEAREST_UP", {*next.tax_rounding});
    }
    try {
        upsert(*conn, next, core::rfc3339_now());
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_SAVE_BRANDING", e);
    }
    try {
        // Receives the fields the caller gave, not the merged record, and runs before the commit
        // so that the row and its sync record are stored together or not at all.
        db::record_row_update(*conn, "branding", "singleton", device_id, changes);
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_APPLY_SYNC_METADATA", e);
    }
    try {
        tx->commit();
    } catch (const std::exception& e) {
        throw db::refusal_behind_code("FAILED_SAVE_BRANDING", e);
    }
}

namespace {

// The acquisition folder the person chose in a folder dialog on this
// computer, kept beside this computer's other local state and never synced:
// a branding value that arrived from elsewhere is not in it.
fs::path chosen_acquisition_folder_file() {
    return platform::local_app_data_dir() / "acquisition-folder";
}

std::optional<std::string> chosen_acquisition_folder() {
    std::ifstream in(chosen_acquisition_folder_file(), std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Trimming takes off the newline that remember_chosen_acquisition_folder writes after the
    // path.
    text = core::trim(text);
    if (text.empty()) return std::nullopt;
    return text;
}

// Gives "" for no record, an unset folder and a blank one alike. It goes through
// load_or_import_branding, so it can trigger the legacy take-over, and it throws when the record
// can't be read.
std::string stored_acquisition_folder() {
    auto b = load_or_import_branding();
    return b && b->acquisition_folder ? core::trim(*b->acquisition_folder) : std::string();
}

}  // namespace

// Passes silently over what needs no choice: a blank text clears the folder, and a change without
// the field leaves it alone. Both sides are compared trimmed, so with "/data/scans" stored,
// "/data/scans " passes, while "/data/other" needs a dialog choice.
void check_acquisition_folder_change(const core::Json& changes) {
    if (!changes.is_object()) return;
    auto it = changes.find("acquisition_folder");
    if (it == changes.end() || !it->is_string()) return;  // null clears; other kinds the record refuses
    const std::string wanted = core::trim(it->get<std::string>());
    if (wanted.empty() || platform::path_chosen_in_dialog(wanted)) return;
    // Stays empty when the read fails. The wanted folder is not empty at this point, so the
    // comparison below can't match by accident.
    std::string stored;
    try {
        stored = stored_acquisition_folder();
    } catch (const std::exception&) {
        // Unreadable: only a folder chosen now may be set.
    }
    if (wanted == stored) return;
    throw core::refusal("CHOOSE_ACQUISITION_FOLDER_FOLDER_PICKER");
}

void remember_chosen_acquisition_folder(const core::Json& changes) {
    if (!changes.is_object()) return;
    auto it = changes.find("acquisition_folder");
    if (it == changes.end() || !it->is_string()) return;
    const std::string folder = core::trim(it->get<std::string>());
    // A blank folder, or one merely kept as stored, leaves the remembered choice as it was. An old
    // choice does no harm, because acquisition_folder_of_this_computer also requires the record to
    // name it.
    if (folder.empty() || !platform::path_chosen_in_dialog(folder)) return;
    try {
        // Mode 0600 lets only the file's owner read and write it. By now the branding itself is
        // saved, so a failure here is told as its own refusal and undoes nothing.
        platform::write_file_replace(chosen_acquisition_folder_file(), folder + "\n", 0600);
    } catch (const std::exception& e) {
        throw core::refusal("BRANDING_SAVED_BUT_COMPUTER_COULD", {e.what()});
    }
}

std::optional<std::string> acquisition_folder_of_this_computer() {
    std::string stored;
    try {
        stored = stored_acquisition_folder();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (stored.empty()) return std::nullopt;
    auto chosen = chosen_acquisition_folder();
    // Both texts are trimmed and must match exactly. If the record says "/scans/a" and this
    // computer remembers "/scans/b", the answer is none until the person here picks "/scans/a" and
    // it is saved.
    if (!chosen || *chosen != stored) return std::nullopt;
    return stored;
}

}  // namespace talvenora::branding
