/*
 * Keeps one process-wide set of function slots and points the patient deletion's services at it.
 * The installed lambdas look their slot up when called, so a slot filled after connecting still
 * takes effect; an empty one does nothing or yields an empty list.
 */
#include "scheduling/slots.hpp"

#include "patients/patient_store.hpp"

namespace talvenora::scheduling {

SchedulingServices& services() {
    static SchedulingServices slots;
    return slots;
}

void connect_patient_deletion_services() {
    auto& d = patients::deletion_services();
    d.release_appointment_reservations = [](db::Connection& tx, const std::string& appointment_id) {
        const auto& release = services().release_appointment_reservations;
        return release ? release(tx, appointment_id) : std::vector<std::string>{};
    };
    d.record_item_change = [](db::Connection& tx, const std::string& item_id) {
        if (const auto& record = services().record_item_change) record(tx, item_id);
    };
    d.enqueue_calendar_delete = [](db::Pool& pool, const std::string& appointment_id) {
        if (const auto& enqueue = services().enqueue_calendar_delete) enqueue(pool, appointment_id);
    };
}

}  // namespace talvenora::scheduling
