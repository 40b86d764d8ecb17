/*
 * Records which columns of a synced row a write really changed, and turns that into per-field
 * stamps of time, device and value hash. Triggers generated from the current columns of the synced
 * tables merge their findings into one sync_field_capture row per entity. stamp_field_changes then
 * takes that row out and writes field_timestamps, so it has to run after the write it describes
 * and on a connection that sees it. refresh_capture_triggers keeps the triggers in step with the
 * schema, and the mark functions drop captures that are not to be stamped.
 */
#include "db/field_capture.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/text.hpp"
#include "db/hlc.hpp"
#include "db/hooks.hpp"
#include "db/sync_registry.hpp"

namespace talvenora::db {

namespace {

// The UNIQUE pair is what the triggers' ON CONFLICT clauses rely on. AUTOINCREMENT keeps a seq
// from being handed out twice: if the mark is 7 and row 7 is then consumed, the next capture gets
// 8, not 7, so it still counts as later than the mark.
constexpr const char* kCreateCaptureTable =
    "CREATE TABLE IF NOT EXISTS sync_field_capture (\n"
    "    seq INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    entity_type TEXT NOT NULL,\n"
    "    entity_id TEXT NOT NULL,\n"
    "    tracked TEXT NOT NULL,\n"
    "    changed TEXT NOT NULL,\n"
    "    UNIQUE (entity_type, entity_id)\n"
    ")";

bool capture_table_exists(Connection& conn) {
    return conn.has_table("sync_field_capture");
}

// Columns in table order, which keeps the generated trigger text stable from run to run. A table
// that does not exist gives an empty list rather than an error.
std::vector<std::string> table_columns(Connection& conn, const char* table) {
    std::vector<std::string> cols;
    Statement st = conn.prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid");
    st.bind(1, table);
    while (st.step()) cols.push_back(st.text(0));
    return cols;
}

std::string trim_ws(const std::string& s) {
    return core::trim(s);
}

// Changes only A to Z; bytes of multi-byte characters pass through untouched.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// Fingerprints of the texts that count as the same value as `v` for the
// stored-fingerprint comparison (1 and true, 5 and 5.0, ...).
std::vector<std::string> equivalent_hashes(const core::Json& v) {
    // Stays empty for strings, null, arrays, objects, and numbers that are fractional or too
    // large; these match by their own hash alone.
    std::vector<std::string> out;
    if (v.is_boolean()) {
        out.push_back(core::sha256_hex(v.get<bool>() ? "1" : "0"));
    } else if (v.is_number()) {
        double d = v.get<double>();
        bool integral;
        std::string digits;
        // The JSON library reports unsigned numbers as integers too, so they are kept out here and
        // read as uint64 below, where large values do not turn negative.
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            std::int64_t i = v.get<std::int64_t>();
            // From 2^53 on, a double can no longer tell neighbouring integers apart, so such
            // numbers get no equivalent texts.
            integral = (i < (std::int64_t{1} << 53)) && (i > -(std::int64_t{1} << 53));
            digits = std::to_string(i);
        } else if (v.is_number_unsigned()) {
            std::uint64_t u = v.get<std::uint64_t>();
            integral = u < (std::uint64_t{1} << 53);
            digits = std::to_string(u);
        } else {
            // The finite and range checks come before the cast to int64, which is undefined for
            // values that do not fit.
            integral = std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9007199254740992.0;
            if (integral) digits = std::to_string(static_cast<std::int64_t>(d));
        }
        // 5 and 5.0 both give the hashes of "5" and "5.0"; 1 gives "1", "1.0" and "true".
        if (integral) {
            out.push_back(core::sha256_hex(digits));
            out.push_back(core::sha256_hex(digits + ".0"));
            if (d == 0) out.push_back(core::sha256_hex("false"));
            if (d == 1) out.push_back(core::sha256_hex("true"));
        }
    }
    return out;
}

// A field stamp is written in place when the field already has one: the row
// keeps its place, so of the table's indexes only the one on device_id is
// rewritten, and not even that one when this computer wrote the field last
// (a delete and re-insert would rewrite every index). Each index rewritten
// is one more encrypted page at commit.
constexpr const char* kStampUpsert =
    "INSERT INTO field_timestamps (entity_type, entity_id, field_name, updated_at, device_id, value_hash) "
    "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (entity_type, entity_id, field_name) DO UPDATE SET "
    "updated_at = excluded.updated_at, device_id = excluded.device_id, value_hash = excluded.value_hash";
// The device is a condition here and is not written. The statement changes nothing when the stamp
// is missing or belongs to another device, so it is used only after a read has shown that the
// device matches.
constexpr const char* kRestampSameDevice =
    "UPDATE field_timestamps SET updated_at = ?, value_hash = ? "
    "WHERE entity_type = ? AND entity_id = ? AND field_name = ? AND device_id = ?";

// A capture row copied out of the database. Both lists have a comma at each end, such as
// ",name,phone,", so a name can be searched for as ",name,". changed is "*" for a row inserted
// since the last stamping, and "," when an update left the tracked values equal.
struct Capture {
    std::string tracked;
    std::string changed;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> desired_capture_triggers(Connection& conn) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const SyncTable& t : sync_tables()) {
        std::vector<std::string> cols = table_columns(conn, t.table);
        if (cols.empty()) continue;
        // The triggers refer to NEW.id, so a table without that column cannot have them.
        if (std::none_of(cols.begin(), cols.end(), [](const std::string& c) { return iequals_ascii(c, "id"); }))
            continue;
        std::vector<std::string> tracked;
        for (const auto& c : cols)
            if (is_syncable_column(t.table, c) && !is_sync_meta_column(c)) tracked.push_back(c);
        if (tracked.empty()) continue;

        // Tracked names are plain identifiers (is_syncable_column), so they can
        // stand inside the SQL text literals below.
        std::string of_list, tracked_list = ",", changes;
        for (std::size_t i = 0; i < tracked.size(); ++i) {
            const std::string q = quote_identifier(tracked[i]);
            if (i) {
                of_list += ", ";
                changes += " || ";
            }
            of_list += q;
            tracked_list += tracked[i] + ",";
            // IS NOT treats NULL as an ordinary value, so going from NULL to a text counts as a
            // change; with <> the comparison would give NULL and the change would be missed.
            changes += "CASE WHEN OLD." + q + " IS NOT NEW." + q + " THEN '" + tracked[i] + ",' ELSE '' END";
        }
        const std::string table_q = quote_identifier(t.table);
        std::string update_name = std::string("sync_capture_update_") + t.table;
        std::string insert_name = std::string("sync_capture_insert_") + t.table;
        // Repeated updates add to the same row: ",name," followed by ",phone," becomes
        // ",name,phone,", as substr drops the second list's leading comma. A "*" is kept, because
        // a row inserted and then updated before stamping is still new as a whole.
        out.emplace_back(update_name,
                         "CREATE TRIGGER " + update_name + " AFTER UPDATE OF " + of_list + " ON " + table_q +
                             " WHEN NEW.id IS NOT NULL BEGIN INSERT INTO sync_field_capture (entity_type, entity_id, "
                             "tracked, changed) VALUES ('" +
                             t.entity_type + "', NEW.id, '" + tracked_list + "', ',' || " + changes +
                             ") ON CONFLICT (entity_type, entity_id) DO UPDATE SET changed = CASE WHEN changed = '*' "
                             "THEN '*' ELSE changed || substr(excluded.changed, 2) END; END");
        out.emplace_back(insert_name,
                         "CREATE TRIGGER " + insert_name + " AFTER INSERT ON " + table_q +
                             " WHEN NEW.id IS NOT NULL BEGIN INSERT INTO sync_field_capture (entity_type, entity_id, "
                             "tracked, changed) VALUES ('" +
                             t.entity_type + "', NEW.id, '" + tracked_list +
                             "', '*') ON CONFLICT (entity_type, entity_id) DO UPDATE SET changed = '*'; END");
    }
    return out;
}

