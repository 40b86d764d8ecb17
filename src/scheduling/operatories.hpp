// Treatment rooms and the room of an appointment.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::scheduling {

struct Operatory {
    std::string id;
    std::string name;
    std::int64_t is_active = 1;
    std::int64_t sort_order = 0;
};
core::Json to_json(const Operatory& o);

struct UpsertOperatoryInput {
    std::optional<std::string> id;
    std::string name;
    std::optional<bool> is_active;
    std::optional<std::int64_t> sort_order;
};
// An object, or an array of the four values in this order.
UpsertOperatoryInput decode_upsert_operatory_input(const core::Json& value);

// Live rooms, active or not, by sort_order then name.
std::vector<Operatory> list_operatories(db::Pool& pool);
Operatory upsert_operatory(db::Pool& pool, const UpsertOperatoryInput& input);
// Clears the room from every appointment that names it and removes it. The
// "delete" audit row is written only when a live room was removed.
void delete_operatory(db::Pool& pool, const std::string& id);
std::optional<std::string> get_appointment_operatory(db::Pool& pool, const std::string& appointment_id);
// Throws db::DbError (no row) for a missing or removed room or an unknown
// appointment; nothing is written then.
void set_appointment_operatory(db::Pool& pool, const std::string& appointment_id,
                               const std::optional<std::string>& operatory_id);

}  // namespace talvenora::scheduling
