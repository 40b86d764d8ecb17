/*
 * Decodes and encodes UTF-8, tests character properties and maps case. General categories and
 * mappings come from utf8proc; the constant range tables add what a category alone cannot tell.
 * Functions that walk a text do so through next_code_point, which moves the index by at least one
 * byte per call, so their loops end on broken input too. kIllFormed can be handed to the property
 * tests as it is: it counts as unassigned and lies below every table entry. Lowering is the one
 * mapping that looks at neighbouring characters, for the Greek sigma.
 */
#include "core/unicode.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <iterator>

namespace talvenora::core::unicode {

namespace {

// Both ends belong to the range, so a single code point has `first` equal to `last`.
struct CodePointRange {
    std::int32_t first;
    std::int32_t last;
};

// The ranges must be sorted and must not overlap. The search finds the first range starting after
// c, so only the one before it can hold c. In kWhiteSpace, 0x2005 and 0x200B both lead back to
// {0x2000, 0x200A}; the first is within its end, the second is not. A c below the first range,
// kIllFormed included, gives false.
template <std::size_t N>
bool unicode_in_ranges(const std::array<CodePointRange, N>& ranges, std::int32_t c) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                               [](std::int32_t v, const CodePointRange& r) { return v < r.first; });
    return it != ranges.begin() && c <= std::prev(it)->last;
}

