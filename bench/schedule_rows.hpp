// What the scheduling benchmarks share: a migrated, encrypted database opened
// as the application's, the text of a day counted from the first of January
// of a year, and numbered patients for their appointments to name.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/application.hpp"
#include "db/database.hpp"
#include "db/sqlite.hpp"
#include "support/temp_home.hpp"

namespace talvenora::bench {

struct ScheduleDatabase {
    testing::TempHome home;
    std::unique_ptr<app::Application> app = std::make_unique<app::Application>();
    std::shared_ptr<db::Pool> pool = db::open_database(std::nullopt, app->states, nullptr);
};

// "YYYY-MM-DD" of the n-th day after the first of January of `year`.
inline std::string day_text(int year, int n) {
    using namespace std::chrono;
    const year_month_day d{sys_days(year_month_day{std::chrono::year(year), month(1), day(1)}) + days(n)};
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
}

// Patients "patient-00000" … named Ana Ruiz0 …, in the caller's transaction.
inline void add_patients(db::Connection& conn, int count) {
    auto st = conn.prepare("INSERT INTO patients (id, first_name, last_name) VALUES (?, ?, ?)");
    for (int i = 0; i < count; ++i) {
        st.reset();
        st.bind(1, fmt::format("patient-{:05d}", i)).bind(2, "Ana").bind(3, fmt::format("Ruiz{}", i)).run();
    }
}

}  // namespace talvenora::bench
