// The fiscal pre-invoice through the dispatcher, compared byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fixture.hpp"

namespace talvenora::testing {
namespace {

// Writes an invoice and its lines straight into the tables, exports it as a pre-invoice and checks
// the document, in two cases as one whole text. The cases cover what the export decides for
// itself: the order and wording of lines, the inferred tax rate, the limits on the discount, and
// the fallbacks for names and currency. The invoice id is fixed at i1, so a test seeds one
// invoice, which comes before its lines. The practice's own data comes from save_branding, and a
// test that skips that call gets an issuer without data.
class PrefacturaTest : public BillingFixture {
protected:
    // An invoice row of p1 written directly, so that every stored figure is
    // exactly what the case needs.
    void seed_invoice(const std::string& figures) {
        // The text supplies, in this order, subtotal, tax rate, tax amount, discount, total,
        // currency and tax base, as raw SQL. Strings therefore need their quotes, and NULL can be
        // passed.
        sql("INSERT INTO invoices (id, invoice_number, patient_id, status, issue_date, subtotal, tax_rate, "
            "tax_amount, discount_amount, total, currency, tax_base) VALUES ('i1', 'INV-1', 'p1', 'draft', "
            "'2025-03-14', " +
            figures + ")");
    }
    void seed_line(const std::string& id, const std::string& description, const std::string& created_at,
                   int deleted = 0) {
        // Quantity, price and total are the same for each line, 2 at 25.5 making 51, so lines
        // differ only in text, time and the deleted mark.
        sql("INSERT INTO invoice_items (id, invoice_id, description, quantity, unit_price, total, created_at, "
            "is_deleted) VALUES ('" +
            id + "', 'i1', '" + description + "', 2, 25.5, 51, '" + created_at + "', " + std::to_string(deleted) + ")");
    }
    // Dumped to text so that the comparison also sees what JSON equality can hide, such as 16.0
    // against 16.
    std::string exported() { return ok("export_invoice_prefactura", {{"invoiceId", "i1"}}).dump(); }
};

TEST_F(PrefacturaTest, NoBrandingDeletedPatientInferredRateAndCappedDiscount) {
    // rate 0 with a tax of 16 on 100 gives 0.16; a discount of 150 on 100 is 100.
    seed_invoice("100, 0, 16, 150, 16, 'MXN', NULL");
    // Inserted out of order on purpose: the document must follow created_at, giving l1, l2, l4,
    // l5. The deleted l3 has the earliest time and would come first if it were let in.
    seed_line("l2", "Materials used: gauze", "2025-03-14 10:00:00");
    seed_line("l1", "Cleaning", "2025-03-14 09:00:00");
    seed_line("l3", "Removed line", "2025-03-14 08:00:00", 1);
    // A lower-case start here, and a missing space after the colon in l5, are near misses that
    // keep their English text.
    seed_line("l4", "materials used: lower", "2025-03-14 11:00:00");
    seed_line("l5", "Materials used:gauze", "2025-03-14 12:00:00");
    // The tax code is filled in so that its absence from the document means something: for a
    // removed patient the receiver's fields are all null.
    sql("UPDATE patients SET is_deleted = 1, fiscal_rfc = 'XAXX010101000' WHERE id = 'p1'");
    // The trailing underscore is needed because concept is a keyword since C++20.
    auto concept_ = [&](const std::string& d) {
        return R"({"cantidad":2.0,"descripcion":")" + d + R"(","importe":51.0,"valor_unitario":25.5})";
    };
    // Without branding the issuer's name is an empty text while its other fields are null. The
    // total stays at the stored 16, not worked out again from the subtotal and the capped
    // discount.
    EXPECT_EQ(
        exported(),
        R"({"aviso":"Datos para timbrado; NO es un CFDI timbrado","conceptos":[)" + concept_("Cleaning") + "," +
            concept_("Materiales utilizados: gauze") + "," + concept_("materials used: lower") + "," +
            concept_("Materials used:gauze") +
            R"(],"descuento":100.0,"emisor":{"lugar_expedicion":null,"nombre":"","regimen_fiscal":null,"rfc":null},)"
            R"("fecha":"2025-03-14","folio":"INV-1","impuestos":{"total_impuestos_trasladados":16.0,)"
            R"("traslados":[{"importe":16.0,"impuesto":"IVA","tasa_o_cuota":0.16,"tipo_factor":"Tasa"}]},)"
            R"("moneda":"MXN","receptor":{"domicilio_fiscal_receptor":null,"nombre":null,)"
            R"("regimen_fiscal_receptor":null,"rfc":null,"uso_cfdi":null},"subtotal":100.0,)"
            R"("tipo":"prefactura-cfdi-4.0","total":16.0,"version":"4.0"})");
}

// Only the English materials line is worded in Spanish; every other
// description, a Spanish one or a near miss of the English one, is handed
// over as stored.
TEST_F(PrefacturaTest, OnlyTheEnglishMaterialsLineIsWordedInSpanish) {
    seed_invoice("100, 0, 0, 0, 100, 'MXN', NULL");
    // Pairs of the stored text and the text expected in the document. The third shows that only
    // the opening words are replaced, once, and the second that nothing need follow them.
    const std::pair<std::string, std::string> cases[] = {
        {"Materials used: Resina (2025-03-14)", "Materiales utilizados: Resina (2025-03-14)"},
        {"Materials used: ", "Materiales utilizados: "},
        {"Materials used: Materials used: x", "Materiales utilizados: Materials used: x"},
        {"Materiales utilizados: Resina", "Materiales utilizados: Resina"},
        {"Materiales usados: Resina", "Materiales usados: Resina"},
        {"Other expense", "Other expense"},
        {"Otro gasto", "Otro gasto"},
        {"Materials used", "Materials used"},
        {" Materials used: gauze", " Materials used: gauze"},
        {"MATERIALS USED: gauze", "MATERIALS USED: gauze"},
    };
    int n = 0;
    for (const auto& [stored, shown] : cases) {
        // Counted up before use, so ids and minutes run from 1 to 10. The padding keeps the times
        // in order as text: without it '09:10' would sort ahead of '09:2'.
        ++n;
        seed_line("l" + std::to_string(n), stored,
                  "2025-03-14 09:" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ":00");
    }
    std::vector<std::string> got;
    // Kept in a variable so that the answer outlives the loop over its inner list.
    const auto doc = ok("export_invoice_prefactura", {{"invoiceId", "i1"}});
    for (const auto& c : doc["conceptos"]) got.push_back(c["descripcion"]);
    std::vector<std::string> want;
    for (const auto& c : cases) want.push_back(c.second);
    // Comparing whole lists also catches a missing, extra or misplaced line.
    EXPECT_EQ(got, want);
    // The export only reads: the stored lines keep their texts.
    EXPECT_EQ(ok("get_invoice", {{"id", "i1"}})["items"][0]["description"], "Materials used: Resina (2025-03-14)");
}

TEST_F(PrefacturaTest, BrandingAndReceiverFillTheParties) {
    // The fiscal name holds only spaces, so the issuer goes by the practice name, Clinica Sol. The
    // postal code given here comes out as the place of issue.
    ok("save_branding", {{"branding",
                          {{"practice_name", "Clinica Sol"},
                           {"primary_color", "#112233"},
                           {"postal_code", "06000"},
                           {"tax_id", "SOL010101AAA"},
                           {"regimen_fiscal", "612"},
                           {"fiscal_name", "  "},
                           {"default_currency", "EUR"}}}});
    sql("UPDATE patients SET fiscal_postal_code = '01000', fiscal_name = 'ANA RUIZ', fiscal_regimen = '605', "
        "fiscal_rfc = 'RUAA800101AB1', fiscal_uso_cfdi = 'D01' WHERE id = 'p1'");
    // A blank invoice currency falls back to the practice's; a negative discount is 0.
    seed_invoice("200, 16, 32, -5, 232, '  ', 'post_discount'");
    // No lines were seeded, so conceptos is an empty list and the figures come from the invoice
    // row alone: the rate of 16 is handed over as 0.16, and 232 is the stored total.
    EXPECT_EQ(
        exported(),
        R"({"aviso":"Datos para timbrado; NO es un CFDI timbrado","conceptos":[],"descuento":0.0,)"
        R"("emisor":{"lugar_expedicion":"06000","nombre":"Clinica Sol","regimen_fiscal":"612","rfc":"SOL010101AAA"},)"
        R"("fecha":"2025-03-14","folio":"INV-1","impuestos":{"total_impuestos_trasladados":32.0,)"
        R"("traslados":[{"importe":32.0,"impuesto":"IVA","tasa_o_cuota":0.16,"tipo_factor":"Tasa"}]},)"
        R"("moneda":"EUR","receptor":{"domicilio_fiscal_receptor":"01000","nombre":"ANA RUIZ",)"
        R"("regimen_fiscal_receptor":"605","rfc":"RUAA800101AB1","uso_cfdi":"D01"},"subtotal":200.0,)"
        R"("tipo":"prefactura-cfdi-4.0","total":232.0,"version":"4.0"})");
}

TEST_F(PrefacturaTest, NoTaxBlankDefaultsAndRefusals) {
    // The opposite of the case above: a fiscal name that is filled in wins over the practice name,
    // and the default currency is blank.
    ok("save_branding", {{"branding",
                          {{"practice_name", "Clinica Sol"},
                           {"primary_color", "#112233"},
                           {"fiscal_name", "Sol SA de CV"},
                           {"default_currency", " "}}}});
    seed_invoice("50, 0, NULL, NULL, 50, NULL, NULL");
    auto doc = ok("export_invoice_prefactura", {{"invoiceId", "i1"}});
    // Last step of the fallback: the invoice has no currency and the practice's is blank, so USD
    // is used.
    EXPECT_EQ(doc["moneda"], "USD");
    EXPECT_EQ(doc["emisor"]["nombre"], "Sol SA de CV");
    // Without tax the list of transferred taxes is empty; it does not hold an entry of zero.
    EXPECT_EQ(doc["impuestos"].dump(), R"({"total_impuestos_trasladados":0.0,"traslados":[]})");
    // A NULL discount comes out as the number 0.0; the dumped text tells it from null and from a
    // whole 0.
    EXPECT_EQ(doc["descuento"].dump(), "0.0");

    EXPECT_EQ(error("export_invoice_prefactura", {{"invoiceId", "nope"}}), "Invoice not found");
    sql("UPDATE invoices SET is_deleted = 1 WHERE id = 'i1'");
    // A deleted invoice gets the same answer as an id that never existed, though its row is still
    // in the table.
    EXPECT_EQ(error("export_invoice_prefactura", {{"invoiceId", "i1"}}), "Invoice not found");
    // Reading changed nothing.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM invoices WHERE id = 'i1' AND total = 50"), 1);
}

}  // namespace
}  // namespace talvenora::testing
