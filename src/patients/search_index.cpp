#include "patients/search_index.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "db/case_fold.hpp"
#include "db/ids.hpp"
#include "db/migrations/steps.hpp"

namespace talvenora::patients {

bool ensure_search_index(db::Pool& pool) {
    try {
        if (db::migrations::ensure_patient_search(pool)) {
            while (db::migrations::fill_patient_search_step(pool, 1'000) > 0) {
            }
        }
        return true;
    } catch (const std::exception& e) {
        core::log_warn("[patients] the patient search's folded table could not be built: {}", e.what());
        return false;
    }
}

namespace {

// Word breaks: ASCII white space and control characters (the folded texts'
// own separator among them, so no word can span two columns), and the
// no-break space that pasted names may carry.
bool is_break(const std::string& s, std::size_t i, std::size_t& width) {
    const auto c = static_cast<unsigned char>(s[i]);
    width = 1;
    if (c <= 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0) {
        width = 2;
        return true;
    }
    return false;
}

std::vector<std::string> words_of(const std::string& folded) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < folded.size();) {
        std::size_t width = 1;
        if (is_break(folded, i, width)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += folded[i];
        }
        i += width;
    }
    if (!word.empty()) words.push_back(std::move(word));
    // A word another word contains adds nothing to the condition.
    std::sort(words.begin(), words.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::vector<std::string> kept;
    for (auto& w : words) {
        bool covered =
            std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.find(w) != std::string::npos; });
        if (!covered) kept.push_back(std::move(w));
    }
    return kept;
}

// The digits of a query written as a phone is ("(55) 6953-5953",
// "55.6953.5953", "+52 55 6953 5953"), when it holds one of those marks;
// empty otherwise (bare digits are found as a word already).
std::string phone_digits(const std::string& query) {
    std::string digits;
    bool marks = false;
    for (char c : query) {
        if (c >= '0' && c <= '9') {
            digits += c;
        } else if (c == ' ' || c == '-' || c == '.' || c == '(' || c == ')' || c == '+' || c == '\t') {
            marks = true;
        } else {
            return {};
        }
    }
    return marks ? digits : std::string();
}

// The trigram index's query for rows holding all of `word`'s runs of three
// characters, each quoted as a phrase ("" for a quote inside one); empty
// when the word is shorter than three characters.
std::string trigrams_of(const std::string& word) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    if (starts.size() < 3) return {};
    starts.push_back(word.size());
    std::vector<std::string> seen;
    std::string out;
    for (std::size_t k = 0; k + 3 < starts.size(); ++k) {
        std::string gram = word.substr(starts[k], starts[k + 3] - starts[k]);
        if (std::find(seen.begin(), seen.end(), gram) != seen.end()) continue;
        seen.push_back(gram);
        std::string quoted = "\"";
        for (char ch : gram) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        quoted += '"';
        out += (out.empty() ? "" : " AND ") + quoted;
    }
    return out;
}

// All words' trigram queries joined; empty when any word has none.
std::string trigrams_of_all(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        std::string t = trigrams_of(w);
        if (t.empty()) return {};
        out += (out.empty() ? "" : " AND ") + t;
    }
    return out;
}

}  // namespace

SearchCondition search_condition(const std::string& typed) {
    const std::string query = db::bounded_search_text(typed);
    SearchCondition out;
    const std::vector<std::string> words = words_of(db::fold_for_search(query));
    if (words.empty()) return out;
    std::string all;
    for (const auto& w : words) {
        if (!all.empty()) all += " AND ";
        out.binds.push_back(w);
        all += "instr(s.folded, ?" + std::to_string(out.binds.size()) + ") > 0";
    }
    const std::string digits = phone_digits(query);
    const std::string by_words = trigrams_of_all(words);
    // Words of one character each: the letters' bits say exactly which rows
    // hold them all, unless a phone's digits are an alternative (a query of
    // one digit and marks, whose digits are that digit, is the same search).
    if (digits.empty() || (words.size() == 1 && words[0] == digits)) {
        for (const auto& w : words) {
            const std::int64_t bit = w.size() == 1 ? db::search_letter_bit(w[0]) : 0;
            if (bit == 0) {
                out.letters = 0;
                break;
            }
            out.letters |= bit;
        }
    }
    if (digits.empty()) {
        out.sql = all;
        out.trigrams = by_words;
    } else {
        out.binds.push_back(digits);
        out.sql = "(instr(s.folded, ?" + std::to_string(out.binds.size()) + ") > 0 OR (" + all + "))";
        const std::string by_digits = trigrams_of(digits);
        if (!by_words.empty() && !by_digits.empty()) out.trigrams = "(" + by_digits + ") OR (" + by_words + ")";
    }
    return out;
}

}  // namespace talvenora::patients
