/*
 * Registers the interface's commands for permissions, the organization's member mirror, roles,
 * staff, specialties and users. A handler decodes its arguments, fetches the open database's pool,
 * calls the domain function and turns the result into JSON. Commands that change the mirror, a
 * role or a staff row then call refresh_access_role, since the cached access is computed from
 * those tables. The order matters: the refresh has to read the rows after the write. Optional
 * hooks let other parts of the program react to a roster change or a new password.
 */
#include "access/commands.hpp"

#include "access/access_cache.hpp"
#include "access/hooks.hpp"
#include "access/member_specialty.hpp"
#include "access/org_members.hpp"
#include "access/password.hpp"
#include "access/roles.hpp"
#include "access/staff.hpp"
#include "access/users.hpp"
#include "core/log.hpp"
#include "db/pool.hpp"

namespace talvenora::access {

// One instance for the whole program, built on the first call and handed out by reference so that
// callers can fill it in. The handlers look a hook up when they run, so one set after registration
// still takes effect.
AccessHooks& access_hooks() {
    static AccessHooks hooks;
    return hooks;
}

namespace {

using core::Args;
using core::CommandContext;
using core::Json;

void register_permission_commands(core::CommandRegistry& registry) {
    registry.add("get_my_permissions", [](CommandContext& cx, const Args&) {
        auto cache = cx.state<AccessCache>("access");
        std::optional<PermissionSet> permissions = cache->permissions();
        // Null tells the interface that the member is unrestricted, while an empty array means
        // restricted with no permission at all. Merging the two would turn one into the other.
        if (!permissions) return Json(nullptr);
        Json list = Json::array();
        for (const auto& p : *permissions) list.push_back(p);
        return list;
    });
}

void register_mirror_commands(core::CommandRegistry& registry) {
    registry.add("org_member_mirror_set", [](CommandContext& cx, const Args& args) {
        // The whole list is decoded before the pool is fetched. If one member fails to decode, the
        // exception ends the command and the stored mirror is left as it was.
        auto members = args.record<std::vector<OrgMemberMirrorInput>>("members", [](const Json& v) {
            if (!v.is_array()) {
                throw core::DecodeError("invalid type: " + core::describe_value(v) + ", expected a sequence");
            }
            std::vector<OrgMemberMirrorInput> out;
            out.reserve(v.size());
            for (const auto& m : v) out.push_back(decode_org_member(m));
            return out;
        });
        auto pool = db::current_pool(cx);
        std::int64_t written = replace_org_member_mirror(*pool, members);
        refresh_access_role(cx);
        // Runs once the new roster is stored, and is skipped when no hook is set. A failing
        // rotation is logged without failing the command, because the mirror has already been
        // replaced and the caller still needs the count.
        if (const auto& rotate = access_hooks().rotate_keys_after_roster_change) {
            try {
                rotate(cx.states(), pool);
            } catch (const std::exception& e) {
                core::log_error("[access] room key rotation after the roster change failed: {}", e.what());
            }
        }
        return Json(written);
    });

    registry.add("org_member_mirror_clear", [](CommandContext& cx, const Args&) {
        auto pool = db::current_pool(cx);
        std::int64_t removed = clear_org_member_mirror(*pool);
        // The role lookup starts from the mirror, so removing its rows can change the signed-in
        // member's access just as replacing them can.
        refresh_access_role(cx);
        return Json(removed);
    });

    registry.add("org_member_mirror_list",
                 [](CommandContext& cx, const Args&) { return list_org_member_mirror(*db::current_pool(cx)); });

    registry.add("org_member_mirror_last_synced", [](CommandContext& cx, const Args&) {
        auto last = org_member_mirror_last_synced(*db::current_pool(cx));
        // Null stands for no recorded sync time.
        return last ? Json(*last) : Json(nullptr);
    });
}

Json roles_json(const std::vector<Role>& roles) {
    Json out = Json::array();
    for (const auto& r : roles) out.push_back(to_json(r));
    return out;
}

// The three reading commands leave the cached access alone; create, update and delete refresh it
// after the write. If the write throws, the refresh is not reached and the cache keeps its present
// value.
void register_role_commands(core::CommandRegistry& registry) {
    registry.add("get_roles",
                 [](CommandContext& cx, const Args&) { return roles_json(get_roles(*db::current_pool(cx))); });

    registry.add("get_all_roles",
                 [](CommandContext& cx, const Args&) { return roles_json(get_all_roles(*db::current_pool(cx))); });

    registry.add("get_role", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        return to_json(get_role(*db::current_pool(cx), id));
    });

    registry.add("create_role", [](CommandContext& cx, const Args& args) {
        auto input = args.record<CreateRoleInput>("input", decode_create_role);
        Role role = create_role(*db::current_pool(cx), input);
        // A new role can matter at once, because staff are tied to roles by name. A staff row that
        // already says "Nurse" starts to match when a role named "nurse" is created.
        refresh_access_role(cx);
        return to_json(role);
    });

    registry.add("update_role", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto input = args.record<UpdateRoleInput>("input", decode_update_role);
        update_role(*db::current_pool(cx), id, input);
        // The access query reads the role's name, active flag and permission list, so an edit to
        // one of them can change what the signed-in member may do.
        refresh_access_role(cx);
        return Json(true);
    });

    registry.add("delete_role", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_role(*db::current_pool(cx), id);
        refresh_access_role(cx);
        return Json(true);
    });
}

