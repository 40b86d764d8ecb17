#include "patients/patient_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "db/ids.hpp"
#include "db/migrations/steps.hpp"
#include "patients/search_index.hpp"
#include "patients/write_path_use.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::patients {

PatientDeletionServices& deletion_services() {
    static PatientDeletionServices services;
    return services;
}

namespace {

constexpr const char* kLive = "(is_deleted = 0 OR is_deleted IS NULL)";

std::string select_patients(const std::string& where_and_order) {
    return std::string("SELECT ") + kPatientColumns + " FROM patients " + where_and_order;
}

std::vector<Patient> read_all(db::Statement& st) {
    std::vector<Patient> out;
    while (st.step()) out.push_back(read_patient(st));
    return out;
}

core::JsonText write_all(db::Statement& st) {
    core::JsonWriter w;
    w.begin_array();
    while (st.step()) write_patient_row(w, st);
    w.end_array();
    return w.take();
}

std::vector<Patient> list(db::Pool& pool, const std::string& where_and_order) {
    auto conn = pool.acquire();
    auto st = conn->prepare(select_patients(where_and_order));
    return read_all(st);
}

core::JsonText list_text(db::Pool& pool, const std::string& where_and_order, core::AnswerSize& size) {
    auto conn = pool.acquire();
    auto st = conn->prepare(select_patients(where_and_order));
    core::JsonWriter w(size.expected());
    w.begin_array();
    while (st.step()) write_patient_row(w, st);
    w.end_array();
    size.record(w.text().size());
    return w.take();
}

const std::string kActiveOrder =
    std::string("WHERE (is_active = 1 OR is_active IS NULL) AND ") + kLive + " ORDER BY last_name, first_name";
const std::string kLiveOrder = std::string("WHERE ") + kLive + " ORDER BY last_name, first_name";
constexpr const char* kArchivedOrder = "WHERE is_deleted = 1 ORDER BY updated_at DESC, last_name, first_name";

std::optional<Patient> find_live(db::Connection& conn, const std::string& id) {
    auto st = conn.prepare(select_patients(std::string("WHERE id = ? AND ") + kLive));
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_patient(st);
}

// The practice's default identifier type from the open database's branding
// row; none when there is no row, no value, or the read fails.
OptText default_id_type(db::Pool& pool) {
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare("SELECT default_patient_id_type FROM branding LIMIT 1");
        if (!st.step() || st.is_null(0)) return std::nullopt;
        return st.text(0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether the text holds a character that is not (Unicode) white space.
bool has_non_space(const OptText& s) {
    return s && !platform::trim_unicode_space(*s).empty();
}

// Binds the 22 detail texts starting at `index`; returns the next index.
int bind_details(db::Statement& st, int index, const PatientDetails& d) {
    for (const auto& f : kDetailFields) st.bind(index++, d.*f.member);
    return index;
}

}  // namespace

Patient create_patient(db::Pool& pool, const CreatePatientInput& input) {
    Patient p;
    p.id = core::new_uuid();
    std::string now = core::rfc3339_now();
    p.first_name = input.first_name;
    p.last_name = input.last_name;
    p.details = input.details;
    if (!p.details.country) p.details.country = "MX";
    if (!has_non_space(input.details.id_type)) p.details.id_type = default_id_type(pool);
    p.is_active = 1;
    p.notes = input.notes;
    p.created_at = now;
    p.updated_at = now;

    std::string device = current_device_id();
    auto conn = pool.acquire();
    db::Transaction tx(*conn);
    auto st = conn->prepare(
        std::string("INSERT INTO patients (") + kPatientColumns +
        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?)");
    int i = 1;
    st.bind(i++, p.id);
    st.bind(i++, p.first_name);
    st.bind(i++, p.last_name);
    i = bind_details(st, i, p.details);
    st.bind(i++, p.notes);
    st.bind(i++, p.created_at);
    st.bind(i++, p.updated_at);
    st.run();
    record_update(*conn, "patients", p.id, device, patient_change_json(p));
    tx.commit();
    return p;
}

Patient update_patient(db::Pool& pool, const std::string& id, const UpdatePatientInput& input) {
    std::string now = core::rfc3339_now();
    std::string device = current_device_id();
    auto conn = pool.acquire();
    db::Transaction tx(*conn);
    // Read inside the write transaction so that an edit committed meanwhile
    // by another writer is never overwritten with older stored values.
    std::optional<Patient> stored = find_live(*conn, id);
    if (!stored) throw core::refusal("PATIENT_NOT_FOUND");

    Patient p = *stored;
    if (input.first_name) p.first_name = *input.first_name;
    if (input.last_name) p.last_name = *input.last_name;
    for (const auto& f : kDetailFields) {
        if (input.details.*f.member) p.details.*f.member = input.details.*f.member;
    }
    if (input.is_active) p.is_active = input.is_active;
    if (input.notes) p.notes = input.notes;
    p.updated_at = now;

    auto st = conn->prepare(
        "UPDATE patients SET first_name = ?, last_name = ?, email = ?, phone = ?, date_of_birth = ?, gender = ?, "
        "address = ?, city = ?, postal_code = ?, country = ?, id_type = ?, id_number = ?, identifiers = ?, "
        "fiscal_rfc = ?, fiscal_name = ?, fiscal_postal_code = ?, fiscal_regimen = ?, fiscal_uso_cfdi = ?, "
        "blood_type = ?, allergies = ?, emergency_contact_name = ?, emergency_contact_phone = ?, "
        "insurance_provider = ?, insurance_number = ?, is_active = ?, notes = ?, updated_at = ? WHERE id = ?");
    int i = 1;
    st.bind(i++, p.first_name);
    st.bind(i++, p.last_name);
    i = bind_details(st, i, p.details);
    if (p.is_active) {
        st.bind(i++, static_cast<std::int64_t>(*p.is_active));
    } else {
        st.bind(i++, nullptr);
    }
    st.bind(i++, p.notes);
    st.bind(i++, p.updated_at);
    st.bind(i++, id);
    st.run();
    record_update(*conn, "patients", id, device, patient_change_json(p));
    tx.commit();
    return p;
}

std::vector<Patient> get_patients(db::Pool& pool) {
    return list(pool, kActiveOrder);
}

std::vector<Patient> get_all_patients(db::Pool& pool) {
    return list(pool, kLiveOrder);
}

std::vector<Patient> get_archived_patients(db::Pool& pool) {
    return list(pool, kArchivedOrder);
}

core::JsonText get_patients_json(db::Pool& pool) {
    static core::AnswerSize size;
    return list_text(pool, kActiveOrder, size);
}

core::JsonText get_all_patients_json(db::Pool& pool) {
    static core::AnswerSize size;
    return list_text(pool, kLiveOrder, size);
}

core::JsonText get_archived_patients_json(db::Pool& pool) {
    static core::AnswerSize size;
    return list_text(pool, kArchivedOrder, size);
}

std::optional<Patient> get_patient(db::Pool& pool, const std::string& id) {
    auto conn = pool.acquire();
    return find_live(*conn, id);
}

namespace {

// Whether a search limited to `limit` rows is better started from the
// trigram index's candidates than by walking the list's index in order: a
// walk finds `limit` matches after about limit / (share of rows matching)
// rows, while starting from the candidates reads and sorts each of them. So
// the candidates are used while they number at most 50 per row asked for;
// either way a search reads at most about a fiftieth of the rows, or 50 per
// row asked for.
constexpr std::int64_t kCandidatesPerRow = 50;
bool few_candidates(db::Connection& conn, const SearchCondition& cond, std::int64_t limit) {
    const std::int64_t cap = std::max<std::int64_t>(limit, 1) * kCandidatesPerRow;
    auto st = conn.prepare(
        "SELECT COUNT(*) FROM (SELECT rowid FROM patients_search_trigrams WHERE patients_search_trigrams MATCH ? "
        "LIMIT ?)");
    st.bind(1, cond.trigrams).bind(2, cap + 1);
    st.step();
    return st.int64(0) <= cap;
}

// The search's rows in the list's order. A query the trigram index can
// narrow starts from the rows it names (in rowid order, so the folded
// table's pages are read once each) and checks their texts, unless it is
// limited and has so many candidates that walking the folded table's index
// in the list's order finds its rows sooner (see search_index.hpp); a query
// the index cannot narrow always walks. The record columns come from
// `patients` for the rows kept only, when `with_patients`. `columns` names
// what is read; `conn` must outlive the statement.
// A search refuses while the folded table is still being filled after the
// practice was opened, rather than answer with the patients it holds so far.
db::Statement prepare_search(db::Connection& conn, const std::string& columns, bool with_patients,
                             const std::string& typed, bool ordered, std::optional<std::int64_t> limit,
                             std::optional<std::int64_t> known_matches = std::nullopt) {
    if (limit && *limit < 0) throw core::refusal("SEARCH_LIMIT_NEGATIVE");
    if (db::migrations::patient_search_filling(conn)) throw core::refusal("PATIENT_SEARCH_BEING_PREPARED");
    const SearchCondition cond = search_condition(typed);
    // The matches' own count, when known, decides as the candidates would.
    const bool few = !limit          ? true
                     : known_matches ? *known_matches <= std::max<std::int64_t>(*limit, 1) * kCandidatesPerRow
                                     : !cond.trigrams.empty() && few_candidates(conn, cond, *limit);
    const bool narrowed = !cond.trigrams.empty() && few;
    // A count of one-character words reads only the letters' index.
    if (cond.letters != 0 && !with_patients && !ordered && !limit && columns == "COUNT(*)") {
        auto st = conn.prepare(
            "SELECT COUNT(*) FROM patients_search s INDEXED BY patients_search_letters WHERE s.listed = 1 AND "
            "(s.letters & ?1) = ?1");
        st.bind(1, cond.letters);
        return st;
    }
    std::string sql = "SELECT " + columns + " FROM ";
    if (narrowed) {
        sql += "(SELECT rowid AS r FROM patients_search_trigrams WHERE patients_search_trigrams MATCH ?" +
               std::to_string(cond.binds.size() + 1) + ") m CROSS JOIN patients_search s ON s.rowid = m.r";
    } else {
        sql += "patients_search s";
    }
    if (with_patients) sql += " CROSS JOIN patients ON patients.id = s.patient_id";
    sql += " WHERE s.listed = 1";
    if (!cond.sql.empty()) sql += " AND " + cond.sql;
    // The limit cuts the full answer's order, so a shorter answer is always
    // the beginning of the longer one: the id breaks ties of names.
    if (ordered) sql += " ORDER BY s.sort_last, s.sort_first, s.patient_id";
    if (limit) sql += " LIMIT " + std::to_string(*limit);
    auto st = conn.prepare(sql);
    int i = 1;
    for (const auto& b : cond.binds) st.bind(i++, b);
    if (narrowed) st.bind(i, cond.trigrams);
    return st;
}

// Reads the statement's rows under one snapshot of the database.
class ReadSnapshot {
public:
    explicit ReadSnapshot(db::Connection& conn) : conn_(conn) { conn_.execute("BEGIN"); }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;
    ~ReadSnapshot() {
        try {
            conn_.execute("COMMIT");
        } catch (const std::exception&) {
            // Only reads ran; a failed end loses nothing, and a destructor must not throw.
        }
    }

private:
    db::Connection& conn_;
};

// A row's place in the list's order (ORDER BY sort_last, sort_first,
// patient_id): a NULL name before every text, texts compared byte by byte as
// SQLite compares them.
struct SortKey {
    std::optional<std::string> last;
    std::optional<std::string> first;
    std::string id;
    static SortKey of(db::Statement& st) {
        SortKey k;
        if (!st.is_null(0)) k.last = st.text(0);
        if (!st.is_null(1)) k.first = st.text(1);
        k.id = st.text(2);
        return k;
    }
    bool operator<(const SortKey& o) const {
        if (last != o.last) return last < o.last;
        if (first != o.first) return first < o.first;
        return id < o.id;
    }
};

// Opens the answer's "patients" array with the rows of `ids`, in their order
// (an id removed meanwhile is left out); the caller closes it.
void write_patients_by_id(core::JsonWriter& w, db::Connection& conn, const std::vector<std::string>& ids) {
    w.begin_object().key("patients").begin_array();
    auto row = conn.prepare(select_patients("WHERE id = ?"));
    for (const auto& id : ids) {
        row.reset();
        row.bind(1, id);
        if (row.step()) write_patient_row(w, row);
    }
}

}  // namespace

std::vector<Patient> search_patients(db::Pool& pool, const std::string& query, std::optional<std::int64_t> limit) {
    auto conn = pool.acquire();
    auto st = prepare_search(*conn, kPatientColumns, true, query, true, limit);
    return read_all(st);
}

core::JsonText search_patients_json(db::Pool& pool, const std::string& query, std::optional<std::int64_t> limit) {
    auto conn = pool.acquire();
    auto st = prepare_search(*conn, kPatientColumns, true, query, true, limit);
    return write_all(st);
}

std::int64_t count_search_patients(db::Pool& pool, const std::string& query) {
    auto conn = pool.acquire();
    auto st = prepare_search(*conn, "COUNT(*)", false, query, false, std::nullopt);
    st.step();
    return st.int64(0);
}

core::JsonText search_patients_page_json(db::Pool& pool, const std::string& query, std::int64_t limit) {
    if (limit < 0) throw core::refusal("SEARCH_LIMIT_NEGATIVE");
    auto conn = pool.acquire();
    ReadSnapshot snapshot(*conn);
    // The matches are counted, and the ids of the first `limit` taken in
    // order, under one snapshot; only those rows are read from `patients`.
    std::vector<std::string> ids;
    std::int64_t total = 0;
    const SearchCondition cond = search_condition(query);
    if (!cond.trigrams.empty() && cond.letters == 0) {
        // A query the trigram index narrows is counted from its candidates,
        // which that count reads anyway: the same pass keeps the matches'
        // sort keys, and the page is the first `limit` of them in the list's
        // order, without a second lookup of the index.
        std::vector<SortKey> keys;
        auto st = prepare_search(*conn, "s.sort_last, s.sort_first, s.patient_id", false, query, false, std::nullopt);
        while (st.step()) keys.push_back(SortKey::of(st));
        total = static_cast<std::int64_t>(keys.size());
        const auto page = std::min<std::size_t>(keys.size(), static_cast<std::size_t>(limit));
        std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(page), keys.end());
        for (std::size_t i = 0; i < page; ++i) ids.push_back(std::move(keys[i].id));
    } else {
        {
            auto st = prepare_search(*conn, "COUNT(*)", false, query, false, std::nullopt);
            st.step();
            total = st.int64(0);
        }
        if (total > 0 && limit > 0) {
            auto st = prepare_search(*conn, "s.patient_id", false, query, true, limit, total);
            while (st.step()) ids.push_back(st.text(0));
        }
    }
    core::JsonWriter w;
    write_patients_by_id(w, *conn, ids);
    w.end_array().key("total").integer(total).end_object();
    return w.take();
}

PatientList patient_list_named(const std::string& name) {
    if (name == "active") return PatientList::Active;
    if (name == "all") return PatientList::Live;
    if (name == "archived") return PatientList::Archived;
    throw core::refusal("PATIENT_LIST_UNKNOWN");
}

core::JsonText get_patients_page_json(db::Pool& pool, PatientList list, std::int64_t limit, std::int64_t offset,
                                      const std::optional<std::string>& reveal) {
    if (limit <= 0 || offset < 0) throw core::refusal("PATIENT_PAGE_OUT_OF_BOUNDS");
    // The list's ids in its order. The active list walks the folded table's
    // index, which holds that order already (while that table is still being
    // filled, it sorts the active rows as the others do); the others sort the
    // live or archived rows.
    auto conn = pool.acquire();
    ReadSnapshot snapshot(*conn);
    std::string ids_sql;
    switch (list) {
        case PatientList::Active:
            ids_sql = db::migrations::patient_search_filling(*conn)
                          ? std::string("SELECT id FROM patients WHERE (is_active = 1 OR is_active IS NULL) AND ") +
                                kLive + " ORDER BY last_name, first_name, id"
                          : "SELECT patient_id FROM patients_search WHERE listed = 1 ORDER BY sort_last, sort_first, "
                            "patient_id";
            break;
        case PatientList::Live:
            ids_sql = std::string("SELECT id FROM patients WHERE ") + kLive + " ORDER BY last_name, first_name, id";
            break;
        case PatientList::Archived:
            ids_sql =
                "SELECT id FROM patients WHERE is_deleted = 1 ORDER BY updated_at DESC, last_name, first_name, id";
            break;
    }
    std::int64_t total = 0;
    {
        auto st = conn->prepare("SELECT COUNT(*) FROM (" + ids_sql + ")");
        st.step();
        total = st.int64(0);
    }
    if (reveal) {
        auto st = conn->prepare(ids_sql);
        for (std::int64_t at = 0; st.step(); ++at) {
            if (st.text(0) == *reveal) {
                offset = at - at % limit;
                break;
            }
        }
    }
    if (offset >= total) offset = total == 0 ? 0 : (total - 1) - (total - 1) % limit;
    std::vector<std::string> ids;
    {
        auto st = conn->prepare(ids_sql + " LIMIT ?1 OFFSET ?2");
        st.bind(1, limit).bind(2, offset);
        while (st.step()) ids.push_back(st.text(0));
    }
    core::JsonWriter w;
    write_patients_by_id(w, *conn, ids);
    w.end_array().key("total").integer(total).key("offset").integer(offset).end_object();
    return w.take();
}

void delete_patient(db::Pool& pool, const std::string& id) {
    std::string device = current_device_id();
    std::string now = core::rfc3339_now();

    std::vector<std::string> candidates;
    {
        auto conn = pool.acquire();
        auto st = conn->prepare(
            "SELECT id FROM appointments WHERE patient_id = ? AND status NOT IN ('completed', 'cancelled', "
            "'no-show') AND (is_deleted = 0 OR is_deleted IS NULL)");
        st.bind(1, id);
        while (st.step()) candidates.push_back(st.text(0));
    }

    std::vector<std::string> deleted;
    {
        auto conn = pool.acquire();
        std::optional<db::Transaction> tx;
        try {
            tx.emplace(*conn);
        } catch (const db::DbError& e) {
            throw db::refusal_behind_code("FAILED_START_TRANSACTION", e);
        }
        auto del = conn->prepare(
            "UPDATE patients SET is_deleted = 1, sync_version = COALESCE(sync_version, 0) + 1, "
            "last_modified_device = ?, updated_at = ? WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
        del.bind(1, device).bind(2, now).bind(3, id);
        if (del.run() == 0) {
            try {
                tx->rollback();
            } catch (const std::exception&) {
                // Nothing was changed; the transaction's destructor ends it in any case.
            }
            return;
        }

        const PatientDeletionServices& services = deletion_services();
        std::vector<std::string> changed_items;
        for (const std::string& appt : candidates) {
            std::optional<std::string> status;
            {
                auto st = conn->prepare("SELECT status FROM appointments WHERE id = ?");
                st.bind(1, appt);
                if (st.step()) status = st.text(0);
            }
            auto up = conn->prepare(
                "UPDATE appointments SET is_deleted = 1, sync_version = COALESCE(sync_version, 0) + 1, "
                "last_modified_device = ?, updated_at = ? WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
            up.bind(1, device).bind(2, now).bind(3, appt);
            if (up.run() == 0) continue;
            deleted.push_back(appt);
            bool closed = status && (*status == "completed" || *status == "cancelled" || *status == "no-show");
            if (!closed && services.release_appointment_reservations) {
                for (auto& item : services.release_appointment_reservations(*conn, appt)) {
                    changed_items.push_back(std::move(item));
                }
            }
        }
        log_change(*conn, "patients", id, "delete", device);
        for (const std::string& appt : deleted) log_change(*conn, "appointments", appt, "delete", device);
        std::set<std::string> seen;
        for (const std::string& item : changed_items) {
            if (!seen.insert(item).second) continue;
            if (services.record_item_change) services.record_item_change(*conn, item);
        }
        try {
            tx->commit();
        } catch (const db::DbError& e) {
            throw db::refusal_behind_code("FAILED_COMMIT_PATIENT_DELETION", e);
        }
    }

    // After the commit nothing fails the command: audit rows that cannot be
    // written are logged by the audit writer, calendar failures on stderr.
    audit_delete(pool, "patients", id);
    for (const std::string& appt : deleted) {
        audit_delete(pool, "appointments", appt);
        const auto& enqueue = deletion_services().enqueue_calendar_delete;
        if (!enqueue) continue;
        try {
            enqueue(pool, appt);
        } catch (const std::exception& e) {
            core::log_error("[delete_patient] calendar-sync delete-enqueue failed for {}: {}", appt, e.what());
        }
    }
}

bool restore_patient(db::Pool& pool, const std::string& id) {
    std::string device = current_device_id();
    std::string now = core::rfc3339_now();
    auto conn = pool.acquire();
    db::Transaction tx(*conn);
    auto st = conn->prepare(
        "UPDATE patients SET is_deleted = 0, sync_version = COALESCE(sync_version, 0) + 1, last_modified_device = ?, "
        "updated_at = ? WHERE id = ? AND is_deleted = 1");
    st.bind(1, device).bind(2, now).bind(3, id);
    bool restored = st.run() > 0;
    if (restored) log_change(*conn, "patients", id, "restore", device);
    tx.commit();
    return restored;
}

}  // namespace talvenora::patients
