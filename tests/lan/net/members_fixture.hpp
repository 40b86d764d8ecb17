// Members of a practice with accounts at the stand-in cloud, one per
// computer: each signs in on their computer and has the cloud vouch for its
// device key, as the window does for its signed-in user.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "computers_fixture.hpp"
#include "core/json.hpp"
#include "support/fake_cloud.hpp"

namespace talvenora::testing {

struct SignedInMembers {
    FakeCloud cloud;
    std::vector<std::string> users, tokens;
    core::Json members = core::Json::array();  // the practice's member list, as the window mirrors it

    explicit SignedInMembers(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            FakeAccountInput account;
            account.email = std::string(name) + "@practice.test";
            account.password = "Practice8pass";
            account.first_name = name;
            account.last_name = "Vega";
            users.push_back(cloud.add_account(account));
            tokens.push_back(cloud.issue_tokens(users.back()).access_token);
            members.push_back({{"qf_user_id", users.back()},
                               {"email", account.email},
                               {"display_name", std::string(name) + " Vega"},
                               {"role", "staff"},
                               {"status", "active"},
                               {"sponsored", false},
                               {"is_vip", false}});
        }
    }

    // What every computer's environment needs to reach the cloud and trust its vouching.
    std::map<std::string, std::string> env() const {
        return {{"TALVENORA_API_BASE_URL", cloud.url()},
                {"TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY", FakeCloud::device_identity_public_key()}};
    }

    // Member `i` signs in on `c`, which mirrors the member list and has its key vouched for.
    void sign_in(std::size_t i, const Computer& c) const {
        c.ok("auth_me", {{"token", tokens[i]}});
        c.ok("org_member_mirror_set", {{"members", members}});
        c.ok("chat_provision_device_identity",
             {{"accessToken", tokens[i]}, {"deviceId", c.device_id}, {"organizationId", kPractice}});
    }
};

}  // namespace talvenora::testing
