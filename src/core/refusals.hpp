// The stable codes of the core's refusal texts.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/refusal_catalogue.hpp"

namespace talvenora::core {

// Every entry of the catalogue, in its order.
std::span<const RefusalEntry> refusal_catalogue();

// A code of the catalogue, checked when the code that names it is compiled:
// naming a code the catalogue lacks does not compile.
struct RefusalCodeName {
    consteval RefusalCodeName(const char* code) : text(code) {  // NOLINT: implicit by design
        bool known = false;
        for (const auto& e : kRefusalCatalogue) known = known || e.code == text;
        if (!known) throw "not a code of the refusal catalogue";
    }
    std::string_view text;
};

// The catalogue's entry of a code; null when the catalogue has none.
const RefusalEntry* find_refusal(std::string_view code);

// The refusal of a catalogued code: its text is the entry's English with the
// parameters in place ({k} is params[k-1]; a prefix entry takes one, after
// it), and it carries the code and the parameters. Parameters that do not fit
// the entry are a fault of the caller's program: std::logic_error, answered
// as a fault. Parameters are copied as given, whatever their length.
CommandError refusal(RefusalCodeName code, std::vector<std::string> params = {});
// The same for a code known only at run time (a code the catalogue lacks is
// std::logic_error too).
CommandError refusal_of_code(std::string_view code, std::vector<std::string> params = {});

// A refusal "CODE: text" for a code that is a kind rather than a catalogued
// text (the interface words it by the code, with the text as its parameter).
CommandError coded_refusal(std::string_view code, std::string_view detail);

// Codes that are not in the catalogue because they are kinds, not texts.
inline constexpr std::string_view kPermissionDenied = "PERMISSION_DENIED";
inline constexpr std::string_view kRestorePending = "RESTORE_PENDING";
inline constexpr std::string_view kConstraintUnique = "CONSTRAINT_UNIQUE";
inline constexpr std::string_view kConstraintForeignKey = "CONSTRAINT_FOREIGN_KEY";
inline constexpr std::string_view kConstraintValue = "CONSTRAINT_VALUE";

// The sentence a write refused by a database constraint is answered with, for
// one of the three constraint codes; empty for any other code.
std::string_view constraint_sentence(std::string_view code);

// The refusal of a permission the signed-in member lacks.
CommandError permission_refusal(std::string_view permission);

}  // namespace talvenora::core
