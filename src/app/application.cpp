#include "app/application.hpp"

#include <cstdio>

#include "app/command_list.hpp"
#include "core/trace.hpp"

namespace talvenora::app {

Application::Application() : dispatcher(registry, states, events, runtime) { register_all_commands(registry); }

namespace {

std::string quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace

std::string main_entry_details(const std::vector<std::string>& args) {
    std::string list = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) list += ", ";
        list += quote(core::redact_arg(args[i]));
    }
    list += "]";
    return "argc=" + std::to_string(args.size()) + " argv=" + list;
}

}  // namespace talvenora::app
