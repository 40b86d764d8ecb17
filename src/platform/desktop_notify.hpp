// Operating-system notifications through the desktop notification service on
// the session bus (org.freedesktop.Notifications). Without a session bus or
// a service nothing is shown and nothing fails: notifications are "not
// granted".
#pragma once
#include <string>

namespace talvenora::platform {

// Whether a notification service answers on the session bus.
bool desktop_notifications_available();

// Shows one notification; false when there is no service or it refused.
bool show_desktop_notification(const std::string& title, const std::string& body);

}  // namespace talvenora::platform
