// The start-up layer's commands for the interface's own log store and its
// file access.
#include "app/app_logs.hpp"
#include "app/command_list.hpp"
#include "app/file_io.hpp"

namespace talvenora::app {

namespace {

// Passed to args.record as the decoder for save_app_logs. Items are decoded one by one in their
// order, and an empty list gives an empty result.
std::vector<AppLogEntry> decode_entries(const core::Json& value) {
    std::vector<AppLogEntry> out;
    for (const auto& item : core::decode_value<std::vector<core::Json>>(value))
        out.push_back(decode_app_log_entry(item));
    return out;
}

}  // namespace

// The three log commands are also named in Dispatcher::touches_no_database, which sends them to
// spawn_quick; the file commands go to spawn_work. A log command renamed only here would move to
// spawn_work too.
void register_app_commands(core::CommandRegistry& registry) {
    registry.add("save_app_logs", [](core::CommandContext&, const core::Args& args) {
        auto entries = args.record<std::vector<AppLogEntry>>("entries", decode_entries);
        save_app_logs(entries, app_logs_path());
        return core::Json(nullptr);
    });
    registry.add("load_app_logs", [](core::CommandContext&, const core::Args&) {
        // Starts as an array, so an empty log answers [] and not null.
        core::Json out = core::Json::array();
        for (const auto& e : load_app_logs(app_logs_path())) out.push_back(to_json(e));
        return out;
    });
    registry.add("clear_app_logs", [](core::CommandContext&, const core::Args&) {
        clear_app_logs(app_logs_path());
        return core::Json(nullptr);
    });

    registry.add("read_picked_file", [](core::CommandContext&, const core::Args& args) {
        return read_picked_file(args.required<std::string>("path"));
    });
    registry.add("write_text_file_to_path", [](core::CommandContext&, const core::Args& args) {
        // Both arguments are read before the write, so a call that fails on either never reaches
        // it.
        auto path = args.required<std::string>("path");
        auto contents = args.required<std::string>("contents");
        write_text_file_to_path(path, contents);
        return core::Json(nullptr);
    });
    registry.add("list_acquisition_images", [](core::CommandContext&, const core::Args& args) {
        auto folder = args.required<std::string>("folder");
        // Handed on still optional, so a missing sinceMs stays distinct from 0.
        auto since = args.optional<std::int64_t>("sinceMs");
        return list_acquisition_images(folder, since);
    });
}

}  // namespace talvenora::app
