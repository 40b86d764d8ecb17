/*
 * Registers the chat's named commands, each a lambda that turns JSON arguments into a call on the
 * chat functions and the outcome into a JSON reply. Every handler here starts with signed_in_user,
 * so a call without a session ends before an argument is read or a connection is taken. After that
 * a handler either passes a ChatEnv to the function that does the work, or takes a connection from
 * the pool and runs its own query. Drafts are rows of the settings table, and saving, reading and
 * clearing them agree only through draft_key.
 */
#include "chat/commands.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "access/session_state.hpp"
#include "chat/attachments.hpp"
#include "chat/keys.hpp"
#include "chat/outbox.hpp"
#include "chat/search.hpp"
#include "chat/send.hpp"
#include "chat/store.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "db/pool.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::chat {

namespace {

using core::Args;
using core::CommandContext;
using core::CommandError;
using core::Json;

// A missing SessionState and a session without a user id end in the same AUTH_REQUIRED error, so
// callers can use the result without testing it. The handlers take the acting user from here and
// not from their arguments, which keeps a caller from naming somebody else.
std::string signed_in_user(CommandContext& cx) {
    auto session = cx.states().try_get<access::SessionState>();
    std::optional<std::string> user = session ? access::session_user_id(*session) : std::nullopt;
    if (!user) throw CommandError("AUTH_REQUIRED", "AUTH_REQUIRED");
    return *user;
}

// Joins the shared states with the current database pool. chat_typing calls chat_env itself
// instead, because it needs no pool.
ChatEnv env_of(CommandContext& cx) {
    return chat_env(cx.states(), db::current_pool(cx));
}

// The user is part of the key, so two people who sign in on one computer keep separate drafts for
// the same room. User "u1" in room "r7" gives "chat.draft.u1.r7". A change to this format leaves
// drafts saved under the old one unfound.
std::string draft_key(const std::string& user, const std::string& room) {
    return "chat.draft." + user + "." + room;
}

// Builds one summary per visible room, most recently updated first: the room, its last message and
// the unread count. One connection serves all the queries.
Json list_rooms(const ChatEnv& env, const std::string& user) {
    auto conn = env.pool->acquire();
    // The ids are collected in full first, so this statement is finished before the loop runs
    // other queries on the same connection.
    std::vector<std::string> ids;
    {
        // An org room is listed without a membership row; any other kind needs one for this user
        // that is neither left nor deleted. EXISTS keeps a room to one result even if several
        // member rows match, where a join would repeat it.
        auto st = conn->prepare(
            "SELECT r.id FROM chat_rooms r\n"
            "WHERE r.is_deleted = 0\n"
            "AND ( r.kind = 'org'\n"
            "OR EXISTS ( SELECT 1 FROM chat_room_members m\n"
            "WHERE m.room_id = r.id AND m.user_id = ?\n"
            "AND m.left_at IS NULL AND m.is_deleted = 0 ) )\n"
            "ORDER BY r.updated_at DESC");
        st.bind(1, user);
        while (st.step()) ids.push_back(st.text(0));
    }
    // Prepared once and reused for each room. The user's own messages and deleted ones don't
    // count, and the strict comparison leaves out a message sent exactly at the read marker.
    // Without a marker the subquery is NULL, and comparing with NULL would match nothing, hence
    // the COALESCE.
    auto unread = conn->prepare(
        "SELECT COUNT(*) FROM chat_messages m\n"
        "WHERE m.room_id = ? AND m.is_deleted = 0 AND m.sender_user_id != ?\n"
        "AND m.sent_at > COALESCE(\n"
        "(SELECT last_read_at FROM chat_read_state WHERE room_id = ? AND user_id = ?), '')");
    Json out = Json::array();
    for (const std::string& id : ids) {
        Json summary = Json::object();
        summary["room"] = to_json(load_chat_room(*conn, id));
        std::vector<ChatMessage> last = read_message_page(*conn, *env.keys, id, std::nullopt, 1);
        // A room without messages still gets the field, as null.
        summary["last_message"] = last.empty() ? Json(nullptr) : to_json(last.front());
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
        // has to come before the binds of each round.
        unread.reset();
        // Room and user are bound twice: first for the message filter, then for the read marker in
        // the subquery.
        unread.bind(1, id).bind(2, user).bind(3, id).bind(4, user);
        summary["unread"] = unread.step() ? unread.int64(0) : 0;
        out.push_back(std::move(summary));
    }
    return out;
}

}  // namespace

