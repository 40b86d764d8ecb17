// Rows the scans and the worklist read, seeded with SQL: the domains that own
// them are not under test here.
#pragma once
#include <fmt/format.h>

#include <optional>
#include <string>

#include "fixture.hpp"

namespace talvenora::testing {

// SQL literal of an optional value.
inline std::string lit(const std::optional<std::string>& v) {
    // A missing value becomes the bare keyword NULL, while an empty string goes on to become ''.
    // The two stay distinct in the row, which the tests on blank names and phones rely on.
    if (!v) return "NULL";
    std::string out = "'";
    // Doubling each quote keeps the literal closed at the right place: O'Neil becomes 'O''Neil'.
    // Both branches build a std::string so that the conditional has one type.
    for (char c : *v) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}
inline std::string lit(std::optional<double> v) {
    return v ? fmt::format("{}", *v) : "NULL";
}
// A plain int converts equally well to either numeric optional, so lit(1) would not compile.
// Callers pass an optional of the exact type, and the int flags below go straight into the format.
inline std::string lit(std::optional<long long> v) {
    return v ? fmt::format("{}", *v) : "NULL";
}

// Each helper runs one INSERT through the fixture's sql(). Text and optional values must pass
// through lit(), because the format strings hold no quotes around their placeholders. Columns that
// are not named keep what the table gives them.
struct SeedingFixture : NotificationFixture {
    void patient(const std::string& id, const std::string& first, const std::string& last,
                 std::optional<std::string> phone = std::nullopt, std::optional<std::string> email = std::nullopt,
                 int deleted = 0) {
        sql(
            fmt::format("INSERT INTO patients (id, first_name, last_name, phone, email, is_deleted) "
                        "VALUES ({}, {}, {}, {}, {}, {})",
                        lit(id), lit(first), lit(last), lit(phone), lit(email), deleted));
    }
    // Without an alert level, min_stock_alert is NULL rather than 0, so an item with no threshold
    // differs from one whose threshold is zero.
    void item(const std::string& id, const std::string& name, const std::string& unit, double stock,
              double reserved = 0, std::optional<double> alert = std::nullopt, int active = 1) {
        sql(
            fmt::format("INSERT INTO inventory_items (id, name, unit, quantity_in_stock, reserved_quantity, "
                        "min_stock_alert, is_active) VALUES ({}, {}, {}, {}, {}, {}, {})",
                        lit(id), lit(name), lit(unit), stock, reserved, lit(alert), active));
    }
    void lot(const std::string& id, const std::string& item_id, const std::string& number, const std::string& expiry,
             double quantity) {
        sql(
            fmt::format("INSERT INTO inventory_lots (id, item_id, lot_number, expiry_date, quantity) "
                        "VALUES ({}, {}, {}, {}, {})",
                        lit(id), lit(item_id), lit(number), lit(expiry), quantity));
    }
    // The issue date is fixed, so only due and status place an invoice in time. A missing paid
    // amount is stored as NULL, not as 0.
    void invoice(const std::string& id, const std::string& number, const std::string& patient_id, double total,
                 std::optional<double> paid, std::optional<std::string> due, const std::string& status) {
        sql(
            fmt::format("INSERT INTO invoices (id, invoice_number, patient_id, issue_date, total, amount_paid, "
                        "due_date, status) VALUES ({}, {}, {}, '2026-01-01', {}, {}, {}, {})",
                        lit(id), lit(number), lit(patient_id), total, lit(paid), lit(due), lit(status)));
    }
    // The date and start are stored exactly as given, with no check, so a test can seed an
    // unreadable start such as "soon". The end is fixed at 23:59.
    void appointment(const std::string& id, const std::string& patient_id, const std::string& date,
                     const std::string& start, std::optional<long long> minutes_before = std::nullopt,
                     const std::string& status = "scheduled", const std::string& type = "consultation") {
        sql(
            fmt::format("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, "
                        "reminder_minutes_before, appointment_type) VALUES ({}, {}, {}, {}, '23:59', {}, {}, {})",
                        lit(id), lit(patient_id), lit(date), lit(start), lit(status), lit(minutes_before), lit(type)));
    }
    void followup(const std::string& id, const std::string& patient_id, const std::string& reason,
                  const std::string& due_at) {
        sql(fmt::format("INSERT INTO patient_followups (id, patient_id, reason, due_at) VALUES ({}, {}, {}, {})",
                        lit(id), lit(patient_id), lit(reason), lit(due_at)));
    }
    // The type lands in recare_type, and a missing next_due_at seeds a recall with no date.
    void recall(const std::string& id, const std::string& patient_id, const std::string& type,
                std::optional<std::string> next_due_at, int active = 1) {
        sql(
            fmt::format("INSERT INTO patient_recare (id, patient_id, recare_type, next_due_at, is_active) "
                        "VALUES ({}, {}, {}, {}, {})",
                        lit(id), lit(patient_id), lit(type), lit(next_due_at), active));
    }
    void planned(const std::string& appointment_id, const std::string& item_id, double quantity) {
        // The row id is made from both ids, so appointment a1 and item i1 give a1-i1. Planning the
        // same pair twice yields the same id again.
        sql(
            fmt::format("INSERT INTO appointment_materials_planned (id, appointment_id, item_id, quantity_planned) "
                        "VALUES ({}, {}, {}, {})",
                        lit(appointment_id + "-" + item_id), lit(appointment_id), lit(item_id), quantity));
    }
};

}  // namespace talvenora::testing
