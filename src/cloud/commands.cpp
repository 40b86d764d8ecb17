/*
 * Registers the cloud commands and joins each one to the session, the remembered access token and
 * the open database. A sign-in command first runs its account call, which sets the session and
 * refreshes access, then remembers the access token, and for auth_me and exchange_desktop_code
 * runs the follow-up work last. A call that throws skips the later steps, so a refused sign-in
 * leaves the remembered token as it was. The organization name and notice commands only read their
 * arguments and pass them on with the open database.
 */
#include "cloud/commands.hpp"

#include "access/access_cache.hpp"
#include "access/hooks.hpp"
#include "access/org_members.hpp"
#include "access/session_state.hpp"
#include "cloud/account.hpp"
#include "cloud/credential.hpp"
#include "cloud/org_name.hpp"
#include "cloud/qf_api.hpp"
#include "cloud/remembered_session.hpp"
#include "db/pool.hpp"

namespace talvenora::cloud {

using core::Args;
using core::CommandContext;
using core::Json;

namespace {

// The access refresh of the signed-in member, run to its end, then the work
// that waits for a user signing in here.
std::function<void()> access_refresh(CommandContext& cx) {
    // The context is captured by reference, so the returned function may be called only while its
    // command is still running. The refresh comes first, and the user and the database are looked
    // up after it, so the hook is given the values that hold once access has been settled.
    return [&cx] {
        access::refresh_access_role(cx.states(), cx.events());
        const auto& signed_in = access::access_hooks().after_sign_in;
        auto user = cx.state<access::SessionState>("session")->user_id();
        auto pool = db::current_pool(cx.states());
        // With no hook set, no user in the session or no open database, the refresh alone is the
        // whole work.
        if (!signed_in || !user || !pool) return;
        try {
            signed_in(cx.states(), pool, *user);
        } catch (...) {
            // The sign-in has succeeded whatever follows it.
        }
    };
}

// Built anew for each command, because the refresh function inside it refers to that command's
// context.
SignIn sign_in(CommandContext& cx) {
    return SignIn{*cx.state<access::SessionState>("session"), access_refresh(cx)};
}

// The key relay and device provisioning send the newest access token that
// passed through here; sign-out forgets it.
void remember_token(CommandContext& cx, const std::string& token) {
    // When no CloudCredential is registered the token is simply not kept, and the command still
    // succeeds.
    if (auto credential = cx.states().try_get<CloudCredential>()) credential->remember(token);
}

// After an online sign-in: the work set at start (the key recovery takes
// the owner's recovery key), told whether the member mirror of the open
// database lists the account as its owner. Its failures stay its own.
void after_sign_in(CommandContext& cx, const std::string& token) {
    const auto& next = after_online_sign_in();
    if (!next) return;
    // Unknown stays in place when no database is open, when the session has no user, or when the
    // mirror gives no answer.
    OwnerStatus owner = OwnerStatus::Unknown;
    auto user = cx.state<access::SessionState>("session")->user_id();
    if (auto pool = db::current_pool(cx.states()); pool && user) {
        // Two tests in one: the outer one asks whether there is an answer at all, the inner one
        // what it is. An answer of false becomes NotOwner, while no answer leaves Unknown.
        if (auto is_owner = access::is_active_org_owner(*pool, *user))
            owner = *is_owner ? OwnerStatus::Owner : OwnerStatus::NotOwner;
    }
    try {
        next(token, owner);
    } catch (...) {
        // The sign-in has succeeded whatever follows it.
    }
}

}  // namespace

void register_cloud_commands(core::CommandRegistry& registry) {
    registry.add("qf_api_request", [](CommandContext&, const Args& a) {
        return qf_api_request(a.record<QfApiRequest>("req", read_qf_api_request));
    });

    registry.add("register", [](CommandContext& cx, const Args& a) {
        auto input = a.record<RegisterInput>("input", read_register_input);
        ExchangeApiData data = register_account(input, sign_in(cx));
        // Reached only when the registration has succeeded. The after_sign_in work is not run for
        // a new account.
        remember_token(cx, data.access_token);
        return to_json(data);
    });
    registry.add("auth_refresh", [](CommandContext& cx, const Args& a) {
        auto token = a.required<std::string>("refreshToken");
        ExchangeApiData data = auth_refresh(token, sign_in(cx));
        // A refresh replaces the remembered token but does not run after_sign_in, so the work set
        // at start is not repeated with every renewed token.
        remember_token(cx, data.access_token);
        return to_json(data);
    });
    registry.add("auth_me", [](CommandContext& cx, const Args& a) {
        auto token = a.required<std::string>("token");
        DesktopUser user = auth_me(token, sign_in(cx));
        // The token came from the interface, so it is kept only after auth_me has returned without
        // throwing. It is remembered before after_sign_in, so that work started there already
        // finds it in CloudCredential.
        remember_token(cx, token);
        after_sign_in(cx, token);
        return to_json(user);
    });
    registry.add("exchange_desktop_code", [](CommandContext& cx, const Args& a) {
        auto code = a.required<std::string>("code");
        ExchangeApiData data = exchange_desktop_code(code, sign_in(cx));
        remember_token(cx, data.access_token);
        // Passes on the token from the reply, since the one-time argument here is a code and not
        // an access token.
        after_sign_in(cx, data.access_token);
        return to_json(data);
    });

    registry.add_sync("save_remembered_session", [](CommandContext&, const Args& a) {
        auto token = a.required<std::string>("refreshToken");
        auto user_json = a.required<std::string>("userJson");
        save_remembered_session(token, user_json);
        return Json(nullptr);
    });
    registry.add("load_remembered_session", [](CommandContext& cx, const Args&) {
        auto session = cx.state<access::SessionState>("session");
        // No access token is remembered at this point; the session and the refresh function are
        // handed over, and the result goes back to the interface unchanged.
        return load_remembered_session(*session, access_refresh(cx));
    });
    registry.add("clear_remembered_session", [](CommandContext& cx, const Args& a) {
        a.optional<bool>("signOut");  // read for its type only: signing out and clearing are the same here
        auto session = cx.state<access::SessionState>("session");
        // Forgotten before the stored session is cleared, so the token is gone from memory even if
        // the clearing throws.
        if (auto credential = cx.states().try_get<CloudCredential>()) credential->forget();
        clear_remembered_session(*session, access_refresh(cx));
        return Json(nullptr);
    });

    registry.add("org_name_set_pending", [](CommandContext& cx, const Args& a) {
        // The argument must be present and be text, but its value is not used: the pending name is
        // written to whichever database is open.
        a.required<std::string>("orgId");
        auto shadow = a.required<std::string>("shadowName");
        auto saved_at = a.required<std::string>("savedAt");
        auto attempts = a.required<std::int64_t>("attempts");
        org_name_set_pending(*db::current_pool(cx), shadow, saved_at, attempts);
        return Json(nullptr);
    });
    registry.add("org_name_clear_pending", [](CommandContext& cx, const Args& a) {
        // Checked for presence only, as in org_name_set_pending.
        a.required<std::string>("orgId");
        org_name_clear_pending(*db::current_pool(cx));
        return Json(nullptr);
    });
    registry.add("org_name_get_state", [](CommandContext& cx, const Args& a) {
        // Checked for presence only; the state returned is that of the open database.
        a.required<std::string>("orgId");
        return org_name_get_state(*db::current_pool(cx));
    });
    registry.add("apply_remote_org_name", [](CommandContext& cx, const Args& a) {
        auto name = a.required<std::string>("name");
        auto remote_at = a.required<std::string>("remoteNameUpdatedAt");
        auto pool = db::current_pool(cx.states());
        if (!pool) return Json(false);  // no database open yet
        // The remote time stamp goes along with the name, and the result tells the interface the
        // outcome as a plain true or false.
        return Json(apply_remote_org_name(cx.states(), *pool, name, remote_at));
    });
    registry.add("org_sync_failed_notify", [](CommandContext& cx, const Args& a) {
        auto user_id = a.required<std::string>("userId");
        auto org_id = a.required<std::string>("orgId");
        auto forbidden = a.required<bool>("forbidden");
        auto title = a.required<std::string>("title");
        auto message = a.required<std::string>("message");
        // Unlike the org_name commands, the notice commands do use the organization id, together
        // with the user id, and return the result of the call.
        return Json(org_sync_failed_notify(*db::current_pool(cx), user_id, org_id, forbidden, title, message));
    });
    registry.add("org_sync_failed_clear", [](CommandContext& cx, const Args& a) {
        auto user_id = a.required<std::string>("userId");
        auto org_id = a.required<std::string>("orgId");
        // Takes the same user and organization pair as org_sync_failed_notify, which ties the
        // clearing to that notice.
        return Json(org_sync_failed_clear(*db::current_pool(cx), user_id, org_id));
    });
}

}  // namespace talvenora::cloud
