// Identifiers and small text helpers shared by every domain.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talvenora::db {

// "<prefix>-<hlc_now()>-<uuid v4>": ids of rows that two computers may create
// independently ("sk") or that the system derives ("rc", "vc", "vcl"). The
// clock time inside makes older ids sort first.
std::string new_prefixed_id(std::string_view prefix);
// The clock time inside an id made by new_prefixed_id; none for any other text.
std::optional<std::string> prefixed_id_time(std::string_view id);

// The text escaped for a LIKE pattern whose escape character is a backslash
// (callers write: ... LIKE ? ESCAPE '\').
std::string escape_like(std::string_view text);

// The longest search text a person types, in characters (code points).
inline constexpr std::size_t kMaxSearchLength = 100;
// A search text cut to its first kMaxSearchLength characters (never inside a
// UTF-8 sequence). A pasted page of text would otherwise make every LIKE
// compare each stored value against all of it, holding a worker for minutes;
// the cut text is then matched by the same LIKE rules as any other.
std::string bounded_search_text(std::string_view text);

// SHA-256 of the text's UTF-8 bytes, 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view text);

// "<org>.db" -> "<org>" ("personal.db" -> "personal"); none for "attachments.db",
// ".db" and names without the ".db" ending.
std::optional<std::string> org_id_from_db_file_name(std::string_view file_name);

}  // namespace talvenora::db
