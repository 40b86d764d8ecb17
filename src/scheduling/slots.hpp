// Work the appointment commands hand to domains built above this one
// (visit materials, inventory, calendar sync). Each slot is set once at start
// by the domain that owns the work; the commands read them at call time.
//
// Unset slots: nothing can be reserved, linked or pushed yet, so releases
// and calendar calls are skipped and the sync switch reads false; an
// appointment that names a treatment-plan template is refused with the
// template's "no longer available" text; the two service-line write commands
// answer as for an unknown command.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace talvenora::scheduling {

// One new service line for add_appointment_service.
struct NewServiceLine {
    std::string id;  // a creation key, new_prefixed_id("sk")
    std::string appointment_id;
    std::string service_id;
    double service_fee = 0;
    std::string added_at;
    std::optional<std::string> added_by;
};

// What the removal of a service line (with its twins) gave back.
struct ServiceLineRemoval {
    std::uint64_t sources_consumed = 0;
    double quantity_released = 0;
    std::uint64_t provenance_rows = 0;
};

struct SchedulingServices {
    // On the caller's transaction: gives back what the appointment's planned
    // materials still reserve; the ids of the items whose reservation moved,
    // each once, in the order released. Throws to abandon the caller's write.
    std::function<std::vector<std::string>(db::Connection& tx, const std::string& appointment_id)>
        release_appointment_reservations;
    // On the caller's transaction: records the change of an item whose
    // reservation moved. Throws to abandon the caller's write.
    std::function<void(db::Connection& tx, const std::string& item_id)> record_item_change;
    // On the caller's transaction: attaches the treatment-plan template to the
    // new appointment as the patient's next session, plans and reserves its
    // materials and records the link and planned rows. Throws (with the
    // template's "no longer available" text for a missing, deleted or
    // inactive template) to abandon the creation.
    std::function<void(db::Connection& tx, const std::string& appointment_id, const std::string& template_id)>
        attach_treatment_plan;
    // Whether appointments are pushed to a connected calendar; a failed read is false.
    std::function<bool(db::Pool& pool)> is_calendar_sync_enabled;
    // Each in a transaction of its own after the caller's commit; throw on
    // failure (logged by the caller, never failing the appointment write).
    std::function<void(db::Pool& pool, const std::string& appointment_id)> enqueue_calendar_upsert;
    std::function<void(db::Pool& pool, const std::string& appointment_id)> enqueue_calendar_delete;
    // In a transaction of their own: the new line's order_index, or none when
    // the appointment already has a live line of the service; and the removal
    // of a line with its twins. Throw with the refusal or database text.
    std::function<std::optional<std::int32_t>(db::Pool& pool, const NewServiceLine& line)> add_appointment_service;
    std::function<ServiceLineRemoval(db::Pool& pool, const std::string& line_id)> remove_appointment_service;
};

// The process-wide slots.
SchedulingServices& services();

// Points the patient deletion's services (patients::deletion_services()) at
// these slots, read at call time, so that deleting a patient releases and
// unlinks its open appointments through the same owners.
void connect_patient_deletion_services();

}  // namespace talvenora::scheduling
