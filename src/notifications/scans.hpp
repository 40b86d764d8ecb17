// The notification scans: conditions in stock, lots, invoices, appointments,
// follow-ups and recalls turned into notifications for one user.
//
// Each of the seven generators reads its candidates, then in one
// BEGIN IMMEDIATE transaction inserts a notification for every candidate
// whose user, type and entity has none open (read ones count as open) and
// dismisses the open ones of its type whose condition no longer holds. Scans
// for one user run one at a time in this process: a second waits for the
// first and then finds nothing new. Texts are English, or Spanish when asked.
#pragma once
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "db/pool.hpp"

namespace talvenora::notifications {

struct NotificationScanCounts {
    std::int64_t low_stock_created = 0;
    std::int64_t overdue_invoices_created = 0;
    std::int64_t appointment_reminders_created = 0;
    std::int64_t followup_reminders_created = 0;
    std::int64_t inventory_shortfalls_created = 0;
    std::int64_t recare_reminders_created = 0;
    std::int64_t expiring_lots_created = 0;
    std::int64_t resolved_dismissed = 0;  // over all seven types
};
core::Json to_json(const NotificationScanCounts& c);

// Runs the generators in order: low stock, expiring lots, overdue invoices,
// appointment reminders, follow-up reminders, stock shortfalls, recall
// reminders. The first failure ends the run and is thrown; what earlier
// generators committed stays.
NotificationScanCounts run_notification_generators(db::Pool& pool, const std::string& user_id, bool spanish);
// The stock shortfall scan's read, bound to today: it walks only the entries
// of the days ahead in an index, never the appointments' rows.
extern const char* const kInventoryShortfallSql;

// A real number as a whole number: rounded half to even, no separators.
std::string whole_number(double v);
// Two decimals, halves to even.
std::string two_decimals(double v);

}  // namespace talvenora::notifications
