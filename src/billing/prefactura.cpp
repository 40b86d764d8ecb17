/*
 * Builds the JSON document of a pre-invoice from stored data without writing anything. The export
 * reads the invoice, its items and the receiver over one connection, lets that go, then reads the
 * issuer's branding from the personal database. From there on it works in memory, filling the
 * nested objects from the inside out and moving them into the document. Missing texts and numbers
 * that are not finite become null, so an incomplete invoice still yields the full set of keys.
 */
#include "billing/prefactura.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "billing/money.hpp"
#include "billing/records.hpp"
#include "branding/branding_store.hpp"
#include "core/command.hpp"
#include "core/refusals.hpp"
#include "db/db_error.hpp"

namespace talvenora::billing {

using core::CommandError;
using core::Json;

namespace {

// JSON has no notation for NaN or infinity, so these are turned into null explicitly.
Json prefactura_number(double x) {
    return std::isfinite(x) ? Json(x) : Json(nullptr);
}
Json text_or_null(const std::optional<std::string>& s) {
    return s ? Json(*s) : Json(nullptr);
}
bool blank(const std::optional<std::string>& s) {
    // An empty text counts as blank too, as all_of holds on an empty range. The lambda takes
    // unsigned char because isspace is undefined for negative values, which bytes above 127 can
    // be.
    return !s || std::all_of(s->begin(), s->end(), [](unsigned char c) { return std::isspace(c); });
}

// The one stored text the document words in Spanish: the materials line
// billing writes in English. Every other description, Spanish ones included,
// is handed over as stored.
std::string concept_description(const std::string& d) {
    // The match is case-sensitive and includes the trailing space: "Materials used: gauze" becomes
    // "Materiales utilizados: gauze".
    static constexpr std::string_view kEnglish = "Materials used: ";
    if (d.size() >= kEnglish.size() && d.compare(0, kEnglish.size(), kEnglish) == 0)
        return "Materiales utilizados: " + d.substr(kEnglish.size());
    return d;
}

// Filled by position in read_receiver, so the order of these fields must stay that of the selected
// columns.
struct Receiver {
    std::optional<std::string> postal_code, name, regimen, rfc, uso;
};

// None for an unknown or deleted patient. The export does not fail on that and writes the
// receiver's fields as null.
std::optional<Receiver> read_receiver(db::Connection& conn, const std::string& patient_id) {
    auto st = conn.prepare(
        "SELECT fiscal_postal_code, fiscal_name, fiscal_regimen, fiscal_rfc, fiscal_uso_cfdi FROM patients "
        "WHERE id = ? AND (is_deleted = 0 OR is_deleted IS NULL)");
    st.bind(1, patient_id);
    if (!st.step()) return std::nullopt;
    return Receiver{st.optional_text(0), st.optional_text(1), st.optional_text(2), st.optional_text(3),
                    st.optional_text(4)};
}

branding::Branding read_branding() {
    // Opened outside the try, so an error in opening passes through unchanged, while a database
    // error in acquiring or loading becomes the branding refusal.
    auto personal = branding::open_personal_db_pool();
    std::optional<branding::Branding> b;
    try {
        auto conn = personal->acquire();
        b = branding::load_branding(*conn);
    } catch (const db::DbError& e) {
        throw db::refusal_behind_code("FAILED_FETCH_BRANDING", e);
    }
    if (b) return *b;
    return branding::Branding{};  // texts empty, optional fields absent
}

}  // namespace

Json export_invoice_prefactura(db::Pool& pool, const std::string& invoice_id) {
    std::optional<Invoice> invoice;
    std::vector<InvoiceItem> items;
    std::optional<Receiver> receiver;
    {
        // The block ends the use of this connection before the branding database is opened.
        auto conn = pool.acquire();
        invoice = find_live_invoice(*conn, invoice_id);
        if (!invoice) throw core::refusal("INVOICE_NOT_FOUND");
        auto st = conn->prepare(
            "SELECT * FROM invoice_items WHERE invoice_id = ? AND (is_deleted = 0 OR is_deleted IS NULL) "
            "ORDER BY created_at");
        st.bind(1, invoice_id);
        while (st.step()) items.push_back(read_invoice_item(st));
        receiver = read_receiver(*conn, invoice->patient_id);
    }
    const branding::Branding brand = read_branding();

    const Invoice& inv = *invoice;
    const double raw_discount = inv.discount_amount.value_or(0.0);
    // The discount is capped at the subtotal: 150 on a subtotal of 100 is exported as 100. A NaN
    // subtotal sets no cap.
    double discount = (raw_discount < inv.subtotal || std::isnan(inv.subtotal)) ? raw_discount : inv.subtotal;
    // Phrased as a negation so that NaN falls to 0 together with negative values.
    if (!(discount > 0)) discount = 0;
    // The rate may be worked out from the tax amount, using the capped discount. The tax itself is
    // the stored amount and is not computed again.
    const double rate = effective_tax_rate(inv.tax_rate, inv.tax_amount, inv.subtotal, discount, inv.tax_base);
    const double tax = inv.tax_amount.value_or(0.0);

    Json conceptos = Json::array();
    for (const auto& item : items) {
        // Keys are assigned in ascending byte order in this and the following objects, as the
        // header promises; a new key belongs in its sorted place.
        Json c = Json::object();
        c["cantidad"] = prefactura_number(item.quantity);
        c["descripcion"] = concept_description(item.description);
        c["importe"] = prefactura_number(item.total);
        c["valor_unitario"] = prefactura_number(item.unit_price);
        conceptos.push_back(std::move(c));
    }

    Json emisor = Json::object();
    emisor["lugar_expedicion"] = text_or_null(brand.postal_code);
    // A fiscal name of nothing but spaces counts as missing and gives way to the practice name.
    emisor["nombre"] = blank(brand.fiscal_name) ? brand.practice_name : *brand.fiscal_name;
    emisor["regimen_fiscal"] = text_or_null(brand.regimen_fiscal);
    emisor["rfc"] = text_or_null(brand.tax_id);

    Json traslados = Json::array();
    // At a rate of 0 the list of taxes stays empty but present, and the total below is still
    // written.
    if (rate > 0) {
        Json t = Json::object();
        t["importe"] = prefactura_number(tax);
        t["impuesto"] = "IVA";
        // The stored rate is a percentage and the document takes a fraction: 16 becomes 0.16.
        t["tasa_o_cuota"] = prefactura_number(rate / 100);
        t["tipo_factor"] = "Tasa";
        traslados.push_back(std::move(t));
    }
    Json impuestos = Json::object();
    impuestos["total_impuestos_trasladados"] = prefactura_number(tax);
    impuestos["traslados"] = std::move(traslados);

    // A missing receiver becomes one with five absent fields, so the object below needs no second
    // form.
    const Receiver r = receiver.value_or(Receiver{});
    Json receptor = Json::object();
    receptor["domicilio_fiscal_receptor"] = text_or_null(r.postal_code);
    receptor["nombre"] = text_or_null(r.name);
    receptor["regimen_fiscal_receptor"] = text_or_null(r.regimen);
    receptor["rfc"] = text_or_null(r.rfc);
    receptor["uso_cfdi"] = text_or_null(r.uso);

    // The invoice's own currency wins, then the default of the branding, then USD. Blank texts are
    // skipped; a chosen one is copied without being trimmed or upper-cased.
    std::string moneda = "USD";
    if (!blank(inv.currency))
        moneda = *inv.currency;
    else if (!blank(brand.default_currency))
        moneda = *brand.default_currency;

    Json doc = Json::object();
    doc["aviso"] = "Datos para timbrado; NO es un CFDI timbrado";
    doc["conceptos"] = std::move(conceptos);
    doc["descuento"] = prefactura_number(discount);
    doc["emisor"] = std::move(emisor);
    doc["fecha"] = inv.issue_date;
    doc["folio"] = inv.invoice_number;
    doc["impuestos"] = std::move(impuestos);
    doc["moneda"] = moneda;
    doc["receptor"] = std::move(receptor);
    doc["subtotal"] = prefactura_number(inv.subtotal);
    doc["tipo"] = "prefactura-cfdi-4.0";
    doc["total"] = prefactura_number(inv.total);
    doc["version"] = "4.0";
    return doc;
}

}  // namespace talvenora::billing
