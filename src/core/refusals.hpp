// The stable codes of the core's refusal texts.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace talvenora::core {

enum class RefusalMatch { Exact, Pattern, Prefix };

// One refusal text the core produces: a whole text, a pattern ("{k}" one or
// more characters, "{k:digits}" one or more digits; every placeholder but the
// last takes as few characters as it can) or a prefix followed by any text
// (the one parameter).
struct RefusalEntry {
    std::string_view code;
    RefusalMatch match;
    std::string_view english;
};

const std::vector<RefusalEntry>& refusal_catalogue();

// A refusal's code and the parts of its text the interface's words take.
struct RefusalCode {
    std::string code;
    std::vector<std::string> params;
};

// Codes that are not in the catalogue because they are kinds, not texts.
inline constexpr std::string_view kUncodedRefusal = "REFUSED";  // shown as the core wrote it
inline constexpr std::string_view kPermissionDenied = "PERMISSION_DENIED";
inline constexpr std::string_view kRestorePending = "RESTORE_PENDING";
inline constexpr std::string_view kConstraintUnique = "CONSTRAINT_UNIQUE";
inline constexpr std::string_view kConstraintForeignKey = "CONSTRAINT_FOREIGN_KEY";
inline constexpr std::string_view kConstraintValue = "CONSTRAINT_VALUE";

// The sentence a write refused by a database constraint is answered with, for
// one of the three constraint codes; empty for any other code.
std::string_view constraint_sentence(std::string_view code);

// The code of a refusal text: the fault sentence, the permission and
// pending-restore refusals, a database constraint named in the text, the
// catalogue (exact texts, then patterns, then prefixes, each in order), a
// leading "UPPER_CODE: ", else kUncodedRefusal.
RefusalCode classify_refusal(std::string_view text);

}  // namespace talvenora::core