// Compares the wanted triggers with the stored ones by name and text, and rewrites only those that
// differ. Captures still pending are thrown away, so changes that need stamps must be stamped
// before this runs.
void refresh_capture_triggers(Pool& pool) {
    auto conn = pool.acquire();
    const bool table_exists = capture_table_exists(*conn);
    auto desired = desired_capture_triggers(*conn);

    std::vector<std::pair<std::string, std::optional<std::string>>> existing;
    {
        // GLOB takes the underscore literally, where LIKE would let it match any character.
        Statement st = conn->prepare("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name GLOB ?");
        st.bind(1, "sync_capture_*");
        while (st.step()) existing.emplace_back(st.text(0), st.optional_text(1));
    }
    const std::int64_t pending = table_exists ? conn->query_int("SELECT COUNT(*) FROM sync_field_capture") : 0;

    auto same = [](const std::optional<std::string>& a, const std::string& b) {
        return a.has_value() && trim_ws(*a) == trim_ws(b);
    };
    std::vector<std::string> stale;
    for (const auto& e : existing) {
        bool wanted = std::any_of(desired.begin(), desired.end(),
                                  [&](const auto& d) { return d.first == e.first && same(e.second, d.second); });
        if (!wanted) stale.push_back(e.first);
    }
    // These pointers refer into desired, which must stay unchanged until the statements have run.
    std::vector<const std::string*> missing;
    for (const auto& d : desired) {
        bool present = std::any_of(existing.begin(), existing.end(),
                                   [&](const auto& e) { return e.first == d.first && same(e.second, d.second); });
        if (!present) missing.push_back(&d.second);
    }
    // With nothing to change, no write transaction is opened.
    if (table_exists && stale.empty() && missing.empty() && pending == 0) return;

    Transaction tx(*conn);
    conn->execute(kCreateCaptureTable);
    // A trigger whose text has changed is in both lists under one name, so the old one has to go
    // before the new one is created.
    for (const auto& name : stale) conn->execute("DROP TRIGGER IF EXISTS " + quote_identifier(name));
    for (const std::string* sql : missing) conn->execute(*sql);
    conn->execute("DELETE FROM sync_field_capture");
    tx.commit();
}

