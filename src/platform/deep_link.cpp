/*
 * Picks the scheme's URLs out of argument lists. Those from this process's launch are stored under
 * a mutex for current_deep_links to return later, while those from a second launch are emitted at
 * once as events and not stored.
 */
#include "platform/deep_link.hpp"

#include <mutex>

#include "core/text.hpp"
#include "core/trace.hpp"

namespace talvenora::platform {

namespace {

// Guards launch_links() and the links that arrive later.
std::mutex& links_mutex() {
    static std::mutex m;
    return m;
}
std::optional<std::vector<std::string>>& launch_links() {
    static std::optional<std::vector<std::string>> links;
    return links;
}

}  // namespace

bool is_deep_link(std::string_view arg) {
    // substr shortens the count for an argument shorter than the prefix, so such an argument
    // compares unequal and does not throw.
    return arg.substr(0, kDeepLinkPrefix.size()) == kDeepLinkPrefix;
}

void set_launch_deep_links(const std::vector<std::string>& args) {
    std::vector<std::string> urls;
    for (const auto& a : args)
        if (is_deep_link(a)) urls.push_back(a);
    std::lock_guard lock(links_mutex());
    // Each call replaces the earlier list, and an empty result is stored as none, so readers never
    // get an empty vector.
    if (urls.empty())
        launch_links().reset();
    else
        launch_links() = std::move(urls);
}

std::optional<std::vector<std::string>> current_deep_links() {
    std::lock_guard lock(links_mutex());
    // The copy is made before the lock is released, so the caller's list is independent of later
    // changes.
    return launch_links();
}

std::string trace_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += core::quote_literal(items[i]);
    }
    return out + "]";
}

void on_second_instance(core::EventBus& events, const std::function<void()>& raise_main_window,
                        const std::vector<std::string>& args) {
    std::vector<std::string> redacted;
    redacted.reserve(args.size());
    // Only the redacted copies reach the trace; the raw arguments are kept for the prefix test and
    // the event.
    for (const auto& a : args) redacted.push_back(core::redact_arg(a));
    core::trace_event("single_instance_cb", "args=" + trace_list(redacted));
    if (raise_main_window) {
        try {
            raise_main_window();
        } catch (...) {
            // A window that cannot be raised does not stop the links.
        }
    }
    for (const auto& a : args) {
        if (!is_deep_link(a)) continue;
        core::trace_event("emit_to_frontend", core::redact_arg(a));
        try {
            events.emit(kDeepLinkEvent, core::Json(a));
        } catch (...) {
            // Emission failures are dropped; the next URL is still handled.
        }
    }
}

}  // namespace talvenora::platform
