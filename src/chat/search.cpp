/*
 * Keeps the full-text index in step with chat messages and answers searches over it. A writer
 * finds the message in the map, skips it when the digest shows the same content, and otherwise
 * replaces the index row and the map row together. A search turns the typed text into an FTS5
 * expression, picks the newest hits in rooms the user may read, and only then cuts excerpts. The
 * map table is made the first time a writer finds it missing; searching does not use it.
 */
#include "chat/search.hpp"

#include "chat/keys.hpp"
#include "core/refusals.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::chat {

namespace {

// The map from message id to index rowid, made on first use. Rows indexed
// before it existed are mapped once (and duplicates of one message dropped).
void create_map(db::Connection& conn) {
    // The savepoint makes creating, cleaning up and filling one step. A map left half filled would
    // look finished to the has_table test in with_map and would not be filled again.
    conn.execute("SAVEPOINT chat_search_map");
    try {
        // If a message has index rows 4 and 9, row 9 is deleted and the map gets 4. Duplicates
        // must go before the insert: the map holds one row per message, so the second index row
        // would be out of its reach.
        conn.execute(
            "CREATE TABLE IF NOT EXISTS chat_search_rowids (\n"
            "    message_id TEXT PRIMARY KEY,\n"
            "    fts_rowid INTEGER NOT NULL,\n"
            "    digest TEXT NOT NULL\n"
            ") WITHOUT ROWID;\n"
            "DELETE FROM chat_messages_fts WHERE rowid NOT IN\n"
            "    (SELECT MIN(rowid) FROM chat_messages_fts GROUP BY message_id)\n"
            "    AND message_id NOT IN (SELECT message_id FROM chat_search_rowids);\n"
            "INSERT OR IGNORE INTO chat_search_rowids (message_id, fts_rowid, digest)\n"
            "    SELECT message_id, rowid, '' FROM chat_messages_fts;\n"
            "RELEASE chat_search_map");
    } catch (...) {
        conn.execute("ROLLBACK TO chat_search_map; RELEASE chat_search_map");
        throw;
    }
}

// Runs f, and runs it again when it failed because the map table is missing. As f can run twice,
// it must touch the map before it writes anything; both callers begin with mapped(), which fails
// at that point.
template <class F>
auto with_map(db::Connection& conn, F&& f) {
    try {
        return f();
    } catch (const db::DbError&) {
        // Only a database that lacks the map yet is mended here; any other
        // failure is the caller's.
        if (conn.has_table("chat_search_rowids")) throw;
    }
    create_map(conn);
    return f();
}

struct Mapped {
    std::int64_t rowid;
    std::string digest;
};

std::optional<Mapped> mapped(db::Connection& conn, const std::string& message_id) {
    auto st = conn.prepare("SELECT fts_rowid, digest FROM chat_search_rowids WHERE message_id = ?");
    st.bind(1, message_id);
    if (!st.step()) return std::nullopt;
    return Mapped{st.int64(0), st.text(1)};
}

// Both rows must go together: a map entry left behind would name a rowid that a later message may
// be given.
void remove_row(db::Connection& conn, const std::string& message_id, std::int64_t rowid) {
    conn.prepare("DELETE FROM chat_messages_fts WHERE rowid = ?").bind(1, rowid).run();
    conn.prepare("DELETE FROM chat_search_rowids WHERE message_id = ?").bind(1, message_id).run();
}

// Each part is preceded by its length, so text cannot slide from one field into the next
// unnoticed. The parts "ab" and "c" give 2:ab1:c, while "a" and "bc" give 1:a2:bc.
std::string digest_of(const std::string& room_id, const std::string& sent_at, const std::string& sender,
                      const std::string& body) {
    std::string all;
    for (const std::string* part : {&room_id, &sent_at, &sender, &body}) {
        all += std::to_string(part->size());
        all += ':';
        all += *part;
    }
    return core::sha256_hex(all);
}

bool is_term_char(std::int32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return core::unicode::is_alphabetic(c) || core::unicode::is_number(c);
}

}  // namespace

void unindex_chat_message(db::Connection& conn, const std::string& message_id) {
    with_map(conn, [&] {
        if (auto m = mapped(conn, message_id)) remove_row(conn, message_id, m->rowid);
        return 0;
    });
}

