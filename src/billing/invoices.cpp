/*
 * Creates invoices and changes their lines, keeping the invoice row, its lines and the recorded
 * changes in one write transaction. Creation works out amounts and clinic defaults first, then
 * inserts the row under a freshly drawn number, followed by its lines. Appointments are turned
 * into an input for create_invoice_tx, while dental treatment items get a transaction of their own
 * that also links them to their lines. Later line changes share one order: test for payments, read
 * the legacy gaps, change the lines, raise a derivation intent, call rederive_invoice, record and
 * commit. The tests against double billing run before the transaction and again inside it, since
 * another writer may come in between.
 */
#include "billing/invoices.hpp"

#include <sqlcipher/sqlite3.h>

#include <cmath>
#include <ctime>
#include <set>

#include "billing/derivation.hpp"
#include "billing/money.hpp"
#include "billing/tx.hpp"
#include "core/bounds.hpp"
#include "core/clock.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "db/intent.hpp"
#include "db/natural_key.hpp"
#include "db/write_path.hpp"
#include "dental/invoice_link.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::billing {

using core::CommandError;
using core::Json;

namespace {

// Gives local time from core::Clock for the month in invoice numbers and the default issue date,
// so both follow the machine's time zone. localtime_r fills the caller's struct rather than a
// static one shared between threads.
std::tm local_now() {
    const std::time_t t = std::chrono::system_clock::to_time_t(core::Clock::now());
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

CommandError tax_rate_error(double rate) {
    return core::refusal("TAX_RATE_MUST_BETWEEN_0", {decimal_text(rate)});
}

// Accepts 0 to 100 with both ends included. NaN compares false with both limits, so without its
// own test it would pass as in range.
bool rate_out_of_range(double rate) {
    return std::isnan(rate) || rate < 0 || rate > 100;
}

// Has no is_deleted test, so the number of a deleted invoice counts as taken, just as
// next_invoice_number includes it in its count.
bool invoice_number_taken(db::Connection& conn, const std::string& number) {
    auto st = conn.prepare("SELECT 1 FROM invoices WHERE invoice_number = ? LIMIT 1");
    st.bind(1, number);
    return st.step();
}

// Inserts the invoice row, drawing a new number on each number collision
// (at most 100 retries). Returns the number written.
std::string insert_invoice_row(db::Connection& conn, const Invoice& inv) {
    // The first draw can be taken already, because numbers come from a row count: with 0001 and
    // 0003 present the count is 2, so 0003 is drawn, the UNIQUE constraint rejects it, and retry 1
    // draws 0004. Other failures, including a unique clash on another column, go on to the caller.
    std::string number = next_invoice_number(conn, 0);
    for (int retry = 0;;) {
        try {
            // Status draft and amount paid 0 are literals here, so inv.status and inv.amount_paid
            // are not read; the callers set the same values so that the invoice they return
            // matches the row. The 18 bound values therefore cover 20 columns.
            conn.prepare(
                    "INSERT INTO invoices (id, invoice_number, patient_id, appointment_id, status, issue_date, "
                    "due_date, subtotal, tax_rate, tax_amount, discount_amount, total, amount_paid, notes, tax_base, "
                    "currency, tax_rounding, created_at, updated_at, derivation) VALUES (?, ?, ?, ?, 'draft', ?, ?, ?, "
                    "?, ?, ?, ?, 0, ?, ?, ?, ?, ?, ?, ?)")
                .bind(1, inv.id)
                .bind(2, number)
                .bind(3, inv.patient_id)
                .bind(4, inv.appointment_id)
                .bind(5, inv.issue_date)
                .bind(6, inv.due_date)
                .bind(7, inv.subtotal)
                .bind(8, inv.tax_rate)
                .bind(9, inv.tax_amount)
                .bind(10, inv.discount_amount)
                .bind(11, inv.total)
                .bind(12, inv.notes)
                .bind(13, inv.tax_base)
                .bind(14, inv.currency)
                .bind(15, inv.tax_rounding)
                .bind(16, inv.created_at)
                .bind(17, inv.updated_at)
                .bind(18, kCurrentDerivationLevel)
                .run();
            return number;
        } catch (const db::DbError& e) {
            // Another writer took this number first: only then is a new one drawn.
            if (e.code() != SQLITE_CONSTRAINT_UNIQUE || retry >= 100 || !invoice_number_taken(conn, number)) throw;
            // The offset has to grow, because the failed insert added no row: with the same count
            // and the same offset the same number would be drawn again.
            ++retry;
            number = next_invoice_number(conn, retry);
        }
    }
}

// Writes one line under a fresh id and returns it. The total is passed in and not worked out here,
// so it must belong to the same quantity and unit price, and the amounts must already have gone
// through validate_item_amounts. Recording the change is also left to the caller.
InvoiceItem insert_line(db::Connection& conn, const std::string& invoice_id, const CreateInvoiceItemInput& in,
                        double total, const std::string& now) {
    InvoiceItem item;
    item.id = core::new_uuid();
    item.invoice_id = invoice_id;
    item.description = in.description;
    item.quantity = in.quantity;
    item.unit_price = in.unit_price;
    item.total = total;
    item.item_type = in.item_type;
    item.reference_id = in.reference_id;
    item.created_at = now;
    conn.prepare(
            "INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total, item_type, "
            "reference_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, item.id)
        .bind(2, item.invoice_id)
        .bind(3, item.description)
        .bind(4, item.quantity)
        .bind(5, item.unit_price)
        .bind(6, item.total)
        .bind(7, item.item_type)
        .bind(8, item.reference_id)
        .bind(9, item.created_at)
        .run();
    return item;
}

// The statement of "does a counting invoice bill this appointment" (?1).
std::string appointment_billed_sql() {
    // An appointment counts as billed in two ways: the invoice names it directly, or a live
    // service line of the invoice refers to it. Material lines carry the appointment id too but do
    // not count by themselves. Numbering the parameter lets one bound value serve both places.
    return "SELECT EXISTS (SELECT 1 FROM invoices inv WHERE " + invoice_counts_predicate("inv") +
           " AND (inv.appointment_id = ?1 OR EXISTS (SELECT 1 FROM invoice_items ii WHERE ii.invoice_id = inv.id AND "
           "ii.item_type = 'service' AND ii.reference_id = ?1 AND (ii.is_deleted = 0 OR ii.is_deleted IS NULL))))";
}

bool appointment_billed(db::Connection& conn, const std::string& appointment_id) {
    auto st = conn.prepare(appointment_billed_sql());
    st.bind(1, appointment_id);
    return st.step() && st.int64(0) != 0;
}

// Reads one optional text setting. No row, a NULL and a failed query give nullopt alike, so
// callers cannot tell them apart and go on without a default.
std::optional<std::string> first_text(db::Pool& pool, const char* sql) {
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare(sql);
        if (!st.step()) return std::nullopt;
        return st.optional_text(0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

CreateInvoiceItemInput decode_invoice_item_input(const Json& v) {
    core::Fields f(v);
    CreateInvoiceItemInput in;
    in.description = f.required<std::string>("description");
    in.quantity = f.required<double>("quantity");
    in.unit_price = f.required<double>("unit_price");
    in.item_type = f.optional<std::string>("item_type");
    in.reference_id = f.optional<std::string>("reference_id");
    return in;
}

// The patient and the items must be present. Where the optional fields stay empty,
// create_invoice_tx fills in issue date, rate, tax base, rounding and currency from defaults and
// takes the discount as 0; an empty due date, appointment or notes stays empty.
CreateInvoiceInput decode_create_invoice_input(const Json& v) {
    core::Fields f(v);
    CreateInvoiceInput in;
    in.patient_id = f.required<std::string>("patient_id");
    in.appointment_id = f.optional<std::string>("appointment_id");
    in.issue_date = f.optional<std::string>("issue_date");
    in.due_date = f.optional<std::string>("due_date");
    in.tax_rate = f.optional<double>("tax_rate");
    in.discount_amount = f.optional<double>("discount_amount");
    in.tax_base = f.optional<std::string>("tax_base");
    in.currency = f.optional<std::string>("currency");
    in.tax_rounding = f.optional<std::string>("tax_rounding");
    in.notes = f.optional<std::string>("notes");
    for (const Json& item : f.required<std::vector<Json>>("items")) in.items.push_back(decode_invoice_item_input(item));
    return in;
}

std::string local_date_today() {
    const std::tm tm = local_now();
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Builds the number from INV-, the local year and month, the first four characters of the device
// id in upper case, and a sequence. Machines whose ids start differently get separate sequences,
// and a new month starts at 0001 because the count is per prefix. The result is a proposal: the
// UNIQUE constraint met by insert_invoice_row decides whether it is free.
std::string next_invoice_number(db::Connection& conn, int attempt) {
    const std::tm tm = local_now();
    char ym[16];
    std::strftime(ym, sizeof ym, "%Y%m", &tm);
    std::string device = platform::get_device_id().substr(0, 4);
    // toupper is undefined for negative values other than EOF, so the char has to go through
    // unsigned char first.
    for (char& c : device) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string prefix = std::string("INV-") + ym + "-" + device + "-";
    auto st = conn.prepare("SELECT COUNT(*) FROM invoices WHERE invoice_number LIKE ?");
    st.bind(1, prefix + "%%");
    st.step();
    // With 7 rows under the prefix, attempt 0 gives 8, printed as 0008, and attempt 1 gives 0009.
    // Four digits are a minimum width: 12345 prints in full.
    const std::int64_t n = static_cast<std::int32_t>(st.int64(0)) + static_cast<std::int64_t>(attempt) + 1;
    char seq[32];
    std::snprintf(seq, sizeof seq, "%04lld", static_cast<long long>(n));
    return prefix + seq;
}

// No branding row, a NULL rate and a failed read give 0 alike, so invoicing goes on with a zero
// rate. The range is not checked here; create_invoice_tx and bill_treatment_items check the rate
// they end up with.
double read_default_tax_rate(db::Pool& pool) {
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare("SELECT default_tax_rate FROM branding LIMIT 1");
        if (!st.step()) return 0;
        return st.optional_real(0).value_or(0.0);
    } catch (const std::exception&) {
        return 0;
    }
}

std::optional<std::string> read_default_tax_base(db::Pool& pool) {
    return first_text(pool, "SELECT tax_base FROM branding LIMIT 1");
}

// An empty result leaves a new invoice without a currency, since its callers have no further
// fallback.
std::optional<std::string> read_default_currency(db::Pool& pool) {
    return normalize_currency_code(first_text(pool, "SELECT default_currency FROM branding LIMIT 1"));
}

// Returns up, down or nearest, and a text passed in takes precedence over the clinic's setting. No
// row or a NULL means nearest, but a failed read throws, unlike the other defaults: a silent
// fallback could compute the tax under a rounding other than the clinic's.
std::string read_default_tax_rounding(db::Pool& pool, const std::optional<std::string>& explicit_text) {
    auto mode_text = [](TaxRounding m) {
        return m == TaxRounding::Up ? "up" : m == TaxRounding::Down ? "down" : "nearest";
    };
    if (explicit_text) return mode_text(parse_tax_rounding(explicit_text));
    try {
        auto conn = pool.acquire();
        auto st = conn->prepare("SELECT tax_rounding FROM branding WHERE COALESCE(is_deleted, 0) = 0 LIMIT 1");
        if (!st.step()) return "nearest";
        auto v = st.optional_text(0);
        return v ? mode_text(parse_tax_rounding(v)) : "nearest";
    } catch (const std::exception& e) {
        // A read: the failure is the database's, never a refusal to pass on.
        throw core::refusal("FAILED_READ_CLINIC_TAX_ROUNDING", {e.what()});
    }
}

// Works out amounts and defaults before opening the write transaction, so bad input is refused
// before anything is written. inside_tx, if set, runs first in that transaction; when it throws,
// no row has been inserted and the commit is not reached. bill_appointment uses it to repeat its
// billed test.
Invoice create_invoice_tx(db::Pool& pool, const CreateInvoiceInput& input,
                          const std::function<void(db::Connection&)>& inside_tx) {
    Invoice inv;
    inv.id = core::new_uuid();
    const std::string now = core::rfc3339_now();
    inv.created_at = inv.updated_at = now;
    inv.issue_date = input.issue_date ? *input.issue_date : local_date_today();
    std::vector<double> totals;
    double sum = 0;
    for (const auto& item : input.items) {
        if (auto err = validate_item_amounts(item.quantity, item.unit_price)) throw *err;
        // totals runs parallel to input.items, so index i later gives the stored line the very
        // amount that went into the subtotal. Line totals of 60.00 and 15.50 give a subtotal of
        // 75.50.
        totals.push_back(line_total(item.quantity, item.unit_price));
        sum += totals.back();
    }
    core::check_amount("Invoice subtotal", sum);
    inv.subtotal = round_cents(sum);
    const double rate = input.tax_rate ? *input.tax_rate : read_default_tax_rate(pool);
    if (rate_out_of_range(rate)) throw tax_rate_error(rate);
    if (input.discount_amount) core::check_amount("Discount", *input.discount_amount);
    // Cut before it is compared, so the refusals, the totals and the stored value refer to the
    // same figure. A discount equal to the subtotal is accepted.
    const double discount = cut_discount(input.discount_amount.value_or(0.0));
    if (discount < 0) throw core::refusal("DISCOUNT_MUST_ZERO_POSITIVE_GOT", {decimal_text(discount)});
    if (discount > inv.subtotal)
        throw core::refusal("DISCOUNT_CANNOT_EXCEED_SUBTOTAL", {two_decimals(discount), two_decimals(inv.subtotal)});
    inv.tax_base = input.tax_base ? input.tax_base : read_default_tax_base(pool);
    inv.tax_rounding = read_default_tax_rounding(pool, input.tax_rounding);
    const auto [tax, total] = compute_invoice_totals(inv.subtotal, rate, discount, inv.tax_base, inv.tax_rounding);
    // A code for which normalize_currency_code gives nothing falls back to the clinic's default in
    // the same way as a missing one.
    inv.currency = normalize_currency_code(input.currency);
    if (!inv.currency) inv.currency = read_default_currency(pool);
    inv.patient_id = input.patient_id;
    inv.appointment_id = input.appointment_id;
    inv.status = "draft";
    inv.due_date = input.due_date;
    inv.tax_rate = rate;
    inv.tax_amount = tax;
    inv.discount_amount = discount;
    inv.total = total;
    inv.amount_paid = 0.0;
    inv.notes = input.notes;

    auto w = begin_write(pool, "FAILED_START_TRANSACTION");
    if (inside_tx) inside_tx(w->conn());
    inv.invoice_number = insert_invoice_row(w->conn(), inv);
    std::vector<InvoiceItem> lines;
    for (std::size_t i = 0; i < input.items.size(); ++i)
        lines.push_back(insert_line(w->conn(), inv.id, input.items[i], totals[i], now));
    // Recorded after insert_invoice_row has returned the number, so the recorded change carries
    // the number the row really got.
    w->record_update("invoices", inv.id, invoice_change_json(inv));
    w->log_change("invoices", inv.id, "create");
    for (const auto& line : lines) w->record_update("invoice_items", line.id, invoice_item_change_json(line));
    commit_write(*w, "FAILED_COMMIT_CREATE_INVOICE");
    return inv;
}

// Names the line of an appointment billed by its own fee: the trimmed service name, else the label
// for the type, else the type as stored. A blank service name counts as missing. Spanish is used
// for exactly "es" and English otherwise, so follow_up gives Seguimiento or Follow-up.
static std::string own_fee_line_name(const std::optional<std::string>& service_name, const std::string& type,
                                     const std::optional<std::string>& language) {
    if (service_name && !core::trim(*service_name).empty()) return core::trim(*service_name);
    struct Label {
        std::string_view stored, en, es;
    };
    // The appointment types the interface offers, and the spellings stored by
    // the sample appointments.
    static constexpr Label labels[] = {
        {"consultation", "Consultation", "Consulta"},
        {"follow-up", "Follow-up", "Seguimiento"},
        {"follow_up", "Follow-up", "Seguimiento"},
        {"procedure", "Procedure", "Procedimiento"},
        {"emergency", "Emergency", "Emergencia"},
        {"checkup", "Checkup", "Revisión"},
        {"check_up", "Checkup", "Revisión"},
        {"therapy", "Therapy", "Terapia"},
        {"other", "Other", "Otro"},
    };
    const bool es = language && *language == "es";
    for (const auto& label : labels)
        if (type == label.stored) return std::string(es ? label.es : label.en);
    return type;
}

// Turns an appointment into an invoice input and hands it to create_invoice_tx. Service rows
// become lines first, the appointment's own fee is the fallback, and used materials follow in both
// cases. Settings left empty are resolved to clinic defaults later, in create_invoice_tx. The
// first billed test saves the work for an appointment already invoiced; the one under the write
// lock decides.
Invoice bill_appointment(db::Pool& pool, const std::string& appointment_id, const BillingSettings& settings) {
    CreateInvoiceInput input;
    {
        auto conn = pool.acquire();
        if (appointment_billed(*conn, appointment_id))
            throw core::refusal("APPOINTMENT_ALREADY_INVOICE_CANCEL_EXISTING");
        auto st = conn->prepare(
            "SELECT a.patient_id, a.appointment_type, a.service_fee, a.date, s.name FROM appointments a LEFT JOIN "
            "services s ON s.id = a.service_id WHERE a.id = ? AND (a.is_deleted = 0 OR a.is_deleted IS NULL)");
        st.bind(1, appointment_id);
        if (!st.step()) throw core::refusal("APPOINTMENT_NOT_FOUND");
        input.patient_id = st.text(0);
        const std::string type = st.text(1);
        const std::optional<double> fee = st.optional_real(2);
        const std::string date = st.text(3);
        const std::optional<std::string> service_name = st.optional_text(4);
        // Which rows are visible follows the table's natural key when one is found, otherwise the
        // plain is_deleted test.
        const db::NaturalKey* key = db::natural_key_of_table("appointment_services");
        auto services = conn->prepare(
            "SELECT aps.service_id, s.name, aps.service_fee FROM appointment_services aps JOIN services s ON s.id = "
            "aps.service_id WHERE aps.appointment_id = ? AND " +
            (key ? db::natural_key_visible_clause(*key, "aps") : std::string("COALESCE(aps.is_deleted, 0) = 0")) +
            " ORDER BY aps.order_index ASC, aps.added_at ASC, aps.id ASC");
        services.bind(1, appointment_id);
        while (services.step())
            input.items.push_back({services.text(1) + " - " + date, 1, services.real(2), "service", appointment_id});
        // The own fee is billed only when no service line was found, so it never comes on top of
        // one; a NULL, zero or negative fee adds no line.
        if (input.items.empty() && fee && *fee > 0)
            input.items.push_back({own_fee_line_name(service_name, type, settings.language) + " - " + date, 1, *fee,
                                   "service", appointment_id});
        for (auto& line : used_material_lines(*conn, appointment_id)) input.items.push_back(std::move(line));
    }
    input.appointment_id = appointment_id;
    input.tax_rate = settings.tax_rate;
    input.tax_base = settings.tax_base;
    input.tax_rounding = settings.tax_rounding;
    input.currency = settings.currency;
    // The check is repeated under the write lock so that two billings of one
    // appointment that both passed the first check cannot both commit.
    return create_invoice_tx(pool, input, [&](db::Connection& conn) {
        if (appointment_billed(conn, appointment_id))
            throw core::refusal("APPOINTMENT_ALREADY_INVOICE_CANCEL_EXISTING");
    });
}

BillTreatmentItemsInput decode_bill_treatment_items_input(const Json& v) {
    core::Fields f(v);
    BillTreatmentItemsInput in;
    in.patient_id = f.required<std::string>("patient_id");
    in.item_ids = f.required<std::vector<std::string>>("item_ids");
    in.tax_rate = f.optional<double>("tax_rate");
    in.tax_base = f.optional<std::string>("tax_base");
    in.tax_rounding = f.optional<std::string>("tax_rounding");
    in.currency = f.optional<std::string>("currency");
    in.due_date = f.optional<std::string>("due_date");
    in.notes = f.optional<std::string>("notes");
    return in;
}

// Bills chosen dental treatment items in a transaction of its own, because the link written to
// dental_treatment_items has to be committed together with the lines. Items that are deleted,
// cancelled, of another patient or already billed are left out silently, and the call is refused
// when none remain. An id sent twice matches one row and so gives one line.
Invoice bill_treatment_items(db::Pool& pool, const BillTreatmentItemsInput& input) {
    if (input.item_ids.empty()) throw core::refusal("NO_TREATMENT_ITEMS_SELECTED_BILL");
    struct Line {
        std::string item_id;
        std::string description;
        double unit_price;
    };
    std::vector<Line> lines;
    {
        auto conn = pool.acquire();
        std::string marks;
        // Three ids give ?,?,? here. The patient takes place 1, so the ids are bound from place 2
        // on.
        for (std::size_t i = 0; i < input.item_ids.size(); ++i) marks += i ? ",?" : "?";
        auto st = conn->prepare("SELECT ti.id, ti.tooth_fdi, ti.cost, " + dental::invoice_still_counts_clause("ti") +
                                " AS invoice_item_id, p.name AS proc_name, p.default_cost AS proc_default_cost FROM "
                                "dental_treatment_items ti LEFT JOIN dental_procedures p ON p.id = ti.procedure_id "
                                "WHERE ti.patient_id = ? AND ti.is_deleted = 0 AND ti.status != 'cancelled' AND ti.id "
                                "IN (" +
                                marks + ")");
        st.bind(1, input.patient_id);
        for (std::size_t i = 0; i < input.item_ids.size(); ++i) st.bind(static_cast<int>(i) + 2, input.item_ids[i]);
        while (st.step()) {
            // Column 3 comes from invoice_still_counts_clause; a value there means the item is
            // already billed.
            if (!st.is_null(3)) continue;
            // The item's own cost comes first, then the procedure's default, then 0. A stored cost
            // of 0 is a value and does not fall through to the default.
            const double price = st.optional_real(2).value_or(st.optional_real(5).value_or(0.0));
            // Passing the price through line_total with quantity 1 lets one figure serve as both
            // unit price and line total.
            const double unit = line_total(1, price);
            if (auto err = validate_item_amounts(1, unit)) throw *err;
            std::string description = st.is_null(4) ? "Dental procedure" : st.text(4);
            // A procedure named Crown on tooth 14 becomes "Crown (tooth 14)"; without a tooth the
            // name stands alone.
            if (!st.is_null(1)) description += " (tooth " + std::to_string(st.int64(1)) + ")";
            lines.push_back({st.text(0), description, unit});
        }
    }
    if (lines.empty()) throw core::refusal("SELECTED_TREATMENT_ITEMS_ALREADY_BILLED");
    double sum = 0;
    for (const auto& l : lines) sum += l.unit_price;
    core::check_amount("Invoice subtotal", sum);
    Invoice inv;
    inv.subtotal = round_cents(sum);
    const double rate = input.tax_rate ? *input.tax_rate : read_default_tax_rate(pool);
    if (rate_out_of_range(rate)) throw tax_rate_error(rate);
    inv.tax_base = input.tax_base ? input.tax_base : read_default_tax_base(pool);
    inv.currency = normalize_currency_code(input.currency);
    if (!inv.currency) inv.currency = read_default_currency(pool);
    inv.tax_rounding = read_default_tax_rounding(pool, input.tax_rounding);
    const auto [tax, total] = compute_invoice_totals(inv.subtotal, rate, 0, inv.tax_base, inv.tax_rounding);
    inv.id = core::new_uuid();
    const std::string now = core::rfc3339_now();
    inv.created_at = inv.updated_at = now;
    inv.issue_date = local_date_today();
    inv.patient_id = input.patient_id;
    inv.status = "draft";
    inv.due_date = input.due_date;
    inv.tax_rate = rate;
    inv.tax_amount = tax;
    inv.discount_amount = 0.0;
    inv.total = total;
    inv.amount_paid = 0.0;
    inv.notes = input.notes;

    auto w = begin_write(pool, "FAILED_START_TRANSACTION");
    db::Connection& conn = w->conn();
    inv.invoice_number = insert_invoice_row(conn, inv);
    std::vector<InvoiceItem> written;
    for (const auto& l : lines) {
        // Repeats the billed test inside the write transaction, since another billing may have
        // linked the item after the first read. One clash refuses the whole invoice, and the rows
        // inserted so far are not committed.
        bool billed = false;
        try {
            auto st = conn.prepare("SELECT " + dental::invoice_still_counts_clause("t") +
                                   " FROM dental_treatment_items t WHERE "
                                   "t.id = ?");
            st.bind(1, l.item_id);
            billed = st.step() && !st.is_null(0);
        } catch (const db::DbError& e) {
            throw core::refusal("READING_TREATMENT_BILLED_FAILED", {l.item_id, e.what()});
        }
        if (billed) throw core::refusal("SELECTED_TREATMENT_ITEM_BILLED_CONCURRENTLY");
        InvoiceItem item = insert_line(conn, inv.id, {l.description, 1, l.unit_price, "dental_treatment", l.item_id},
                                       l.unit_price, now);
        // Ties the treatment item to its line, so that a later billing can find it taken;
        // remove_invoice_item clears the link again.
        conn.prepare("UPDATE dental_treatment_items SET invoice_item_id = ?, updated_at = datetime('now') WHERE id = ?")
            .bind(1, item.id)
            .bind(2, l.item_id)
            .run();
        written.push_back(std::move(item));
    }
    w->record_update("invoices", inv.id, invoice_change_json(inv));
    w->log_change("invoices", inv.id, "create");
    for (const auto& item : written) w->record_update("invoice_items", item.id, invoice_item_change_json(item));
    // reference_id can be dereferenced because insert_line copied the treatment item's id into it
    // for each of these lines.
    for (const auto& item : written)
        w->record_update("dental_treatment_items", *item.reference_id, Json{{"invoice_item_id", item.id}});
    commit_write(*w, "FAILED_COMMIT_BILL_TREATMENT_ITEMS");
    return inv;
}

// Builds lines from the recorded quantity and unit cost, for new invoices and for reconciliation
// alike. The order is by time of recording, with the id breaking ties so that repeated calls
// agree. The LEFT JOIN keeps entries without an inventory item, which take their expense
// description or else the fixed kOtherExpenseLine text.
std::vector<CreateInvoiceItemInput> used_material_lines(db::Connection& conn, const std::string& appointment_id) {
    auto st = conn.prepare(
        "SELECT i.name, u.quantity_used, u.unit_cost, u.other_expense_description FROM appointment_materials_used u "
        "LEFT JOIN inventory_items i ON u.item_id = i.id WHERE u.appointment_id = ? AND (u.is_deleted = 0 OR "
        "u.is_deleted IS NULL) ORDER BY u.created_at ASC, u.id ASC");
    st.bind(1, appointment_id);
    std::vector<CreateInvoiceItemInput> out;
    while (st.step()) {
        std::string description = !st.is_null(0) ? st.text(0) : !st.is_null(3) ? st.text(3) : kOtherExpenseLine;
        // The appointment id as reference is what MaterialTotalsReader and
        // reconcile_invoice_materials match on to find these lines again.
        out.push_back({description, st.real(1), st.real(2), "material", appointment_id});
    }
    return out;
}

// Prepares both statements once so that read can be called for many invoices. They belong to the
// connection, which therefore has to outlive the reader. The invoiced sum includes material lines
// with no reference as well as those naming the appointment.
MaterialTotalsReader::MaterialTotalsReader(db::Connection& conn)
    : recorded_(conn.prepare(
          "SELECT CAST(COALESCE(u.quantity_used, 0) AS REAL), CAST(COALESCE(u.unit_cost, 0) AS REAL) FROM "
          "appointment_materials_used u WHERE u.appointment_id = ? AND (u.is_deleted = 0 OR u.is_deleted IS NULL)")),
      invoiced_(conn.prepare(
          "SELECT CAST(COALESCE((SELECT SUM(COALESCE(ii.total, 0)) FROM invoice_items ii WHERE ii.invoice_id = ?2 AND "
          "ii.item_type = 'material' AND (ii.is_deleted = 0 OR ii.is_deleted IS NULL) AND (ii.reference_id = ?1 OR "
          "ii.reference_id IS NULL)), 0) AS REAL)")) {}

// SQLite refuses to bind to a statement that has been stepped and not reset, hence the resets
// before each use. In invoiced_ the appointment is ?1 and the invoice ?2, the reverse of the
// argument order.
std::pair<double, double> MaterialTotalsReader::read(const std::string& invoice_id, const std::string& appointment_id) {
    recorded_.reset();
    recorded_.bind(1, appointment_id);
    // Adds up a line_total per row, the same way the invoice lines are priced, so that unchanged
    // materials come to the same cents on both sides.
    double recorded = 0;
    while (recorded_.step()) recorded += line_total(recorded_.real(0), recorded_.real(1));
    invoiced_.reset();
    invoiced_.bind(1, appointment_id);
    invoiced_.bind(2, invoice_id);
    // A SELECT without FROM yields exactly one row, and COALESCE turns the sum of no lines into 0,
    // so the step result needs no test.
    invoiced_.step();
    return {round_cents(recorded), round_cents(invoiced_.real(0))};
}

std::pair<double, double> invoice_material_totals(db::Connection& conn, const std::string& invoice_id,
                                                  const std::string& appointment_id) {
    return MaterialTotalsReader(conn).read(invoice_id, appointment_id);
}

// Refuses (inside the caller's transaction, so nothing is kept) an invoice
// whose lines now add up past the largest amount kept.
namespace {
// Has to run after rederive_invoice, because it reads the subtotal stored on the row. A NULL
// counts as 0, and a missing row passes.
void check_invoice_subtotal(db::Connection& conn, const std::string& invoice_id) {
    auto st = conn.prepare("SELECT CAST(COALESCE(subtotal, 0) AS REAL) FROM invoices WHERE id = ?");
    st.bind(1, invoice_id);
    if (st.step()) core::check_amount("Invoice subtotal", st.real(0));
}
}  // namespace

// Keeps the lines of an invoice with money recorded from being changed. Callers run it inside the
// write transaction, so that no payment can come between the test and the change. A missing or
// deleted invoice is refused first, and a NULL amount counts as 0.
void ensure_no_recorded_payments(db::Connection& conn, const std::string& invoice_id) {
    auto st = conn.prepare(
        "SELECT CAST(COALESCE(amount_paid, 0) AS REAL) FROM invoices WHERE id = ? AND (is_deleted = 0 OR is_deleted "
        "IS NULL)");
    st.bind(1, invoice_id);
    if (!st.step()) throw core::refusal("INVOICE_NOT_FOUND");
    if (st.real(0) > 0) throw core::refusal("INVOICE_RECORDED_PAYMENTS_VOID_PAYMENTS");
}

// Prices the line before opening the transaction. Inside, the order matters: the gaps are read
// before the insert, and rederive_invoice runs after it so that the new line is counted. The
// subtotal is checked on the result, and a refusal there drops the inserted line with the
// transaction.
InvoiceItem add_invoice_item(db::Pool& pool, const std::string& invoice_id, const CreateInvoiceItemInput& input) {
    if (auto err = validate_item_amounts(input.quantity, input.unit_price)) throw *err;
    const std::string now = core::rfc3339_now();
    const double total = line_total(input.quantity, input.unit_price);
    auto w = begin_write(pool, "FAILED_START_ADD_INVOICE_ITEM");
    ensure_no_recorded_payments(w->conn(), invoice_id);
    const LegacyGaps gaps = read_legacy_gaps(w->conn(), invoice_id);
    InvoiceItem item = insert_line(w->conn(), invoice_id, input, total, now);
    db::raise_intent(w->conn(), "invoice", invoice_id, "derivation", 1);
    rederive_invoice(w->conn(), invoice_id, gaps);
    check_invoice_subtotal(w->conn(), invoice_id);
    record_invoice_row_update(w->conn(), invoice_id, w->device_id());
    w->record_update("invoice_items", item.id, invoice_item_change_json(item));
    commit_write(*w, "FAILED_COMMIT_ADD_INVOICE_ITEM");
    return item;
}

// Marks a line deleted rather than removing the row, and frees the treatment items billed through
// it so they can be billed again. The line id comes first in the arguments, the invoice id second.
void remove_invoice_item(db::Pool& pool, const std::string& line_id, const std::string& invoice_id) {
    const std::string now = core::rfc3339_now();
    auto w = begin_write(pool, "FAILED_START_REMOVE_INVOICE_ITEM");
    db::Connection& conn = w->conn();
    ensure_no_recorded_payments(conn, invoice_id);
    // The line must be a live line of the named invoice: a line of another
    // invoice (perhaps a paid one) is never removed through this one.
    {
        auto st =
            conn.prepare("SELECT 1 FROM invoice_items WHERE id = ? AND invoice_id = ? AND COALESCE(is_deleted, 0) = 0");
        st.bind(1, line_id);
        st.bind(2, invoice_id);
        if (!st.step()) throw core::refusal("INVOICE_LINE_NOT_FOUND_INVOICE");
    }
    {
        auto st =
            conn.prepare("SELECT COUNT(*) FROM invoice_items WHERE invoice_id = ? AND COALESCE(is_deleted, 0) = 0");
        st.bind(1, invoice_id);
        st.step();
        // The count still includes the line to be removed: 2 leaves one and passes, 1 would leave
        // none and is refused.
        if (st.int64(0) < 2) throw core::refusal("INVOICE_MUST_KEEP_LEAST_LINE");
    }
    const LegacyGaps gaps = read_legacy_gaps(conn, invoice_id);
    conn.prepare(
            "UPDATE invoice_items SET is_deleted = 1, sync_version = COALESCE(sync_version, 0) + 1, "
            "last_modified_device = ?, updated_at = ? WHERE id = ? AND invoice_id = ? AND COALESCE(is_deleted, 0) = 0")
        .bind(1, w->device_id())
        .bind(2, now)
        .bind(3, line_id)
        .bind(4, invoice_id)
        .run();
    // Collected before the links are cleared, because afterwards nothing ties these items to the
    // line, and their ids are needed again to record the change.
    std::vector<std::string> items;
    {
        auto st = conn.prepare(
            "SELECT id FROM dental_treatment_items WHERE invoice_item_id = ? AND COALESCE(is_deleted, 0) = 0");
        st.bind(1, line_id);
        while (st.step()) items.push_back(st.text(0));
    }
    for (const auto& id : items)
        conn.prepare("UPDATE dental_treatment_items SET invoice_item_id = NULL, updated_at = ? WHERE id = ?")
            .bind(1, now)
            .bind(2, id)
            .run();
    db::raise_intent(conn, "invoice", invoice_id, "derivation", 1);
    rederive_invoice(conn, invoice_id, gaps);
    record_invoice_row_update(conn, invoice_id, w->device_id());
    db::log_child_row_delete(conn, "invoice_items", line_id, w->device_id());
    for (const auto& id : items) {
        w->record_update("dental_treatment_items", id, Json{{"invoice_item_id", nullptr}});
        w->log_change("dental_treatment_items", id, "update");
    }
    commit_write(*w, "FAILED_COMMIT_REMOVE_INVOICE_ITEM");
    // The audit entry follows the commit, so a removal that fails leaves none; an error at this
    // point no longer undoes the removal.
    auto conn2 = pool.acquire();
    db::audit_row_delete(*conn2, "invoice_items", line_id);
}

namespace {

// diverged says that the totals differed, corrected that the lines were rebuilt. blocked_reason is
// null unless a rebuild was needed but not allowed, and previous_invoiced_total keeps the figure
// from before a correction.
Json reconcile_reply(const std::string& id, bool diverged, bool corrected, double recorded, double invoiced,
                     double previous, const std::optional<std::string>& reason) {
    Json j = Json::object();
    j["invoice_id"] = id;
    j["diverged"] = diverged;
    j["corrected"] = corrected;
    j["recorded_total"] = recorded;
    j["invoiced_total"] = invoiced;
    j["previous_invoiced_total"] = previous;
    j["blocked_reason"] = reason ? Json(*reason) : Json(nullptr);
    return j;
}

}  // namespace

// Brings the material lines of an invoice back to what its appointment records, by replacing the
// whole set rather than patching single lines. A first comparison on a pooled connection ends the
// call when nothing differs. The blocked replies and the amount refusals come before the first
// write, so leaving without a commit loses nothing.
Json reconcile_invoice_materials(db::Pool& pool, const std::string& invoice_id) {
    std::string appointment_id;
    double recorded = 0;
    double invoiced = 0;
    {
        auto conn = pool.acquire();
        auto inv = find_live_invoice(*conn, invoice_id);
        if (!inv) throw core::refusal("INVOICE_NOT_FOUND");
        // An invoice without an appointment has no recorded materials to compare with, so it
        // reports zeros and no divergence.
        if (!inv->appointment_id) return reconcile_reply(invoice_id, false, false, 0, 0, 0, std::nullopt);
        appointment_id = *inv->appointment_id;
        std::tie(recorded, invoiced) = invoice_material_totals(*conn, invoice_id, appointment_id);
        // Both totals are rounded to cents, so half a cent separates equal from different: 42.50
        // against 42.50 stops here, 42.51 goes on. The negated form also makes a NaN difference
        // count as no divergence.
        if (!(std::fabs(recorded - invoiced) >= 0.005))
            return reconcile_reply(invoice_id, false, false, recorded, invoiced, invoiced, std::nullopt);
    }
    const std::string now = core::rfc3339_now();
    auto w = begin_write(pool, "FAILED_START_RECONCILE_INVOICE_MATERIALS");
    db::Connection& conn = w->conn();
    auto blocked = [&](const char* reason) {
        return reconcile_reply(invoice_id, true, false, recorded, invoiced, invoiced, std::string(reason));
    };
    {
        auto st = conn.prepare(
            "SELECT status, CAST(COALESCE(amount_paid, 0) AS REAL) FROM invoices WHERE id = ? AND (is_deleted = 0 OR "
            "is_deleted IS NULL)");
        st.bind(1, invoice_id);
        if (!st.step()) throw core::refusal("INVOICE_NOT_FOUND");
        // Tested inside the write transaction, so the state is current when the lines are
        // replaced. A partly paid invoice is reported as paid too, since one recorded amount is
        // enough to block.
        if (st.text(0) == "cancelled") return blocked("cancelled");
        if (st.real(1) > 0) return blocked("paid");
    }
    std::vector<std::string> replaced;
    {
        // Uses the same match as the invoiced sum in MaterialTotalsReader. If the two drifted
        // apart, lines would be summed but not replaced, and the totals would still differ after a
        // rebuild.
        auto st = conn.prepare(
            "SELECT id FROM invoice_items WHERE invoice_id = ?1 AND item_type = 'material' AND (is_deleted = 0 OR "
            "is_deleted IS NULL) AND (reference_id = ?2 OR reference_id IS NULL)");
        st.bind(1, invoice_id);
        st.bind(2, appointment_id);
        while (st.step()) replaced.push_back(st.text(0));
    }
    std::int64_t live = 0;
    {
        auto st =
            conn.prepare("SELECT COUNT(*) FROM invoice_items WHERE invoice_id = ? AND COALESCE(is_deleted, 0) = 0");
        st.bind(1, invoice_id);
        st.step();
        live = st.int64(0);
    }
    const auto rebuilt = used_material_lines(conn, appointment_id);
    // The lines left afterwards are live plus rebuilt minus replaced. With 3 live, 2 replaced and
    // none rebuilt, 1 stays and the call goes on; with 2 live it would be 0 and is blocked.
    if (live + static_cast<std::int64_t>(rebuilt.size()) - static_cast<std::int64_t>(replaced.size()) <= 0)
        return blocked("would_empty_invoice");
    for (const auto& line : rebuilt)
        if (auto err = validate_item_amounts(line.quantity, line.unit_price)) throw *err;
    // Taken before a line changes, so rederive_invoice gets the state the invoice had before the
    // rebuild.
    const LegacyGaps gaps = read_legacy_gaps(conn, invoice_id);
    for (const auto& id : replaced)
        conn.prepare(
                "UPDATE invoice_items SET is_deleted = 1, sync_version = COALESCE(sync_version, 0) + 1, "
                "last_modified_device = ?, updated_at = ? WHERE id = ?")
            .bind(1, w->device_id())
            .bind(2, now)
            .bind(3, id)
            .run();
    std::vector<InvoiceItem> added;
    for (const auto& line : rebuilt)
        added.push_back(insert_line(conn, invoice_id, line, line_total(line.quantity, line.unit_price), now));
    db::raise_intent(conn, "invoice", invoice_id, "derivation", 1);
    rederive_invoice(conn, invoice_id, gaps);
    check_invoice_subtotal(conn, invoice_id);
    record_invoice_row_update(conn, invoice_id, w->device_id());
    for (const auto& id : replaced) db::log_child_row_delete(conn, "invoice_items", id, w->device_id());
    for (const auto& item : added) w->record_update("invoice_items", item.id, invoice_item_change_json(item));
    commit_write(*w, "FAILED_COMMIT_RECONCILE_INVOICE_MATERIALS");
    auto after = pool.acquire();
    for (const auto& id : replaced) db::audit_row_delete(*after, "invoice_items", id);
    // The totals are read again from the committed rows, so the reply shows what the rebuild
    // achieved, while invoiced still holds the figure from before it.
    const auto [r2, i2] = invoice_material_totals(*after, invoice_id, appointment_id);
    return reconcile_reply(invoice_id, true, true, r2, i2, invoiced, std::nullopt);
}

}  // namespace talvenora::billing
