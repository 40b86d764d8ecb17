// The front desk's reminder worklist: whom to contact about coming
// appointments and due recalls, and the mark that says they were contacted.
//
// A mark is `reminded_at` and `reminded_for` (the occurrence it was about) on
// the appointment or recall row, written through the shared write path so it
// reaches the practice's other computers; the rows' owners retire it when the
// occurrence moves.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "db/pool.hpp"

namespace talvenora::notifications {

struct ReminderWorklistItem {
    std::string kind;  // "appointment" or "recare"
    std::string id;
    std::string patient_id;
    std::string patient_name;
    std::optional<std::string> patient_phone;
    std::string preferred_channel;
    std::string datetime;  // appointment: date "T" start time; recall: next_due_at as stored
    std::optional<std::string> detail;
    std::optional<std::string> reminded_at;
};
void write_json(core::JsonWriter& w, const ReminderWorklistItem& item);

// Appointments from today to the local date `window_days` (held within 0..60)
// days ahead, and every active recall due now or earlier (by instant where the
// due text reads as a time), sorted by `datetime` text; equal texts keep
// appointments before recalls.
std::vector<ReminderWorklistItem> get_reminder_worklist(db::Pool& pool, std::int64_t window_days);

// "whatsapp" for a phone that is not blank, else "email" for an e-mail that is
// not blank, else "none".
std::string preferred_contact_channel(const std::optional<std::string>& phone, const std::optional<std::string>& email);

// Marks the live appointment ("appointment") or recall ("recare") reminded now
// for its current occurrence, with its field stamps, audit row and change-log
// row in one transaction. Throws CommandError "Unknown reminder kind '<kind>'"
// before any write, and "Reminder target not found or already deleted." with
// nothing written.
void mark_reminded(db::Pool& pool, const std::string& kind, const std::string& id);

}  // namespace talvenora::notifications
