// Patients: creation, editing, the lists, search, soft deletion and restore.
//
// Every function works on the open database's pool and throws on failure:
// core::CommandError with a text for people, or db::DbError with the database
// layer's text. Every write is one "BEGIN IMMEDIATE" transaction together with
// its recording through the shared write path.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "db/pool.hpp"
#include "patients/patient.hpp"

namespace talvenora::patients {

Patient create_patient(db::Pool& pool, const CreatePatientInput& input);
// Throws CommandError "Patient not found" when no live patient has the id.
Patient update_patient(db::Pool& pool, const std::string& id, const UpdatePatientInput& input);

std::vector<Patient> get_patients(db::Pool& pool);           // active and live
std::vector<Patient> get_all_patients(db::Pool& pool);       // live
std::vector<Patient> get_archived_patients(db::Pool& pool);  // soft-deleted, archived last first
std::optional<Patient> get_patient(db::Pool& pool, const std::string& id);
// Active live patients the query finds (every word of it in one of the
// searched texts, without case or accents; see search_index.hpp), ordered
// by last and first name, then id. With a `limit`, only the first that many
// of that same order (a negative limit is refused).
std::vector<Patient> search_patients(db::Pool& pool, const std::string& query,
                                     std::optional<std::int64_t> limit = std::nullopt);
// How many patients search_patients finds for `query` without a limit.
std::int64_t count_search_patients(db::Pool& pool, const std::string& query);

// The four lists above as the JSON text of their records, written straight
// from the rows: byte for byte core::list_json of the same list.
core::JsonText get_patients_json(db::Pool& pool);
core::JsonText get_all_patients_json(db::Pool& pool);
core::JsonText get_archived_patients_json(db::Pool& pool);
core::JsonText search_patients_json(db::Pool& pool, const std::string& query,
                                    std::optional<std::int64_t> limit = std::nullopt);
// {"patients": the first `limit` of search_patients, "total": the number of
// all its matches}, read in one pass under one snapshot.
core::JsonText search_patients_page_json(db::Pool& pool, const std::string& query, std::int64_t limit);

// One page of a patient list, for a screen that shows a page at a time.
enum class PatientList {
    Active,    // get_patients' list
    Live,      // get_all_patients' list
    Archived,  // get_archived_patients' list
};
// "active", "all" or "archived"; refuses any other text.
PatientList patient_list_named(const std::string& name);
// {"patients": the rows of the list from `offset` on, at most `limit`, in
// the list's order (ties of that order by id, so that pages neither repeat
// nor skip a row), "total": the list's length, "offset": where the rows
// start}. With `reveal` naming a patient of the list, the page holding it
// is given instead; an offset past the end gives the last page. Read under
// one snapshot; a negative limit or offset, or a limit of 0, is refused.
core::JsonText get_patients_page_json(db::Pool& pool, PatientList list, std::int64_t limit, std::int64_t offset,
                                      const std::optional<std::string>& reveal = std::nullopt);

// Soft-deletes the patient with its open appointments (reservations released,
// calendar events queued for deletion). Nothing happens for an unknown or
// already archived id.
void delete_patient(db::Pool& pool, const std::string& id);
// Brings an archived patient back; false when no archived patient has the id.
bool restore_patient(db::Pool& pool, const std::string& id);

// What the deletion of a patient needs of the domains that own appointments'
// materials, inventory and calendar links. Each is set once at start by its
// owner; an unset one is skipped.
struct PatientDeletionServices {
    // On the caller's transaction: releases the reservations still held by the
    // appointment's planned materials; gives the ids of the inventory items
    // whose reservation changed (an id may repeat). Throws to abandon the deletion.
    std::function<std::vector<std::string>(db::Connection& tx, const std::string& appointment_id)>
        release_appointment_reservations;
    // On the caller's transaction: re-stamps an inventory item after its
    // reservation moved. Throws to abandon the deletion.
    std::function<void(db::Connection& tx, const std::string& item_id)> record_item_change;
    // In a transaction of its own after the deletion committed: queues the
    // appointment's calendar events for deletion. Throws on failure (reported
    // on standard error, never failing the deletion).
    std::function<void(db::Pool& pool, const std::string& appointment_id)> enqueue_calendar_delete;
};
PatientDeletionServices& deletion_services();

}  // namespace talvenora::patients
