/*
 * Ties the analytics and material-usage command names to the functions of analytics.hpp, plus the
 * prefactura export. A handler fetches the pool when it is called, not at registration, and
 * returns the function's result unchanged. No range, order or window check is made here: dates,
 * limits and day counts go on exactly as read, so rules about them belong to the functions that
 * use them.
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
    r.add("get_dashboard_stats",
          [](CommandContext& cx, const Args&) { return get_dashboard_stats(*db::current_pool(cx)); });
    r.add("get_revenue_stats",
          [](CommandContext& cx, const Args&) { return get_revenue_stats(*db::current_pool(cx)); });
    r.add("get_monthly_trends",
          [](CommandContext& cx, const Args&) { return get_monthly_trends(*db::current_pool(cx)); });
    r.add("get_report_figures", [](CommandContext& cx, const Args& args) {
        // Each date is read on its own and passed on unset when absent, which lets
        // get_report_figures tell all time (neither date) from a half-given period, which it
        // refuses.
        auto from = args.optional<std::string>("dateFrom");
        auto to = args.optional<std::string>("dateTo");
        return get_report_figures(*db::current_pool(cx), from, to);
    });
    r.add("get_patient_cost_analysis",
          [](CommandContext& cx, const Args&) { return get_patient_cost_analysis(*db::current_pool(cx)); });
    r.add("get_top_services", [](CommandContext& cx, const Args& args) {
        auto from = args.optional<std::string>("dateFrom");
        auto to = args.optional<std::string>("dateTo");
        return get_top_services(*db::current_pool(cx), from, to);
    });
    r.add("get_monthly_material_usage", [](CommandContext& cx, const Args& args) {
        auto months = args.required<int>("months");
        return get_monthly_material_usage(*db::current_pool(cx), months);
    });
    r.add("get_material_usage_traceability", [](CommandContext& cx, const Args& args) {
        auto item = args.required<std::string>("itemId");
        // Unlike the dates of get_top_services, both ends are required here. Item, start and end
        // are all strings, so only their order in the call keeps them apart.
        auto from = args.required<std::string>("dateFrom");
        auto to = args.required<std::string>("dateTo");
        return get_material_usage_traceability(*db::current_pool(cx), item, from, to);
    });
    r.add("get_upcoming_reservations", [](CommandContext& cx, const Args& args) {
        auto days = args.required<int>("daysAhead");
        return get_upcoming_reservations(*db::current_pool(cx), days);
    });
    r.add("get_top_used_materials", [](CommandContext& cx, const Args& args) {
        // The row limit must come from the caller, as no default is applied here.
        auto limit = args.required<int>("limit");
        auto from = args.required<std::string>("dateFrom");
        auto to = args.required<std::string>("dateTo");
        return get_top_used_materials(*db::current_pool(cx), limit, from, to);
    });
    r.add("get_service_capacity_overview",
          [](CommandContext& cx, const Args&) { return get_service_capacity_overview(*db::current_pool(cx)); });
    r.add("get_financial_trends",
          [](CommandContext& cx, const Args&) { return get_financial_trends(*db::current_pool(cx)); });
}

}  // namespace talvenora::billing
