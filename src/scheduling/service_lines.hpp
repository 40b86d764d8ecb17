// The service lines of an appointment and the report of lines set aside when
// two computers added the same service to one appointment.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "db/pool.hpp"
#include "scheduling/appointment.hpp"
#include "scheduling/slots.hpp"

namespace talvenora::scheduling {

struct AppointmentService {
    std::string id;
    std::string appointment_id;
    std::string service_id;
    std::string service_name;
    double service_fee = 0;
    std::int32_t order_index = 0;
    std::string added_at;
    OptText added_by;
};
core::Json to_json(const AppointmentService& s);
core::Json to_json(const ServiceLineRemoval& r);

struct AddServiceToAppointmentInput {
    std::string appointment_id;
    std::string service_id;
    double service_fee = 0;
    OptText added_by;
};
// An object, or an array of the four values in this order.
AddServiceToAppointmentInput decode_add_service_input(const core::Json& value);

// The appointment's visible lines by order_index, then id. An unknown
// appointment gives an empty list.
std::vector<AppointmentService> get_appointment_services(db::Pool& pool, const std::string& appointment_id);
// Through the visit-materials slots; throw CommandError "Command <name> not
// found" while those are unset.
AppointmentService add_service_to_appointment(db::Pool& pool, const AddServiceToAppointmentInput& input);
ServiceLineRemoval remove_service_from_appointment(db::Pool& pool, const std::string& line_id);
// Refuses with "Command <command> not found", as the dispatcher answers an
// unknown name, while visit materials has not filled the service-line slots.
void require_service_line_writes(const char* command);

struct ServiceLineConflict {
    std::string service_id;
    std::string service_name;
    std::vector<double> kept_fees;
    bool kept_is_legacy = false;
    std::string set_aside_line_id;
    double set_aside_fee = 0;
};
struct ServiceLineConflictReport {
    std::vector<std::string> invoices_to_review;
    std::vector<ServiceLineConflict> items;
};
core::Json to_json(const ServiceLineConflictReport& r);
// Set-aside lines whose fee differs (by more than 0.005) from every visible
// line of their service and, when there is one, the invoices that still
// count whose billed service total no longer matches the visible lines.
ServiceLineConflictReport get_service_line_conflicts(db::Pool& pool, const std::string& appointment_id);

}  // namespace talvenora::scheduling
