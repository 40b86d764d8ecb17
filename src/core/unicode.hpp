// The Unicode character properties the core reads (white space, letters,
// numbers, case) and its case mappings, for Unicode 15.0. Texts are UTF-8;
// an ill-formed sequence is never an error: it reads as kIllFormed and is
// kept as it was by every function that returns text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvenora::core::unicode {

inline constexpr std::int32_t kIllFormed = -1;

// The code point that starts at text[i], with i moved past it. An ill-formed
// sequence gives kIllFormed and moves i past its longest start that could
// still have become a character (at least one byte), as the Unicode standard
// recommends: a valid character right after a broken one is read as itself.
std::int32_t next_code_point(std::string_view text, std::size_t& i);
// Appends c (a code point other than a surrogate) as UTF-8.
void append_utf8(std::string& out, std::int32_t c);

// The text without the White_Space characters at its start and end.
std::string_view trim_white_space(std::string_view text);

// The binary properties of the same names; false for kIllFormed.
bool is_white_space(std::int32_t c);
bool is_alphabetic(std::int32_t c);
bool is_uppercase(std::int32_t c);
bool is_lowercase(std::int32_t c);
// General category Nd, Nl or No: digits, letter-like numbers (Roman
// numerals), other numbers (superscripts, fractions).
bool is_number(std::int32_t c);
// General category Mn: the combining marks that accents are.
bool is_nonspacing_mark(std::int32_t c);

// The simple case folding (one code point to one, "ß" stays "ß").
std::int32_t simple_case_fold(std::int32_t c);
// The full canonical decomposition of c written to `out` (which holds at
// least kMaxDecomposition code points), its length returned; 0 when c has
// none.
inline constexpr std::size_t kMaxDecomposition = 8;
std::size_t canonical_decomposition(std::int32_t c, std::span<std::int32_t, kMaxDecomposition> out);

// The text in lower case with the full mappings of no particular language:
// "İ" becomes "i̇", and a capital sigma ending a word becomes "ς".
std::string to_lower(std::string_view text);

}  // namespace talvenora::core::unicode