// What the general categories leave out of the derived properties: the
// Other_Alphabetic, Other_Uppercase and Other_Lowercase code points of
// Unicode 15.0's PropList.txt, and White_Space whole (it has no category).
// Alphabetic is L* and Nl with Other_Alphabetic, Uppercase is Lu with
// Other_Uppercase, Lowercase is Ll with Other_Lowercase.
constexpr std::array kOtherAlphabetic = std::to_array<CodePointRange>({
    {0x0345, 0x0345},   {0x05B0, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},   {0x05C4, 0x05C5},
    {0x05C7, 0x05C7},   {0x0610, 0x061A},   {0x064B, 0x0657},   {0x0659, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DC},   {0x06E1, 0x06E4},   {0x06E7, 0x06E8},   {0x06ED, 0x06ED},   {0x0711, 0x0711},
    {0x0730, 0x073F},   {0x07A6, 0x07B0},   {0x0816, 0x0817},   {0x081B, 0x0823},   {0x0825, 0x0827},
    {0x0829, 0x082C},   {0x08D4, 0x08DF},   {0x08E3, 0x08E9},   {0x08F0, 0x0903},   {0x093A, 0x093B},
    {0x093E, 0x094C},   {0x094E, 0x094F},   {0x0955, 0x0957},   {0x0962, 0x0963},   {0x0981, 0x0983},
    {0x09BE, 0x09C4},   {0x09C7, 0x09C8},   {0x09CB, 0x09CC},   {0x09D7, 0x09D7},   {0x09E2, 0x09E3},
    {0x0A01, 0x0A03},   {0x0A3E, 0x0A42},   {0x0A47, 0x0A48},   {0x0A4B, 0x0A4C},   {0x0A51, 0x0A51},
    {0x0A70, 0x0A71},   {0x0A75, 0x0A75},   {0x0A81, 0x0A83},   {0x0ABE, 0x0AC5},   {0x0AC7, 0x0AC9},
    {0x0ACB, 0x0ACC},   {0x0AE2, 0x0AE3},   {0x0AFA, 0x0AFC},   {0x0B01, 0x0B03},   {0x0B3E, 0x0B44},
    {0x0B47, 0x0B48},   {0x0B4B, 0x0B4C},   {0x0B56, 0x0B57},   {0x0B62, 0x0B63},   {0x0B82, 0x0B82},
    {0x0BBE, 0x0BC2},   {0x0BC6, 0x0BC8},   {0x0BCA, 0x0BCC},   {0x0BD7, 0x0BD7},   {0x0C00, 0x0C04},
    {0x0C3E, 0x0C44},   {0x0C46, 0x0C48},   {0x0C4A, 0x0C4C},   {0x0C55, 0x0C56},   {0x0C62, 0x0C63},
    {0x0C81, 0x0C83},   {0x0CBE, 0x0CC4},   {0x0CC6, 0x0CC8},   {0x0CCA, 0x0CCC},   {0x0CD5, 0x0CD6},
    {0x0CE2, 0x0CE3},   {0x0CF3, 0x0CF3},   {0x0D00, 0x0D03},   {0x0D3E, 0x0D44},   {0x0D46, 0x0D48},
    {0x0D4A, 0x0D4C},   {0x0D57, 0x0D57},   {0x0D62, 0x0D63},   {0x0D81, 0x0D83},   {0x0DCF, 0x0DD4},
    {0x0DD6, 0x0DD6},   {0x0DD8, 0x0DDF},   {0x0DF2, 0x0DF3},   {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},
    {0x0E4D, 0x0E4D},   {0x0EB1, 0x0EB1},   {0x0EB4, 0x0EB9},   {0x0EBB, 0x0EBC},   {0x0ECD, 0x0ECD},
    {0x0F71, 0x0F83},   {0x0F8D, 0x0F97},   {0x0F99, 0x0FBC},   {0x102B, 0x1036},   {0x1038, 0x1038},
    {0x103B, 0x103E},   {0x1056, 0x1059},   {0x105E, 0x1060},   {0x1062, 0x1064},   {0x1067, 0x106D},
    {0x1071, 0x1074},   {0x1082, 0x108D},   {0x108F, 0x108F},   {0x109A, 0x109D},   {0x1712, 0x1713},
    {0x1732, 0x1733},   {0x1752, 0x1753},   {0x1772, 0x1773},   {0x17B6, 0x17C8},   {0x1885, 0x1886},
    {0x18A9, 0x18A9},   {0x1920, 0x192B},   {0x1930, 0x1938},   {0x1A17, 0x1A1B},   {0x1A55, 0x1A5E},
    {0x1A61, 0x1A74},   {0x1ABF, 0x1AC0},   {0x1ACC, 0x1ACE},   {0x1B00, 0x1B04},   {0x1B35, 0x1B43},
    {0x1B80, 0x1B82},   {0x1BA1, 0x1BA9},   {0x1BAC, 0x1BAD},   {0x1BE7, 0x1BF1},   {0x1C24, 0x1C36},
    {0x1DE7, 0x1DF4},   {0x24B6, 0x24E9},   {0x2DE0, 0x2DFF},   {0xA674, 0xA67B},   {0xA69E, 0xA69F},
    {0xA802, 0xA802},   {0xA80B, 0xA80B},   {0xA823, 0xA827},   {0xA880, 0xA881},   {0xA8B4, 0xA8C3},
    {0xA8C5, 0xA8C5},   {0xA8FF, 0xA8FF},   {0xA926, 0xA92A},   {0xA947, 0xA952},   {0xA980, 0xA983},
    {0xA9B4, 0xA9BF},   {0xA9E5, 0xA9E5},   {0xAA29, 0xAA36},   {0xAA43, 0xAA43},   {0xAA4C, 0xAA4D},
    {0xAA7B, 0xAA7D},   {0xAAB0, 0xAAB0},   {0xAAB2, 0xAAB4},   {0xAAB7, 0xAAB8},   {0xAABE, 0xAABE},
    {0xAAEB, 0xAAEF},   {0xAAF5, 0xAAF5},   {0xABE3, 0xABEA},   {0xFB1E, 0xFB1E},   {0x10376, 0x1037A},
    {0x10A01, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A0F}, {0x10D24, 0x10D27}, {0x10EAB, 0x10EAC},
    {0x11000, 0x11002}, {0x11038, 0x11045}, {0x11073, 0x11074}, {0x11080, 0x11082}, {0x110B0, 0x110B8},
    {0x110C2, 0x110C2}, {0x11100, 0x11102}, {0x11127, 0x11132}, {0x11145, 0x11146}, {0x11180, 0x11182},
    {0x111B3, 0x111BF}, {0x111CE, 0x111CF}, {0x1122C, 0x11234}, {0x11237, 0x11237}, {0x1123E, 0x1123E},
    {0x11241, 0x11241}, {0x112DF, 0x112E8}, {0x11300, 0x11303}, {0x1133E, 0x11344}, {0x11347, 0x11348},
    {0x1134B, 0x1134C}, {0x11357, 0x11357}, {0x11362, 0x11363}, {0x11435, 0x11441}, {0x11443, 0x11445},
    {0x114B0, 0x114C1}, {0x115AF, 0x115B5}, {0x115B8, 0x115BE}, {0x115DC, 0x115DD}, {0x11630, 0x1163E},
    {0x11640, 0x11640}, {0x116AB, 0x116B5}, {0x1171D, 0x1172A}, {0x1182C, 0x11838}, {0x11930, 0x11935},
    {0x11937, 0x11938}, {0x1193B, 0x1193C}, {0x11940, 0x11940}, {0x11942, 0x11942}, {0x119D1, 0x119D7},
    {0x119DA, 0x119DF}, {0x119E4, 0x119E4}, {0x11A01, 0x11A0A}, {0x11A35, 0x11A39}, {0x11A3B, 0x11A3E},
    {0x11A51, 0x11A5B}, {0x11A8A, 0x11A97}, {0x11C2F, 0x11C36}, {0x11C38, 0x11C3E}, {0x11C92, 0x11CA7},
    {0x11CA9, 0x11CB6}, {0x11D31, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D41},
    {0x11D43, 0x11D43}, {0x11D47, 0x11D47}, {0x11D8A, 0x11D8E}, {0x11D90, 0x11D91}, {0x11D93, 0x11D96},
    {0x11EF3, 0x11EF6}, {0x11F00, 0x11F01}, {0x11F03, 0x11F03}, {0x11F34, 0x11F3A}, {0x11F3E, 0x11F40},
    {0x16F4F, 0x16F4F}, {0x16F51, 0x16F87}, {0x16F8F, 0x16F92}, {0x16FF0, 0x16FF1}, {0x1BC9E, 0x1BC9E},
    {0x1E000, 0x1E006}, {0x1E008, 0x1E018}, {0x1E01B, 0x1E021}, {0x1E023, 0x1E024}, {0x1E026, 0x1E02A},
    {0x1E08F, 0x1E08F}, {0x1E947, 0x1E947}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169}, {0x1F170, 0x1F189},
});