void install_field_capture_hook() {
    hooks().rebuild_capture_triggers = [](Pool& pool) { refresh_capture_triggers(pool); };
}

std::int64_t read_capture_mark(Connection& conn) {
    if (!capture_table_exists(conn)) return 0;
    // MAX gives one row even for an empty table, with NULL in it.
    Statement st = conn.prepare_cached("SELECT MAX(seq) FROM sync_field_capture");
    return st.step() ? st.int64(0) : 0;
}

// Removes only rows created since the mark. A row already pending then keeps its seq when later
// writes merge into it, so it stays, with those later changes included.
void discard_captures_after(Connection& conn, std::int64_t mark) {
    if (!capture_table_exists(conn)) return;
    conn.prepare_cached("DELETE FROM sync_field_capture WHERE seq > ?").bind(1, mark).run();
}

// True means that a capture row exists, not that a value differs: an update that sets a column to
// the value it already had also leaves one.
bool has_pending_capture(Connection& conn, std::string_view entity_type, std::string_view entity_id) {
    if (!capture_table_exists(conn)) return false;
    Statement st = conn.prepare_cached("SELECT 1 FROM sync_field_capture WHERE entity_type = ? AND entity_id = ?");
    st.bind(1, entity_type).bind(2, entity_id);
    return st.step();
}