Json staff_json(const std::vector<StaffMember>& members) {
    Json out = Json::array();
    for (const auto& m : members) out.push_back(to_json(m));
    return out;
}

// Staff rows link a mirrored member to a role through e-mail, role name and the deleted and active
// flags. The create, update and delete commands therefore refresh the access after writing; the
// reading ones do not.
void register_staff_commands(core::CommandRegistry& registry) {
    registry.add("get_staff_members",
                 [](CommandContext& cx, const Args&) { return staff_json(get_staff_members(*db::current_pool(cx))); });

    registry.add("get_active_staff",
                 [](CommandContext& cx, const Args&) { return staff_json(get_active_staff(*db::current_pool(cx))); });

    registry.add("get_staff_by_role", [](CommandContext& cx, const Args& args) {
        auto role = args.required<std::string>("role");
        return staff_json(get_staff_by_role(*db::current_pool(cx), role));
    });

    registry.add("get_staff_member", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        return to_json(get_staff_member(*db::current_pool(cx), id));
    });

    registry.add("create_staff_member", [](CommandContext& cx, const Args& args) {
        auto input = args.record<CreateStaffInput>("input", decode_create_staff);
        StaffMember member = create_staff_member(*db::current_pool(cx), input);
        refresh_access_role(cx);
        return to_json(member);
    });

    registry.add("update_staff_member", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto input = args.record<UpdateStaffInput>("input", decode_update_staff);
        StaffMember member = update_staff_member(*db::current_pool(cx), id, input);
        refresh_access_role(cx);
        return to_json(member);
    });

    registry.add("delete_staff_member", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_staff_member(*db::current_pool(cx), id);
        refresh_access_role(cx);
        // Answers null, whereas delete_role answers true; the interface sees this difference.
        return Json(nullptr);
    });
}

// No refresh follows these writes: the role query behind the cached access uses neither
// specialties nor license numbers.
void register_specialty_commands(core::CommandRegistry& registry) {
    registry.add("set_member_specialty", [](CommandContext& cx, const Args& args) {
        auto user_id = args.required<std::string>("userId");
        auto specialties = args.required<std::vector<std::string>>("specialties");
        set_member_specialty(*db::current_pool(cx), user_id, specialties);
        return Json(nullptr);
    });

    registry.add("set_member_license", [](CommandContext& cx, const Args& args) {
        auto user_id = args.required<std::string>("userId");
        // May be left out of the call, unlike userId; the optional is passed on as it is, so
        // set_member_license decides what an absent number means.
        auto license = args.optional<std::string>("licenseNumber");
        set_member_license(*db::current_pool(cx), user_id, license);
        return Json(nullptr);
    });

    registry.add("get_member_specialty", [](CommandContext& cx, const Args& args) {
        auto user_id = args.required<std::string>("userId");
        return get_member_specialty(*db::current_pool(cx), user_id);
    });

    registry.add("list_member_specialties",
                 [](CommandContext& cx, const Args&) { return list_member_specialties(*db::current_pool(cx)); });
}

void register_user_commands(core::CommandRegistry& registry) {
    registry.add("get_users", [](CommandContext& cx, const Args&) { return get_users(*db::current_pool(cx)); });

    registry.add("update_user", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        auto input = args.record<UpdateUserInput>("input", decode_update_user);
        update_user(*db::current_pool(cx), id, input);
        return Json(true);
    });

    registry.add("delete_user", [](CommandContext& cx, const Args& args) {
        auto id = args.required<std::string>("id");
        delete_user(*db::current_pool(cx), id);
        return Json(true);
    });

    registry.add("reset_password", [](CommandContext& cx, const Args& args) {
        auto user_id = args.required<std::string>("userId");
        auto password = args.required<std::string>("newPassword");
        auto pool = db::current_pool(cx);
        // Hashed before any transaction opens, so the write lock is never
        // held through the slow hash.
        std::variant<std::string, PasswordRefusal> hashed = hash_new_password(password);
        // The variant holds either the finished hash or a refusal. Throwing here ends the command
        // before anything is stored, and it makes the std::get below certain to find the string.
        if (auto* refusal = std::get_if<PasswordRefusal>(&hashed)) throw refusal->refusal;
        // A reference into `hashed`, which must stay alive and unmodified until the hash is
        // stored.
        const std::string& hash = std::get<std::string>(hashed);
        bool changed = store_password_hash(*pool, user_id, hash);
        // Pushed after the hash is stored, and just when a hook is set and the store reported a
        // change. A failed push is logged and the command still answers true, since the new
        // password already holds in this database.
        if (const auto& push = access_hooks().push_row_change; push && changed) {
            try {
                push(cx.states(), pool, "user", user_id);
            } catch (const std::exception& e) {
                core::log_warn("Warning: failed to propagate password change to peers: {}", e.what());
            }
        }
        return Json(true);
    });
}

}  // namespace

// Adds the handlers to the registry without running them. They capture nothing: states, events and
// arguments reach them with each call, so this can run before a database is open or anyone has
// signed in.
void register_access_commands(core::CommandRegistry& registry) {
    register_permission_commands(registry);
    register_mirror_commands(registry);
    register_role_commands(registry);
    register_staff_commands(registry);
    register_specialty_commands(registry);
    register_user_commands(registry);
}

}  // namespace talvenora::access