// Roman numerals and enclosed capitals, whose categories are Nl and So, so a test for Lu would
// miss them.
constexpr std::array kOtherUppercase = std::to_array<CodePointRange>({
    {0x2160, 0x216F},
    {0x24B6, 0x24CF},
    {0x1F130, 0x1F149},
    {0x1F150, 0x1F169},
    {0x1F170, 0x1F189},
});

// The members come from several categories, such as "ª" (Lo), "ʰ" (Lm) and "ⅰ" (Nl). Some, such as
// U+0345, are case-ignorable as well as lower case, which matters for the order of tests in
// to_lower.
constexpr std::array kOtherLowercase = std::to_array<CodePointRange>({
    {0x00AA, 0x00AA},   {0x00BA, 0x00BA},   {0x02B0, 0x02B8},   {0x02C0, 0x02C1},   {0x02E0, 0x02E4},
    {0x0345, 0x0345},   {0x037A, 0x037A},   {0x10FC, 0x10FC},   {0x1D2C, 0x1D6A},   {0x1D78, 0x1D78},
    {0x1D9B, 0x1DBF},   {0x2071, 0x2071},   {0x207F, 0x207F},   {0x2090, 0x209C},   {0x2170, 0x217F},
    {0x24D0, 0x24E9},   {0x2C7C, 0x2C7D},   {0xA69C, 0xA69D},   {0xA770, 0xA770},   {0xA7F2, 0xA7F4},
    {0xA7F8, 0xA7F9},   {0xAB5C, 0xAB5F},   {0xAB69, 0xAB69},   {0x10780, 0x10780}, {0x10783, 0x10785},
    {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x1E030, 0x1E06D},
});

// The zero width space U+200B is not a member, so trimming stops at it.
constexpr std::array kWhiteSpace = std::to_array<CodePointRange>({
    {0x0009, 0x000D},
    {0x0020, 0x0020},
    {0x0085, 0x0085},
    {0x00A0, 0x00A0},
    {0x1680, 0x1680},
    {0x2000, 0x200A},
    {0x2028, 0x2029},
    {0x202F, 0x202F},
    {0x205F, 0x205F},
    {0x3000, 0x3000},
});

// Case_Ignorable beyond Mn, Me, Cf, Lm and Sk: the apostrophes, full stops
// and colons that Word_Break calls MidLetter, MidNumLet or Single_Quote.
constexpr std::array kWordInnerPunctuation = std::to_array<CodePointRange>({
    {0x0027, 0x0027},
    {0x002E, 0x002E},
    {0x003A, 0x003A},
    {0x00B7, 0x00B7},
    {0x0387, 0x0387},
    {0x055F, 0x055F},
    {0x05F4, 0x05F4},
    {0x2018, 0x2019},
    {0x2024, 0x2024},
    {0x2027, 0x2027},
    {0xFE13, 0xFE13},
    {0xFE52, 0xFE52},
    {0xFE55, 0xFE55},
    {0xFF07, 0xFF07},
    {0xFF0E, 0xFF0E},
    {0xFF1A, 0xFF1A},
});

// A range check only: surrogates pass it.
bool unicode_valid(std::int32_t c) {
    return c >= 0 && c <= 0x10FFFF;
}

// Values outside the code space, kIllFormed among them, are answered here and do not reach the
// library. Unassigned matches none of the categories tested in the functions below, so such values
// fall through to the tables.
utf8proc_category_t unicode_category(std::int32_t c) {
    return unicode_valid(c) ? utf8proc_category(c) : UTF8PROC_CATEGORY_CN;
}

