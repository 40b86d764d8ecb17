// A migrated database with one patient, the clock pinned to a local noon and
// a fixed machine id, and helpers that seed the rows billing only reads.
#pragma once
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <string>

#include "core/clock.hpp"
#include "platform/machine_id.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {

class BillingFixture : public CommandFixture {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        setenv("TALVENORA_MACHINE_ID", "billing-test-machine", 1);
        std::tm tm{};
        tm.tm_year = 2025 - 1900;
        tm.tm_mon = 2;
        tm.tm_mday = 14;
        tm.tm_hour = 12;
        const auto t = std::chrono::system_clock::from_time_t(timegm(&tm));
        core::Clock::set_source([t] { return t; });
        CommandFixture::SetUp();
        sql("INSERT INTO patients (id, first_name, last_name) VALUES ('p1', 'Ana', 'Ruiz')");
    }
    void TearDown() override {
        CommandFixture::TearDown();
        core::Clock::set_source({});
        unsetenv("TALVENORA_MACHINE_ID");
    }

    // "INV-202503-<first four of the device id, upper case>-"
    static std::string number_prefix() {
        std::string d = platform::get_device_id().substr(0, 4);
        for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return "INV-202503-" + d + "-";
    }

    core::Json line(const std::string& description, double quantity, double price, const core::Json& type = nullptr,
                    const core::Json& reference = nullptr) {
        return {{"description", description},
                {"quantity", quantity},
                {"unit_price", price},
                {"item_type", type},
                {"reference_id", reference}};
    }
    // A draft invoice for p1 with the given lines; its id.
    std::string invoice(core::Json items, core::Json extra = core::Json::object()) {
        extra["patient_id"] = "p1";
        extra["items"] = std::move(items);
        if (!extra.contains("tax_rate")) extra["tax_rate"] = 0;
        return ok("create_invoice", {{"input", extra}})["id"].get<std::string>();
    }
    // The same with the lines written in braces, always an array of them: as
    // a plain Json parameter, `{line(...)}` of one line is, to some compilers,
    // a copy of that line instead.
    std::string invoice(std::initializer_list<core::Json> items, core::Json extra = core::Json::object()) {
        core::Json lines = core::Json::array();
        for (const auto& item : items) lines.push_back(item);
        return invoice(std::move(lines), std::move(extra));
    }
    core::Json pay(const std::string& invoice_id, double amount, const core::Json& key = nullptr) {
        return ok(
            "add_payment",
            {{"input",
              {{"invoice_id", invoice_id}, {"amount", amount}, {"payment_method", "cash"}, {"idempotency_key", key}}}});
    }
    // A completed appointment of p1 on 2025-03-14.
    void appointment(const std::string& id, const std::string& extra_columns = "",
                     const std::string& extra_values = "") {
        sql("INSERT INTO appointments (id, patient_id, date, start_time, end_time, status, appointment_type" +
            extra_columns + ") VALUES ('" + id +
            "', 'p1', '2025-03-14', '09:00', '09:30', 'completed', 'consultation'" + extra_values + ")");
    }
    double real(const std::string& q) {
        auto conn = pool().acquire();
        auto st = conn->prepare(q);
        return st.step() ? st.real(0) : -1;
    }
};

}  // namespace talvenora::testing
