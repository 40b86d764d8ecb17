/*
 * Ties seven dashboard and reporting command names to the functions that compute their answers. A
 * handler captures nothing: it reads what arguments its command takes, gets the pool from the
 * context of the call and returns the function's result unchanged.
 */
#include "billing/analytics.hpp"
#include "billing/commands.hpp"
#include "billing/prefactura.hpp"
#include "core/command.hpp"
#include "db/pool.hpp"

namespace talvenora::billing {

using core::Args;
using core::CommandContext;

void register_analytics_commands(core::CommandRegistry& r) {
    r.add("export_invoice_prefactura", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("invoiceId");
        return export_invoice_prefactura(*db::current_pool(cx), id);
    });
    r.add("get_dashboard_stats", [](CommandContext& cx, const Args&) { return get_dashboard_stats(*db::current_pool(cx)); });
    r.add("get_revenue_stats", [](CommandContext& cx, const Args&) { return get_revenue_stats(*db::current_pool(cx)); });
    r.add("get_monthly_trends", [](CommandContext& cx, const Args&) { return get_monthly_trends(*db::current_pool(cx)); });
    r.add("get_patient_cost_analysis",
          [](CommandContext& cx, const Args&) { return get_patient_cost_analysis(*db::current_pool(cx)); });
    r.add("get_top_services", [](CommandContext& cx, const Args& args) {
        // Both dates may be left out and are passed on unset rather than as empty texts, so
        // get_top_services itself sees whether it has a whole window or must use the current
        // month.
        auto from = args.optional<std::string>("dateFrom");
        auto to = args.optional<std::string>("dateTo");
        return get_top_services(*db::current_pool(cx), from, to);
    });
    r.add("get_financial_trends",
          [](CommandContext& cx, const Args&) { return get_financial_trends(*db::current_pool(cx)); });
}

}  // namespace talvenora::billing