// Unchanged content and a blank message that was not indexed end early. A message whose new body
// is blank goes on to lose its old row and gets no new one.
void index_chat_message(db::Connection& conn, const std::string& message_id, const std::string& room_id,
                        const std::string& sent_at, const std::string& sender_user_id, const std::string& body) {
    const bool blank = platform::trim_unicode_space(body).empty();
    const std::string digest = digest_of(room_id, sent_at, sender_user_id, body);
    with_map(conn, [&] {
        std::optional<Mapped> m = mapped(conn, message_id);
        if (m && !blank && m->digest == digest) return 0;  // unchanged: nothing to write
        if (!m && blank) return 0;
        // Callers may log a failure here and still commit their own transaction. The savepoint
        // makes sure they then commit the old index row with its map entry, not a removal without
        // its replacement.
        conn.execute("SAVEPOINT chat_index");
        try {
            if (m) remove_row(conn, message_id, m->rowid);
            if (!blank) {
                conn.prepare(
                        "INSERT INTO chat_messages_fts (message_id, room_id, sent_at, sender_user_id, body)\n"
                        "VALUES (?, ?, ?, ?, ?)")
                    .bind(1, message_id)
                    .bind(2, room_id)
                    .bind(3, sent_at)
                    .bind(4, sender_user_id)
                    .bind(5, body)
                    .run();
                // Later edits and deletions reach the index row through this number, so it is read
                // before another insert can run on the connection.
                std::int64_t rowid = conn.last_insert_rowid();
                conn.prepare("INSERT INTO chat_search_rowids (message_id, fts_rowid, digest) VALUES (?, ?, ?)")
                    .bind(1, message_id)
                    .bind(2, rowid)
                    .bind(3, digest)
                    .run();
            }
            conn.execute("RELEASE chat_index");
        } catch (...) {
            conn.execute("ROLLBACK TO chat_index; RELEASE chat_index");
            throw;
        }
        return 0;
    });
}

// The query don't stop becomes "don"* AND "t"* AND "stop"*. What the user types cannot act as FTS5
// syntax: a quote ends the term, and a typed OR becomes the quoted term "OR"*.
std::string chat_match_expression(const std::string& query) {
    std::string out, term;
    auto flush = [&] {
        if (term.empty()) return;
        if (!out.empty()) out += " AND ";
        out += "\"" + term + "\"*";
        term.clear();
    };
    for (std::size_t i = 0; i < query.size();) {
        const std::size_t start = i;
        // Moves i past the character it read, so the bytes from start to i are that character and
        // are copied unchanged. Ill-formed bytes separate terms, as punctuation does.
        const std::int32_t c = core::unicode::next_code_point(query, i);
        if (c != core::unicode::kIllFormed && is_term_char(c)) {
            term.append(query, start, i - start);
        } else {
            flush();
        }
    }
    flush();
    return out;
}

core::Json search_chat_messages(db::Connection& conn, const std::string& user_id, const std::string& query,
                                const std::optional<std::string>& room_id) {
    const std::string expression = chat_match_expression(query);
    core::Json hits = core::Json::array();
    if (expression.empty()) return hits;
    // The hits are chosen first and only the 100 kept get their excerpt:
    // FTS5's snippet() is costly, and a prefix term can match thousands.
    static const std::string base =
        "SELECT f.message_id, f.room_id, r.title AS room_title,\n"
        "f.sender_user_id, f.sent_at, f.rowid AS fts_rowid\n"
        "FROM chat_messages_fts f\n"
        "JOIN chat_rooms r ON r.id = f.room_id AND r.is_deleted = 0\n"
        "WHERE chat_messages_fts MATCH ?1\n"
        "AND (\n"
        "r.kind = 'org'\n"
        "OR EXISTS (\n"
        "SELECT 1 FROM chat_room_members m\n"
        "WHERE m.room_id = f.room_id AND m.user_id = ?2\n"
        "AND m.left_at IS NULL AND m.is_deleted = 0\n"
        ")\n"
        ")\n"
        "AND EXISTS (\n"
        "SELECT 1 FROM chat_messages dm\n"
        "WHERE dm.id = f.message_id AND dm.is_deleted = 0\n"
        ")";
    // MATCH is repeated outside because snippet() needs a row reached through a full-text match,
    // and the order is repeated because a join need not keep the inner one. Both places read ?1,
    // so the expression is bound once.
    auto wrap = [](const std::string& chosen) {
        return "WITH hits AS (" + chosen +
               ")\n"
               "SELECT h.message_id, h.room_id, h.room_title, h.sender_user_id, h.sent_at,\n"
               "snippet(chat_messages_fts, 4, '[MATCH]', '[/MATCH]', ' ... ', 12) AS snippet\n"
               "FROM hits h JOIN chat_messages_fts ON chat_messages_fts.rowid = h.fts_rowid\n"
               "WHERE chat_messages_fts MATCH ?1\n"
               "ORDER BY h.sent_at DESC";
    };
    try {
        // The room filter is added to the access conditions with AND, so naming a room narrows the
        // hits and never opens a room the user is not in. ?3 exists only in that form of the
        // statement, hence the conditional bind below.
        auto st = conn.prepare(wrap(base + (room_id ? " AND f.room_id = ?3 ORDER BY f.sent_at DESC LIMIT 100"
                                                    : " ORDER BY f.sent_at DESC LIMIT 100")));
        st.bind(1, expression).bind(2, user_id);
        if (room_id) st.bind(3, *room_id);
        while (st.step()) {
            core::Json hit = core::Json::object();
            hit["message_id"] = st.text(0);
            hit["room_id"] = st.text(1);
            auto title = st.optional_text(2);
            hit["room_title"] = title ? core::Json(*title) : core::Json(nullptr);
            hit["sender_user_id"] = st.text(3);
            hit["sent_at"] = st.text(4);
            hit["snippet"] = st.text(5);
            hits.push_back(std::move(hit));
        }
    } catch (const std::exception&) {
        throw ChatError(core::refusal("COULD_NOT_RUN_MESSAGE_SEARCH"));
    }
    return hits;
}

}  // namespace talvenora::chat
