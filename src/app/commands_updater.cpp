// The framework's updater commands: "plugin:updater|check" asks the update
// feed and keeps what it offers under a resource id; "plugin:updater|
// download_and_install" takes that id back, downloads the package with
// "updater://progress" events, verifies its signature and installs it. The
// interface then relaunches through "plugin:process|restart".
#include <cstdint>
#include <map>
#include <mutex>

#include "app/capability.hpp"
#include "cloud/api.hpp"
#include "core/error.hpp"
#include "core/refusals.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "runtime/serialiser.hpp"
#include "updater/updater.hpp"

#ifndef TALVENORA_VERSION
#define TALVENORA_VERSION "1.0.22"
#endif

namespace talvenora::app {

namespace {

// Offers the interface may still install, by resource id.
struct OfferTable {
    // Guards `next` and `offers`; held only to add or copy out an offer.
    std::mutex mutex;
    std::int64_t next = 1;
    std::map<std::int64_t, updater::UpdateOffer> offers;
};

OfferTable& offer_table() {
    static OfferTable t;
    return t;
}

// Progress is announced at most every 256 KiB, and always for the last chunk.
constexpr std::uint64_t kProgressStep = std::uint64_t{256} * 1024;

}  // namespace

void register_updater_plugin_commands(PluginRegistry& plugins) {
    plugins.add("plugin:updater|check", [](core::CommandContext&, const core::Args& args) {
        updater::CheckRequest request;
        request.base_url = cloud::api_base_url();
        request.current_version = TALVENORA_VERSION;
        request.arch = updater::machine_arch();
        request.timeout = cloud::request_timeout();
        if (auto headers = args.optional_json("headers"); headers && headers->is_object()) {
            for (const auto& [name, value] : headers->items())
                if (value.is_string() && (name == "Authorization" || name == "authorization"))
                    request.authorization = value.get<std::string>();
        }
        std::optional<updater::UpdateOffer> offer;
        try {
            offer = updater::check_for_update(request);
        } catch (const updater::UpdateError& e) {
            throw core::CommandError(e);  // the update's refusal, its code kept
        }
        if (!offer) return core::Json(nullptr);
        auto& table = offer_table();
        std::lock_guard lock(table.mutex);
        std::int64_t rid = table.next++;
        table.offers[rid] = *offer;
        core::Json answer = core::Json::object();
        answer["available"] = true;
        answer["rid"] = rid;
        answer["currentVersion"] = TALVENORA_VERSION;
        answer["version"] = offer->version;
        answer["date"] = offer->pub_date.empty() ? core::Json(nullptr) : core::Json(offer->pub_date);
        answer["body"] = offer->notes.empty() ? core::Json(nullptr) : core::Json(offer->notes);
        return answer;
    });

    plugins.add("plugin:updater|download_and_install", [](core::CommandContext& cx, const core::Args& args) {
        auto rid = args.required<std::int64_t>("rid");
        // One download at a time: two would write the same file.
        static runtime::Serialiser downloads("the update download");
        auto turn = downloads.try_enter();
        if (!turn) throw core::refusal("UPDATE_ALREADY_DOWNLOADING");
        updater::UpdateOffer offer;
        {
            auto& table = offer_table();
            std::lock_guard lock(table.mutex);
            auto it = table.offers.find(rid);
            if (it == table.offers.end()) throw core::refusal("UPDATE_NO_LONGER_OFFERED");
            offer = it->second;
        }
        try {
            auto key = updater::trusted_update_key();
            std::uint64_t announced = 0;
            auto file = updater::download_update(
                offer, platform::app_data_dir() / "updates", key,
                [&](std::uint64_t downloaded, std::uint64_t total) {
                    if (downloaded != total && downloaded - announced < kProgressStep) return;
                    announced = downloaded;
                    cx.emit("updater://progress", core::Json{{"downloaded", downloaded}, {"total", total}});
                },
                cloud::request_timeout());
            auto relaunch = updater::install_update(file, offer.version, platform::current_executable());
            updater::set_relaunch_executable(relaunch);
            std::error_code ignore;
            std::filesystem::remove_all(file.parent_path(), ignore);
        } catch (const updater::UpdateError& e) {
            throw core::CommandError(e);  // the update's refusal, its code kept
        }
        return core::Json(nullptr);
    });
}

}  // namespace talvenora::app
