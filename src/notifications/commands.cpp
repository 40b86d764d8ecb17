/*
 * Registers handlers that read their arguments, settle whose notifications are meant, and pass the
 * work to the store, scan and worklist functions over the current pool. Handlers given a user id
 * go through acting_user, which throws on a foreign one; those given only a notification id to
 * mark or dismiss use signed_in. Without a user, these handlers answer before asking for a pool.
 */
#include "notifications/commands.hpp"

#include "access/session_state.hpp"
#include "core/json_list.hpp"
#include "core/refusals.hpp"
#include "db/pool.hpp"
#include "notifications/scans.hpp"
#include "notifications/store.hpp"
#include "notifications/worklist.hpp"

namespace talvenora::notifications {

using core::Args;
using core::CommandContext;
using core::Json;

namespace {

// The signed-in account's id, or none when nobody is signed in.
std::optional<std::string> signed_in(const CommandContext& cx) {
    // A missing session state and a session without a user id both come out as none, so callers
    // have one case to test.
    auto session = cx.states().try_get<access::SessionState>();
    return session ? session->user_id() : std::nullopt;
}

// The user a per-user command acts for: the given id when it is the signed-in
// account's, none when nobody is signed in. Any other id is refused.
std::optional<std::string> acting_user(const CommandContext& cx, const std::string& requested) {
    // Only a signed-in user can cause the refusal; with nobody signed in, the requested id is not
    // compared. Callers run this before current_pool, so a refused command never reaches the
    // database.
    std::optional<std::string> user = signed_in(cx);
    if (user && *user != requested) throw core::refusal("NOTIFICATIONS_BELONG_ANOTHER_USER");
    return user;
}

// The handlers capture nothing and take all they need from the context and the arguments, so they
// do not depend on this function's locals after it returns.
void add_store_commands(core::CommandRegistry& r) {
    r.add("get_notifications", [](CommandContext& cx, const Args& a) {
        auto user = acting_user(cx, a.required<std::string>("userId"));
        if (!user) return Json::array();
        return core::list_json(get_notifications(*db::current_pool(cx), *user));
    });
    r.add("get_unread_notifications", [](CommandContext& cx, const Args& a) {
        auto user = acting_user(cx, a.required<std::string>("userId"));
        if (!user) return Json::array();
        return core::list_json(get_unread_notifications(*db::current_pool(cx), *user));
    });
    r.add("get_notification_history", [](CommandContext& cx, const Args& a) {
        auto requested = a.required<std::string>("userId");
        // Read before the user check and passed on as given, including when it is absent.
        auto limit = a.optional<std::int64_t>("limit");
        auto user = acting_user(cx, requested);
        if (!user) return Json::array();
        return core::list_json(get_notification_history(*db::current_pool(cx), *user, limit));
    });
    r.add("get_notification_count", [](CommandContext& cx, const Args& a) {
        auto user = acting_user(cx, a.required<std::string>("userId"));
        // Left at its initial counts when nobody is signed in, so the reply has the same two
        // fields either way.
        NotificationCount c;
        if (user) c = get_notification_count(*db::current_pool(cx), *user);
        return Json{{"total", c.total}, {"unread", c.unread}};
    });
    r.add("mark_notification_read", [](CommandContext& cx, const Args& a) {
        auto id = a.required<std::string>("id");
        // The arguments name no user, so the signed-in account's id is passed along with the
        // notification's. With no account nothing runs, and the reply is null in both cases.
        if (auto user = signed_in(cx)) mark_notification_read(*db::current_pool(cx), id, *user);
        return Json(nullptr);
    });
    r.add("mark_all_notifications_read", [](CommandContext& cx, const Args& a) {
        if (auto user = acting_user(cx, a.required<std::string>("userId")))
            mark_all_notifications_read(*db::current_pool(cx), *user);
        return Json(nullptr);
    });
    r.add("dismiss_notification", [](CommandContext& cx, const Args& a) {
        auto id = a.required<std::string>("id");
        if (auto user = signed_in(cx)) dismiss_notification(*db::current_pool(cx), id, *user);
        return Json(nullptr);
    });
    r.add("dismiss_all_notifications", [](CommandContext& cx, const Args& a) {
        if (auto user = acting_user(cx, a.required<std::string>("userId")))
            dismiss_all_notifications(*db::current_pool(cx), *user);
        return Json(nullptr);
    });
    r.add("cleanup_old_notifications", [](CommandContext& cx, const Args& a) {
        auto days = a.required<int>("daysOld");
        return Json(cleanup_old_notifications(*db::current_pool(cx), days));
    });
    r.add("create_notification", [](CommandContext& cx, const Args& a) {
        // The recipient comes from the decoded input; the session is not consulted.
        auto input = a.record<CreateNotificationInput>("input", decode_create_notification);
        return to_json(create_notification(*db::current_pool(cx), input));
    });
}

void add_scan_and_worklist_commands(core::CommandRegistry& r) {
    r.add("run_notification_scans", [](CommandContext& cx, const Args& a) {
        auto requested = a.required<std::string>("userId");
        auto language = a.optional<std::string>("language");
        auto user = acting_user(cx, requested);
        if (!user) return to_json(NotificationScanCounts{});
        // Only the exact text "es" selects Spanish; a missing language, or one such as "es-MX",
        // gives English.
        return to_json(run_notification_generators(*db::current_pool(cx), *user, language && *language == "es"));
    });
    r.add("get_reminder_worklist", [](CommandContext& cx, const Args& a) {
        auto window = a.required<std::int64_t>("windowDays");
        // Wraps the result of list_text in a Reply, where the other list commands return the Json
        // from list_json.
        return core::Reply(core::list_text(get_reminder_worklist(*db::current_pool(cx), window)));
    });
    r.add("mark_reminded", [](CommandContext& cx, const Args& a) {
        auto kind = a.required<std::string>("kind");
        auto id = a.required<std::string>("id");
        mark_reminded(*db::current_pool(cx), kind, id);
        return Json(nullptr);
    });
}

}  // namespace

void register_notification_commands(core::CommandRegistry& registry) {
    add_store_commands(registry);
    add_scan_and_worklist_commands(registry);
}

}  // namespace talvenora::notifications
