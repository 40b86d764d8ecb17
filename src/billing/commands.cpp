/*
 * Ties the command names for invoices, payments and pending billing to the domain functions that
 * carry them out. A handler reads what arguments it takes by their camelCase keys, then gets the
 * pool from the context of the call and hands both to one billing function. Records come back
 * through a serialize function, while other results are returned as they are or, for removals, as
 * null. The lambdas capture nothing, so they carry no state from one call to the next.
 */
#include "billing/commands.hpp"

#include "billing/invoices.hpp"
#include "billing/ledger.hpp"
#include "core/command.hpp"
#include "db/pool.hpp"

namespace talvenora::billing {

using core::Args;
using core::CommandContext;
using core::Json;

namespace {

void add_creation_commands(core::CommandRegistry& r) {
    r.add("create_invoice", [](CommandContext& cx, const Args& args) {
        // The decoder turns the raw input object into a CreateInvoiceInput before the pool is
        // used, so create_invoice_tx receives a typed record.
        auto input = args.record<CreateInvoiceInput>("input", decode_create_invoice_input);
        return serialize_invoice(create_invoice_tx(*db::current_pool(cx), input));
    });
    r.add("create_invoice_from_appointment", [](CommandContext& cx, const Args& args) {
        auto appointment_id = args.required<std::string>("appointmentId");
        // Only the appointment id is required; a setting that is left out stays unset here, with
        // no default filled in, so bill_appointment can tell a missing tax rate from a rate of 0.
        BillingSettings s;
        s.tax_base = args.optional<std::string>("taxBase");
        s.tax_rate = args.optional<double>("taxRate");
        s.currency = args.optional<std::string>("currency");
        s.tax_rounding = args.optional<std::string>("taxRounding");
        s.language = args.optional<std::string>("language");
        return serialize_invoice(bill_appointment(*db::current_pool(cx), appointment_id, s));
    });
    r.add("bill_treatment_items", [](CommandContext& cx, const Args& args) {
        auto input = args.record<BillTreatmentItemsInput>("input", decode_bill_treatment_items_input);
        return serialize_invoice(bill_treatment_items(*db::current_pool(cx), input));
    });
}

void add_payment_commands(core::CommandRegistry& r) {
    r.add("add_payment", [](CommandContext& cx, const Args& args) {
        auto input = args.record<AddPaymentInput>("input", decode_add_payment_input);
        return serialize_payment(add_payment(*db::current_pool(cx), input));
    });
    r.add("void_payment", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("paymentId");
        // Unlike the result of add_payment, this one goes out as void_payment built it, without
        // serialize_payment.
        return void_payment(*db::current_pool(cx), id);
    });
    r.add("get_payments_by_invoice", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("invoiceId");
        // Starting from an empty array makes an invoice without payments answer [] instead of
        // null.
        Json out = Json::array();
        for (const auto& p : get_payments_by_invoice(*db::current_pool(cx), id)) out.push_back(serialize_payment(p));
        return out;
    });
}

void add_query_commands(core::CommandRegistry& r) {
    r.add("get_invoice", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        return get_invoice(*db::current_pool(cx), id);
    });
    r.add("get_invoices",
          [](CommandContext& cx, const Args&) { return list_invoices(*db::current_pool(cx), InvoiceList::All); });
    // The billing page's ledger: one page of the filtered rows with the
    // cards, totals and warnings of all of them.
    r.add("get_invoice_ledger", [](CommandContext& cx, const Args& args) {
        // A text filter that is left out becomes an empty string, so ledger_page cannot tell it
        // from one sent empty. The page size has no fallback and must be sent, while the offset
        // falls back to 0, the first row.
        LedgerFilters f;
        f.search = args.optional<std::string>("search").value_or("");
        f.status = args.optional<std::string>("status").value_or("");
        f.date_from = args.optional<std::string>("dateFrom").value_or("");
        f.date_to = args.optional<std::string>("dateTo").value_or("");
        f.patient_id = args.optional<std::string>("patientId").value_or("");
        f.method = args.optional<std::string>("method").value_or("");
        auto limit = args.required<std::int64_t>("limit");
        auto offset = args.optional<std::int64_t>("offset").value_or(0);
        return ledger_page(*db::current_pool(cx), f, limit, offset);
    });
    // The top search's invoices: only as many as it shows.
    r.add("search_invoices", [](CommandContext& cx, const Args& args) {
        auto query = args.required<std::string>("query");
        // Left out and empty mean the same to search_invoices: both arrive as a list with no
        // statuses.
        auto statuses = args.optional<std::vector<std::string>>("statuses").value_or(std::vector<std::string>{});
        auto limit = args.required<std::int64_t>("limit");
        return search_invoices(*db::current_pool(cx), query, statuses, limit);
    });
    // The four list commands share list_invoices and differ in the InvoiceList case; only the
    // status and patient cases pass a third argument, the value to match.
    r.add("get_invoices_by_status", [](CommandContext& cx, const Args& args) {
        auto status = args.required<std::string>("status");
        return list_invoices(*db::current_pool(cx), InvoiceList::ByStatus, status);
    });
    r.add("get_invoices_by_patient", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("patientId");
        return list_invoices(*db::current_pool(cx), InvoiceList::ByPatient, id);
    });
    r.add("get_deleted_patient_invoices", [](CommandContext& cx, const Args&) {
        return list_invoices(*db::current_pool(cx), InvoiceList::DeletedPatients);
    });
    r.add("get_pending_billing_for_patient", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("patientId");
        return get_pending_billing_for_patient(*db::current_pool(cx), id);
    });
}

void add_edit_commands(core::CommandRegistry& r) {
    r.add("update_invoice", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto input = args.record<UpdateInvoiceInput>("input", decode_update_invoice_input);
        return serialize_invoice(update_invoice(*db::current_pool(cx), id, input));
    });
    r.add("finalize_invoice", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        return serialize_invoice(finalize_invoice(*db::current_pool(cx), id));
    });
    r.add("delete_invoice", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_invoice(*db::current_pool(cx), id);
        // The deletion has no record to show, so the answer is an explicit JSON null.
        return Json(nullptr);
    });
    r.add("add_invoice_item", [](CommandContext& cx, const Args& args) {
        auto invoice_id = args.required<std::string>("invoiceId");
        auto input = args.record<CreateInvoiceItemInput>("input", decode_invoice_item_input);
        return serialize_invoice_item(add_invoice_item(*db::current_pool(cx), invoice_id, input));
    });
    r.add("remove_invoice_item", [](CommandContext& cx, const Args& args) {
        // Both ids are plain strings, so swapping them would still compile: remove_invoice_item
        // takes the line's id first, whereas add_invoice_item takes the invoice's id first.
        auto id = args.required<std::string>("id");
        auto invoice_id = args.required<std::string>("invoiceId");
        remove_invoice_item(*db::current_pool(cx), id, invoice_id);
        return Json(nullptr);
    });
    r.add("reconcile_invoice_materials", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("invoiceId");
        return reconcile_invoice_materials(*db::current_pool(cx), id);
    });
}

}  // namespace

// The grouping is only for reading: all four functions fill the same registry, and no command name
// occurs in two of them.
void register_billing_commands(core::CommandRegistry& registry) {
    add_creation_commands(registry);
    add_payment_commands(registry);
    add_query_commands(registry);
    add_edit_commands(registry);
}

}  // namespace talvenora::billing