// Title-case letters such as "ǅ" are neither upper nor lower case, so they need the separate test
// for Lt.
bool unicode_is_cased(std::int32_t c) {
    return is_uppercase(c) || is_lowercase(c) || unicode_category(c) == UTF8PROC_CATEGORY_LT;
}

bool unicode_is_case_ignorable(std::int32_t c) {
    switch (unicode_category(c)) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_SK:
            return true;
        default:
            return unicode_in_ranges(kWordInnerPunctuation, c);
    }
}

constexpr std::int32_t kCapitalSigma = 0x03A3;
constexpr std::int32_t kFinalSigma = 0x03C2;
// Its lower case is two code points, "i" and U+0307, which a one-to-one mapping cannot return, so
// the case functions treat it apart.
constexpr std::int32_t kCapitalIWithDot = 0x0130;

// Whether a cased letter comes next in `text` from `i` on, past any
// case-ignorable ones; an ill-formed sequence or the end of the text ends
// the search.
bool unicode_cased_letter_follows(std::string_view text, std::size_t i);

// Continuation bytes have 10 as their two top bits, which is the range 0x80 to 0xBF.
bool unicode_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

}  // namespace

// The caller must make sure that i < text.size(), as the first byte is read unchecked. A byte that
// does not fit is left unread for the next call: for E2 82 41 the result is kIllFormed with i at
// 41, which then reads as "A".
std::int32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i++]);
    if (lead < 0x80) return lead;
    int more = 0;
    std::int32_t c = 0;
    // The range of the second byte narrows for E0, ED, F0 and F4 so that no
    // overlong form, surrogate or code point past U+10FFFF passes.
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 could only begin overlong forms and F5 upwards would pass U+10FFFF, so these
    // leads, like stray continuation bytes, end in the last branch with just one byte consumed.
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2;
        c = lead & 0x0F;
        // Without these bounds E0 80 80 would pass as an overlong zero, and ED A0 80 as the
        // surrogate U+D800.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3;
        c = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return kIllFormed;
    }
    for (int k = 0; k < more; ++k) {
        if (i >= text.size()) return kIllFormed;
        const auto b = static_cast<unsigned char>(text[i]);
        if (k == 0 ? (b < low || b > high) : !unicode_continuation(b)) return kIllFormed;
        // Each continuation byte adds six bits. For "é", C3 A9, the lead leaves 0x03, and (0x03 <<
        // 6) | 0x29 gives 0xE9.
        c = (c << 6) | (b & 0x3F);
        ++i;
    }
    return c;
}

// kIllFormed must not be passed: as an unsigned number it would be huge and take the four-byte
// branch. For "€", U+20AC, the three-byte branch gives E2 from the top four bits, 82 from the
// middle six and AC from the last six.
void append_utf8(std::string& out, std::int32_t c) {
    const auto u = static_cast<std::uint32_t>(c);
    if (u < 0x80) {
        out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (u >> 6)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (u >> 12)));
        out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (u >> 18)));
        out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
}

// One forward pass suffices: `begin` settles at the first character that is not white space, and
// `end` moves behind each such character, so inner white space stays. For "  a b " they finish at
// 2 and 5, giving "a b". Ill-formed bytes are not white space and so are kept. The result points
// into the caller's text and must not outlive it; a text of white space alone gives an empty view.
std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0, end = 0;
    bool leading = true;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        if (is_white_space(next_code_point(text, i))) {
            if (leading) begin = i;
        } else {
            if (leading) begin = start;
            leading = false;
            end = i;
        }
    }
    return leading ? std::string_view() : text.substr(begin, end - begin);
}

bool is_white_space(std::int32_t c) {
    return unicode_in_ranges(kWhiteSpace, c);
}

// The table is needed for code points outside the letter categories, such as the vowel signs of
// Indic scripts, which are marks.
bool is_alphabetic(std::int32_t c) {
    switch (unicode_category(c)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_NL:
            return true;
        default:
            return unicode_in_ranges(kOtherAlphabetic, c);
    }
}

bool is_uppercase(std::int32_t c) {
    return unicode_category(c) == UTF8PROC_CATEGORY_LU || unicode_in_ranges(kOtherUppercase, c);
}

bool is_lowercase(std::int32_t c) {
    return unicode_category(c) == UTF8PROC_CATEGORY_LL || unicode_in_ranges(kOtherLowercase, c);
}

