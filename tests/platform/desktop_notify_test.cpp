// Operating-system notifications without a notification service on the
// session bus: not granted, and asking or notifying is no error.
#include "platform/desktop_notify.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/capability.hpp"
#include "core/command.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;

// Drives the same absence of a service twice: first through the platform functions, which answer
// false, then through the plugin commands, which must turn it into ordinary successful answers.
TEST(DesktopNotifications, WithoutAServiceNothingIsGrantedAndNothingFails) {
    talvenora::testing::TempHome home;
    // A bus address where nothing listens, and no display to start one.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home.root() / "no-bus").string()).c_str(), 1);
    unsetenv("DISPLAY");
    EXPECT_FALSE(platform::desktop_notifications_available());
    EXPECT_FALSE(platform::show_desktop_notification("Olga", "hello"));

    app::PluginRegistry plugins;
    // The hooks are left empty, so the answers below come without anything supplied by a window.
    app::register_plugin_commands(plugins, app::PluginHooks{});
    core::SharedStates states;
    core::EventBus events;
    // An empty result from call_plugin means the command was not admitted at all. EXPECT is used
    // because ASSERT returns without a value, which does not compile in a lambda that returns an
    // answer.
    auto call = [&](const std::string& name, const core::Json& args) {
        core::Payload payload;
        payload.value = args;
        auto answer = app::call_plugin(plugins, states, events, name, payload);
        EXPECT_TRUE(answer) << name << " is granted";
        return answer ? *answer
                      : core::Answer::refused(core::CommandError(std::string(core::kFaultCode), "not granted"));
    };
    auto granted = call("plugin:notification|is_permission_granted", core::Json::object());
    EXPECT_TRUE(granted.ok);
    EXPECT_EQ(granted.value, false);
    auto asked = call("plugin:notification|request_permission", core::Json::object());
    EXPECT_TRUE(asked.ok);
    EXPECT_EQ(asked.value, "denied");
    auto shown = call("plugin:notification|notify", {{"options", {{"title", "Olga"}, {"body", "<b>hi</b>"}}}});
    EXPECT_TRUE(shown.ok) << shown.value;
    EXPECT_EQ(shown.value, nullptr);
    // The environment belongs to the whole process, so the dead address would otherwise reach
    // later tests.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}
