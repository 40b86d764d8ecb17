// URLs of the talvenora:// scheme: those this process was started with, and
// those a second launch hands over.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"

namespace talvenora::platform {

inline constexpr std::string_view kDeepLinkPrefix = "talvenora://";
inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

// Whether `arg` begins with "talvenora://" exactly (letter case included).
bool is_deep_link(std::string_view arg);

// Remembers the scheme's URLs among this process's own launch arguments
// (process entry calls it once with argv).
void set_launch_deep_links(const std::vector<std::string>& args);
// The URLs this process was started with, in order; none when there were none.
std::optional<std::vector<std::string>> current_deep_links();

// The second-launch callback: traces "single_instance_cb" with the redacted
// arguments, calls `raise_main_window` (un-minimize, show, focus; may be empty
// when no window exists; its failure is ignored), then for each argument of
// the scheme, in order, traces "emit_to_frontend" with the redacted URL and
// emits "deep-link://new-url" with the URL itself as a JSON string.
void on_second_instance(core::EventBus& events, const std::function<void()>& raise_main_window,
                        const std::vector<std::string>& args);

// The argument list as the trace log writes it: each text as a quoted,
// escaped literal, separated by ", ", in square brackets.
std::string trace_list(const std::vector<std::string>& items);

}  // namespace talvenora::platform
