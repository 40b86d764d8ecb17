#include "access/commands.hpp"

#include <cstdio>

#include "access/access_cache.hpp"
#include "access/hooks.hpp"
#include "access/org_members.hpp"
#include "db/pool.hpp"

namespace talvenora::access {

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
        if (!permissions) return Json(nullptr);
        Json list = Json::array();
        for (const auto& p : *permissions) list.push_back(p);
        return list;
    });
}

void register_mirror_commands(core::CommandRegistry& registry) {
    registry.add("org_member_mirror_set", [](CommandContext& cx, const Args& args) {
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
        if (const auto& rotate = access_hooks().rotate_keys_after_roster_change) {
            try {
                rotate(cx.states(), pool);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[access] room key rotation after the roster change failed: %s\n", e.what());
            }
        }
        return Json(written);
    });

    registry.add("org_member_mirror_clear", [](CommandContext& cx, const Args&) {
        auto pool = db::current_pool(cx);
        std::int64_t removed = clear_org_member_mirror(*pool);
        refresh_access_role(cx);
        return Json(removed);
    });

    registry.add("org_member_mirror_list", [](CommandContext& cx, const Args&) {
        return list_org_member_mirror(*db::current_pool(cx));
    });

    registry.add("org_member_mirror_last_synced", [](CommandContext& cx, const Args&) {
        auto last = org_member_mirror_last_synced(*db::current_pool(cx));
        return last ? Json(*last) : Json(nullptr);
    });
}

}  // namespace

void register_access_commands(core::CommandRegistry& registry) {
    register_permission_commands(registry);
    register_mirror_commands(registry);
}

}  // namespace talvenora::access