// The test goes by category and not by meaning: "一", the ideograph for one, is a letter (Lo) and
// gives false.
bool is_number(std::int32_t c) {
    const auto category = unicode_category(c);
    return category == UTF8PROC_CATEGORY_ND || category == UTF8PROC_CATEGORY_NL || category == UTF8PROC_CATEGORY_NO;
}

bool is_nonspacing_mark(std::int32_t c) {
    return unicode_category(c) == UTF8PROC_CATEGORY_MN;
}

// The library offers the full folding, so its length decides. "A" gives the single "a", which is
// returned; "ß" gives "ss", two code points, and falls through to its lower case, which is "ß"
// itself. Values outside the code space come back unchanged.
std::int32_t simple_case_fold(std::int32_t c) {
    if (!unicode_valid(c)) return c;
    utf8proc_int32_t folded[4];
    int boundary = 0;
    const auto n = utf8proc_decompose_char(c, folded, 4, UTF8PROC_CASEFOLD, &boundary);
    if (n == 1) return folded[0];
    if (n <= 0) return c;
    // The full folding gives more than one code point ("ß" to "ss"). The
    // simple folding of such a capital is its lower case ("ẞ" to "ß", "ᾈ" to
    // "ᾀ"), except for "İ", which has none and stays as it is.
    if (c == kCapitalIWithDot) return c;
    return utf8proc_tolower(c);
}

// "é" gives 2 with U+0065 and U+0301 in `out`. The ohm sign U+2126 gives 1, since its
// decomposition is the single but different U+03A9. When 0 is returned `out` has not been written
// to.
std::size_t canonical_decomposition(std::int32_t c, std::span<std::int32_t, kMaxDecomposition> out) {
    if (!unicode_valid(c)) return 0;
    utf8proc_int32_t parts[kMaxDecomposition];
    int boundary = 0;
    const auto n = utf8proc_decompose_char(c, parts, kMaxDecomposition, UTF8PROC_DECOMPOSE, &boundary);
    // The library reports an error as a negative number, a buffer too small as the length it
    // needed, and a character without decomposition as that character itself; all three count as
    // none.
    if (n <= 0 || static_cast<std::size_t>(n) > kMaxDecomposition || (n == 1 && parts[0] == c)) return 0;
    std::copy(parts, parts + n, out.begin());
    return static_cast<std::size_t>(n);
}

std::string to_lower(std::string_view text) {
    // Room for the longest result (a two-byte capital may have a three-byte
    // small letter) so the text is never copied to a larger buffer: callers
    // that lower secrets wipe the one result and leave no stray copy.
    std::string out;
    out.reserve(text.size() * 2 + 4);
    // Whether the last character before this one that is not case-ignorable
    // is cased: a sigma after one and before none ends a word.
    bool cased_before = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const std::int32_t c = next_code_point(text, i);
        // The broken bytes are copied as they stand and act as a word boundary: a sigma right
        // after them has no cased letter before it.
        if (c == kIllFormed) {
            out.append(text.substr(start, i - start));
            cased_before = false;
            continue;
        }
        // The two bytes of "İ" become three here, one for "i" and two for the dot, which is within
        // the room reserved above.
        if (c == kCapitalIWithDot) {
            append_utf8(out, 'i');
            append_utf8(out, 0x0307);
        } else if (c == kCapitalSigma) {
            // By now `i` is past the sigma, so the search starts at the next character. In "ΣΑΣ"
            // the first sigma has nothing cased before it and becomes "σ", the last becomes "ς"; a
            // sigma standing alone becomes "σ".
            append_utf8(out,
                        cased_before && !unicode_cased_letter_follows(text, i) ? kFinalSigma : utf8proc_tolower(c));
        } else {
            append_utf8(out, utf8proc_tolower(c));
        }
        // Case-ignorable characters leave the flag as it was, so in "Α'Σ" the apostrophe does not
        // hide the alpha and the sigma becomes "ς". The ignorable test must come first, because
        // some characters are both ignorable and cased.
        if (!unicode_is_case_ignorable(c)) cased_before = unicode_is_cased(c);
    }
    return out;
}

namespace {

// `i` is a copy, so looking ahead does not move the caller's position. The first character that is
// not case-ignorable decides: after the sigma in "ΑΣ'Β" it is the beta, giving true; in "ΑΣ Β" it
// is the space, giving false.
bool unicode_cased_letter_follows(std::string_view text, std::size_t i) {
    while (i < text.size()) {
        const std::int32_t c = next_code_point(text, i);
        if (c == kIllFormed) return false;
        if (!unicode_is_case_ignorable(c)) return unicode_is_cased(c);
    }
    return false;
}

}  // namespace

}  // namespace talvenora::core::unicode
