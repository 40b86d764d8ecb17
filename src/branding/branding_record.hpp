// The practice branding record: name, look, contact, fiscal identity,
// invoice texts and the defaults billing and patient creation take.
//
// Written as an object with all 31 keys in field order (none as null). Read
// back from an object (unknown keys skipped, practice_name and primary_color
// required, the rest defaulted) or from an array of the fields in order.
// Readers throw BrandingError with the first fault: "missing field `x`",
// "duplicate field `x`", "invalid length n, expected ...", "invalid type:
// found, expected ..."; the text reader adds " at line L column C".
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace talvenora::branding {

struct BrandingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct CardColors {
    std::string patients;
    std::string today;
    std::string week;
    std::string completed;
    std::string revenue;
    std::string profit;
    bool operator==(const CardColors&) const = default;
};

using OptText = std::optional<std::string>;

struct Branding {
    std::string practice_name;
    OptText tagline;
    OptText logo_path;
    std::string primary_color;
    OptText secondary_color;
    OptText accent_color;
    OptText contact_email;
    OptText contact_phone;
    OptText address;
    OptText city;
    OptText state;
    OptText postal_code;
    OptText country;
    OptText phone;
    OptText email;
    OptText website;
    OptText tax_id;
    OptText invoice_footer;
    std::optional<double> default_tax_rate;
    OptText default_tax_name;
    OptText default_patient_id_type;
    OptText default_currency;
    CardColors card_colors;
    OptText text_color_mode;
    OptText text_color;
    OptText tax_base;
    OptText tax_rounding;
    OptText regimen_fiscal;
    OptText fiscal_name;
    OptText acquisition_folder;
    OptText invoice_thank_you;
};

CardColors default_card_colors();
Branding default_branding();

core::Json branding_to_json_value(const Branding& b);
Branding branding_from_json_value(const core::Json& v);
// One JSON document; white space may surround it, anything else after it is refused.
Branding branding_from_json_text(std::string_view text);

std::string card_colors_to_json_text(const CardColors& c);
CardColors card_colors_from_json_text(std::string_view text);
CardColors card_colors_from_json_value(const core::Json& v);
// The stored column: none or "" give the defaults silently; an unreadable
// text gives the defaults and one "branding: ..." line on standard error.
CardColors card_colors_from_stored_text(const std::optional<std::string>& stored);

// The 31 field names in field order (the store's column list too).
extern const char* const kBrandingFields[31];

}  // namespace talvenora::branding
