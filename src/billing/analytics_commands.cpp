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
}

}  // namespace talvenora::billing