void stamp_field_changes(Connection& conn, std::string_view entity_type, std::string_view entity_id,
                         const core::Json& values, std::string_view device_id) {
    // Read once, so the fields stamped as changed in this call share one time.
    const std::string now = hlc_now();

    std::optional<Capture> capture;
    {
        std::optional<Statement> take;
        try {
            take.emplace(
                conn.prepare_cached("DELETE FROM sync_field_capture WHERE entity_type = ? AND entity_id = ?\n"
                                    "         RETURNING tracked, changed"));
        } catch (const DbError&) {
            // Before the capture table exists (a database still being migrated)
            // there is nothing to consume; any other failure is real.
            if (capture_table_exists(conn)) throw;
        }
        // Taking the row also deletes it, so the same change is not counted again by a later call.
        // Stepping to the end lets the DELETE finish.
        if (take) {
            take->bind(1, entity_type).bind(2, entity_id);
            if (take->step()) capture = Capture{take->text(0), take->text(1)};
            while (take->step()) {
            }
        }
    }
    // Checked only after the capture is consumed, so values that are no object still clear it.
    if (!values.is_object()) return;

    std::vector<const std::string*> names;
    names.reserve(values.size());
    for (auto it = values.begin(); it != values.end(); ++it) names.push_back(&it.key());
    std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });

    Statement read = conn.prepare_cached(
        "SELECT value_hash, device_id FROM field_timestamps WHERE entity_type = ? AND entity_id = ? AND field_name = "
        "?");
    std::optional<Statement> write, restamp;
    const std::string tracked_lower = capture ? lower_ascii(capture->tracked) : std::string();
    const std::string changed_lower = capture ? lower_ascii(capture->changed) : std::string();

    for (const std::string* name : names) {
        const core::Json& value = values.at(*name);
        const std::string hash = field_value_hash(value);
        read.reset();
        read.bind(1, entity_type).bind(2, entity_id).bind(3, *name);
        bool zero = false, same_device = false;
        if (read.step()) {
            same_device = read.text(1) == device_id;
            std::optional<std::string> stored = read.optional_text(0);
            if (stored) {
                // An unchanged value keeps its earlier time and device; saving a form again does
                // not make its fields look newer. A stamp without a hash cannot be compared and is
                // written anew.
                if (*stored == hash) continue;
                auto eq = equivalent_hashes(value);
                if (std::find(eq.begin(), eq.end(), *stored) != eq.end()) continue;
            }
        } else if (capture && capture->changed != "*") {
            // For a field without a stamp on a row that already existed: with tracked
            // ",name,phone," and changed ",phone,", name gets kHlcZeroTime, because this write did
            // not touch it, and phone gets the current time. Without a capture, or for an inserted
            // row, the current time is used.
            const std::string key = "," + lower_ascii(*name) + ",";
            zero = tracked_lower.find(key) != std::string::npos && changed_lower.find(key) == std::string::npos;
        }
        read.reset();

        // Set only when a stamp was read, so the update finds its row; zero is false on this path.
        if (same_device) {
            if (!restamp) {
                restamp.emplace(conn.prepare_cached(kRestampSameDevice));
            } else {
                restamp->reset();
            }
            restamp->bind(1, now)
                .bind(2, hash)
                .bind(3, entity_type)
                .bind(4, entity_id)
                .bind(5, *name)
                .bind(6, device_id);
            restamp->run();
            continue;
        }
        if (!write) {
            write.emplace(conn.prepare_cached(kStampUpsert));
        } else {
            write->reset();
        }
        write->bind(1, entity_type)
            .bind(2, entity_id)
            .bind(3, *name)
            .bind(4, zero ? std::string_view(kHlcZeroTime) : std::string_view(now))
            .bind(5, device_id)
            .bind(6, hash);
        write->run();
    }

    // accepted_by_staff_id takes over the time and device of assignment_status, so the two fields
    // carry the same stamp. This runs even if the status was unchanged, and replaces whatever the
    // loop wrote for accepted_by_staff_id.
    if (entity_type == "appointment" && values.contains("assignment_status")) {
        Statement st = conn.prepare(
            "SELECT updated_at, device_id FROM field_timestamps\n"
            "          WHERE entity_type = 'appointment' AND entity_id = ? AND field_name = 'assignment_status'");
        st.bind(1, entity_id);
        if (!st.step()) return;
        const std::string at = st.text(0), device = st.text(1);
        // The hash comes from the stored row rather than from values, which need not contain the
        // field.
        Statement acc = conn.prepare("SELECT accepted_by_staff_id FROM appointments WHERE id = ?");
        acc.bind(1, entity_id);
        if (!acc.step()) return;
        std::optional<std::string> staff = acc.optional_text(0);
        core::Json staff_json = staff ? core::Json(*staff) : core::Json(nullptr);
        conn.prepare(
                "INSERT OR REPLACE INTO field_timestamps\n"
                "           (entity_type, entity_id, field_name, updated_at, device_id, value_hash)\n"
                "           VALUES ('appointment', ?, 'accepted_by_staff_id', ?, ?, ?)")
            .bind(1, entity_id)
            .bind(2, at)
            .bind(3, device)
            .bind(4, field_value_hash(staff_json))
            .run();
    }
}

}  // namespace talvenora::db
