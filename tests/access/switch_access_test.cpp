// Switching organizations recomputes the member's access from the database
// now open, before the switch answers: the next command is filtered by the
// member's role there, with nothing else refreshing it.
#include <gtest/gtest.h>

#include "access/access_cache.hpp"
#include "access/session_state.hpp"
#include "support/command_fixture.hpp"

using namespace talvenora;
using core::Json;

namespace {

// No database is open until the first switch.
struct AccessAfterSwitch : talvenora::testing::CommandFixture {
    void SetUp() override { start_app(); }
};

}  // namespace

TEST_F(AccessAfterSwitch, FollowsTheOrganizationNowOpen) {
    app_->states.try_get<access::SessionState>()->set_user_id("cloud-nurse");

    // In clinic-a the member holds a role without staff:manage.
    ok("switch_organization_database", {{"organizationId", "clinic-a"}});
    ok("create_role", {{"input", {{"name", "Nurse"}, {"permissions", {"patients:read"}}}}});
    ok("create_staff_member",
       {{"input", {{"first_name", "Ana"}, {"last_name", "Ruiz"}, {"email", "nurse@clinic.test"}, {"role", "Nurse"}}}});
    ok("org_member_mirror_set", {{"members",
                                  {{{"qf_user_id", "cloud-nurse"},
                                    {"email", "nurse@clinic.test"},
                                    {"display_name", "Ana"},
                                    {"role", "member"},
                                    {"status", "active"},
                                    {"sponsored", false},
                                    {"is_vip", false}}}}});
    EXPECT_EQ(ok("get_my_permissions"), Json{"patients:view"});

    // clinic-b knows nothing of the member: access is open there at once.
    ok("switch_organization_database", {{"organizationId", "clinic-b"}});
    EXPECT_EQ(ok("get_my_permissions"), Json(nullptr));
    EXPECT_FALSE(
        access::command_permission_filter(*app_->states.try_get<access::AccessCache>(), "create_staff_member"));

    // Back in clinic-a the role applies again, with no other refresh.
    ok("switch_organization_database", {{"organizationId", "clinic-a"}});
    EXPECT_EQ(call("create_staff_member", Json{{"input", {{"first_name", "B"}, {"last_name", "C"}}}}).value,
              "PERMISSION_DENIED: staff:manage");
    app_->runtime.stop();
}