// The handlers capture nothing, so they can run long after this function returns; all they need
// reaches them through the context and the arguments.
void register_chat_commands(core::CommandRegistry& registry) {
    register_chat_attachment_commands(registry);

    registry.add("chat_list_rooms", [](CommandContext& cx, const Args&) -> core::Reply {
        std::string user = signed_in_user(cx);
        return list_rooms(env_of(cx), user);
    });

    // Without "before" the page has no cursor, the same call list_rooms makes for a room's last
    // message. The limit is required and passed on unchanged.
    registry.add("chat_list_messages", [](CommandContext& cx, const Args& a) -> core::Reply {
        std::string user = signed_in_user(cx);
        std::string room = a.required<std::string>("roomId");
        std::optional<std::string> before = a.optional<std::string>("before");
        std::int64_t limit = a.required<std::int64_t>("limit");
        ChatEnv env = env_of(cx);
        auto conn = env.pool->acquire();
        // Returns nothing that is looked at here, so a refusal has to arrive as an exception. It
        // must stay ahead of the read.
        require_room_access(*conn, room, user);
        Json out = Json::array();
        for (const ChatMessage& m : read_message_page(*conn, *env.keys, room, before, limit)) out.push_back(to_json(m));
        return out;
    });

    // Returns the reactions of the whole room, oldest first and without paging. The query filters
    // by room alone, so the access check before it is what ties the result to the user.
    registry.add("chat_list_reactions", [](CommandContext& cx, const Args& a) -> core::Reply {
        std::string user = signed_in_user(cx);
        std::string room = a.required<std::string>("roomId");
        ChatEnv env = env_of(cx);
        auto conn = env.pool->acquire();
        require_room_access(*conn, room, user);
        auto st = conn->prepare(
            "SELECT id, message_id, user_id, emoji\n"
            "FROM chat_message_reactions\n"
            "WHERE room_id = ? AND is_deleted = 0\n"
            "ORDER BY created_at ASC");
        st.bind(1, room);
        Json out = Json::array();
        while (st.step()) {
            Json r = Json::object();
            r["id"] = st.text(0);
            r["message_id"] = st.text(1);
            r["user_id"] = st.text(2);
            r["emoji"] = st.text(3);
            out.push_back(std::move(r));
        }
        return out;
    });

    registry.add("chat_send_message", [](CommandContext& cx, const Args& a) -> core::Reply {
        std::string user = signed_in_user(cx);
        SendRequest request;
        request.room_id = a.required<std::string>("roomId");
        request.kind = a.required<std::string>("kind");
        request.body = a.optional<std::string>("body");
        // Only the presence of the argument is tested here; the record itself is read through
        // read_attachment_meta. Without it the request keeps its default attachment.
        if (auto meta = a.optional_json("attachment")) {
            request.attachment = a.record<AttachmentMeta>("attachment", read_attachment_meta);
        }
        return to_json(send_message(env_of(cx), user, request));
    });

    registry.add("chat_edit_message", [](CommandContext& cx, const Args& a) -> core::Reply {
        std::string user = signed_in_user(cx);
        std::string room = a.required<std::string>("roomId");
        std::string message = a.required<std::string>("messageId");
        std::string body = a.required<std::string>("body");
        return to_json(edit_message(env_of(cx), user, room, message, body));
    });

    registry.add("chat_delete_message", [](CommandContext& cx, const Args& a) -> core::Reply {
        std::string user = signed_in_user(cx);
        std::string room = a.required<std::string>("roomId");
        std::string message = a.required<std::string>("messageId");
        delete_message(env_of(cx), user, room, message);
        return Json(nullptr);
    });

    registry.add("chat_toggle_reaction", [](CommandContext& cx, const Args& a) -> core::Reply {
        std::string user = signed_in_user(cx);
        std::string room = a.required<std::string>("roomId");
        std::string message = a.required<std::string>("messageId");
        std::string emoji = a.required<std::string>("emoji");
        return toggle_reaction(env_of(cx), user, room, message, emoji);
    });

    // The position is a sent time and not a message id; list_rooms likewise counts unread messages
    // by time.
    registry.add("chat_mark_read", [](CommandContext& cx, const Args& a) -> core::Reply {
        std::string user = signed_in_user(cx);
        std::string room = a.required<std::string>("roomId");
        std::string up_to = a.required<std::string>("upToSentAt");
        mark_read(env_of(cx), user, room, up_to);
        return Json(nullptr);
    });

    // The creator is passed apart from the member list, which goes on exactly as the caller gave
    // it.
    registry.add("chat_create_group_room", [](CommandContext& cx, const Args& a) -> core::Reply {
        std::string user = signed_in_user(cx);
        std::string title = a.required<std::string>("title");
        auto members = a.required<std::vector<std::string>>("memberUserIds");
        return to_json(create_group_room(env_of(cx), user, title, members));
    });

    registry.add("chat_get_or_create_direct_room", [](CommandContext& cx, const Args& a) -> core::Reply {
        std::string user = signed_in_user(cx);
        std::string other = a.required<std::string>("otherUserId");
        return to_json(get_or_create_direct_room(env_of(cx), user, other));
    });

    registry.add("chat_leave_room", [](CommandContext& cx, const Args& a) -> core::Reply {
        std::string user = signed_in_user(cx);
        std::string room = a.required<std::string>("roomId");
        leave_room(env_of(cx), user, room);
        return Json(nullptr);
    });

    registry.add("chat_add_room_members", [](CommandContext& cx, const Args& a) -> core::Reply {
        std::string user = signed_in_user(cx);
        std::string room = a.required<std::string>("roomId");
        auto users = a.required<std::vector<std::string>>("newUserIds");
        add_room_members(env_of(cx), user, room, users);
        return Json(nullptr);
    });

    // Touches no database, so chat_env gets a null pool. The send result is discarded on purpose:
    // a typing notice that does not go out is not reported to the caller.
    registry.add("chat_typing", [](CommandContext& cx, const Args& a) -> core::Reply {
        std::string user = signed_in_user(cx);
        std::string room = a.required<std::string>("roomId");
        Json frame = {{"type", "ChatTyping"}, {"payload", {{"room_id", room}, {"user_id", user}}}};
        (void)chat_env(cx.states(), nullptr).link->send_sync_message(frame);
        return Json(nullptr);
    });

    registry.add("chat_set_draft", [](CommandContext& cx, const Args& a) -> core::Reply {
        std::string user = signed_in_user(cx);
        std::string room = a.required<std::string>("roomId");
        std::string body = a.required<std::string>("body");
        auto pool = db::current_pool(cx);
        auto conn = pool->acquire();
        // An empty body removes the row instead of storing empty text, so chat_get_draft then
        // answers null, as for a room that never had a draft.
        if (body.empty()) {
            conn->prepare("DELETE FROM settings WHERE key = ?").bind(1, draft_key(user, room)).run();
        } else {
            // Saving again overwrites the value and time of the existing row, so there is one row
            // per user and room. ON CONFLICT(key) needs a unique constraint on settings.key.
            conn->prepare(
                    "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?)\n"
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at")
                .bind(1, draft_key(user, room))
                .bind(2, body)
                .bind(3, core::rfc3339_now())
                .run();
        }
        return Json(nullptr);
    });

    registry.add("chat_get_draft", [](CommandContext& cx, const Args& a) -> core::Reply {
        std::string user = signed_in_user(cx);
        std::string room = a.required<std::string>("roomId");
        auto pool = db::current_pool(cx);
        auto conn = pool->acquire();
        auto st = conn->prepare("SELECT value FROM settings WHERE key = ?");
        st.bind(1, draft_key(user, room));
        if (!st.step()) return Json(nullptr);
        return Json(st.text(0));
    });

    registry.add("chat_clear_draft", [](CommandContext& cx, const Args& a) -> core::Reply {
        std::string user = signed_in_user(cx);
        std::string room = a.required<std::string>("roomId");
        auto pool = db::current_pool(cx);
        // The temporary connection lives until the end of the whole expression, so it is still
        // held while run executes. Deleting a key that has no row is no error, so clearing twice
        // is harmless.
        pool->acquire()->prepare("DELETE FROM settings WHERE key = ?").bind(1, draft_key(user, room)).run();
        return Json(nullptr);
    });

    registry.add("chat_search", [](CommandContext& cx, const Args& a) -> core::Reply {
        std::string user = signed_in_user(cx);
        std::string query = a.required<std::string>("query");
        std::optional<std::string> room = a.optional<std::string>("roomId");
        // A query that leaves nothing to match gets an empty list before a connection is taken.
        if (chat_match_expression(query).empty()) return Json::array();
        auto pool = db::current_pool(cx);
        auto conn = pool->acquire();
        return search_chat_messages(*conn, user, query, room);
    });
}

}  // namespace talvenora::chat
