#include "app/application.hpp"

#include <mutex>

#include "access/access_cache.hpp"
#include "access/hooks.hpp"
#include "access/session_state.hpp"
#include "app/command_list.hpp"
#include "app/lan_data_port.hpp"
#include "backup/commands.hpp"
#include "backup/restore.hpp"
#include "billing/database_hooks.hpp"
#include "billing/invoices.hpp"
#include "branding/branding_store.hpp"
#include "calendar/links.hpp"
#include "calendar/settings.hpp"
#include "calendar/worker.hpp"
#include "chat/link.hpp"
#include "cloud/credential.hpp"
#include "cloud/org_name.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/trace.hpp"
#include "crypto/state.hpp"
#include "db/backup_run_lock.hpp"
#include "db/database.hpp"
#include "db/hooks.hpp"
#include "db/startup.hpp"
#include "documents/legacy_sweep.hpp"
#include "inventory/reservations.hpp"
#include "lan/data/change_pusher.hpp"
#include "lan/data/send_change.hpp"
#include "lan/net/client.hpp"
#include "lan/net/commands.hpp"
#include "lan/net/coordinator.hpp"
#include "lan/net/server.hpp"
#include "notifications/store.hpp"
#include "patients/patient_store.hpp"
#include "platform/file_grants.hpp"
#include "records/default_templates.hpp"
#include "scheduling/slots.hpp"
#include "visits/commands.hpp"
#include "visits/complete_visit.hpp"
#include "visits/database_hooks.hpp"

namespace talvenora::app {

Application::Application() : dispatcher(registry, states, events, runtime) {
    register_all_commands(registry);
    // Shared states of process start, in order. The database pool and the
    // open database's identity are registered by the first successful open.
    // The runtime itself, for commands that hand work to its blocking pool.
    states.manage(std::shared_ptr<runtime::Runtime>(&runtime, [](runtime::Runtime*) {}));
    states.manage(crypto::load_crypto_state());
    states.manage(std::make_shared<db::BackupRunLock>());
    states.manage(std::make_shared<calendar::CalendarSyncState>());
    db::register_startup_states(states);
    states.manage(std::make_shared<access::SessionState>());
    states.manage(std::make_shared<cloud::CloudCredential>());
    auto access_cache = std::make_shared<access::AccessCache>();
    states.manage(access_cache);
    // Staff chat's road to the other computers (none until LAN sync binds
    // one) and its room-key store.
    chat::register_chat_states(states);
    // LAN sync's coordinator, idle until the interface starts it.
    lan::register_lan_states(states);
    // Chat's frames leave through that coordinator.
    install_lan_chat_link(states);
    // What the sync connections ask of the sync data layer.
    install_lan_data_port(events);
    // Staff chat answers the chat frames, for the application now running.
    static std::once_flag chat_port_installed;
    std::call_once(chat_port_installed, install_lan_chat_port);
    bind_lan_chat_states(states);
    install_lan_inbound(states, events);
    // A password reset reaches the other computers at once.
    lan::data::install_row_push();
    // Every committed change of the change log leaves for the other
    // computers shortly after its write, whatever the interface does.
    states.manage(lan::data::install_change_pusher(states));
    // The coordination loop starts this computer's sync server when it leads.
    lan::loop_services().start_server = lan::start_hosting_server;
    // ... and its connection to the computer that hosts sync when it follows.
    lan::loop_services().start_client = lan::start_leader_client;
    // The schema steps' derivations, each from the domain that owns its rows.
    inventory::install_database_hooks();
    visits::install_database_hooks();
    billing::install_database_hooks();
    // A switched database is published first and the member's access then
    // recomputed from it, so the next command is filtered by the member's
    // role in the organization now open.
    // The work that waits for the signed-in user (a direct room's first key
    // on its key authority's computer) runs again once an organization's
    // database is open: at sign-in another database may have been open.
    db::hooks().refresh_access_role = [](core::SharedStates& s, core::EventBus& e) {
        access::refresh_access_role(s, e);
        const auto& signed_in = access::access_hooks().after_sign_in;
        auto session = s.try_get<access::SessionState>();
        auto user = session ? session->user_id() : std::nullopt;
        auto current = db::current_database(s);
        if (!signed_in || !user || !current || !current->organization_id) return;
        if (auto pool = db::current_pool(s)) {
            try {
                signed_in(s, pool, *user);
            } catch (const std::exception& ex) {
                core::log_error("[chat] the signed-in user's work on the opened database failed: {}", ex.what());
            }
        }
    };
    db::hooks().ensure_default_templates = [](db::Pool& pool) { records::ensure_default_templates(pool); };
    // Deleting a patient releases and unlinks its open appointments through
    // the appointment book's slots.
    scheduling::connect_patient_deletion_services();
    db::hooks().sweep_legacy_documents = [](const std::filesystem::path& dir, const std::shared_ptr<db::Pool>& pool) {
        documents::sweep_legacy_documents(dir, pool);
    };
    // Items whose stock a release or deletion changed are restamped by the
    // inventory that owns them.
    scheduling::services().record_item_change = inventory::record_item_change;
    // Appointment writes queue their calendar event through the link queue.
    scheduling::services().is_calendar_sync_enabled = [](db::Pool& pool) {
        return calendar::is_calendar_sync_enabled(pool);
    };
    scheduling::services().enqueue_calendar_upsert = [](db::Pool& pool, const std::string& appointment_id) {
        calendar::enqueue_calendar_upsert(pool, appointment_id);
    };
    scheduling::services().enqueue_calendar_delete = [](db::Pool& pool, const std::string& appointment_id) {
        calendar::enqueue_calendar_delete(pool, appointment_id);
    };
    // Closing an appointment gives back what its planned materials reserve.
    visits::install_appointment_services();
    // A completed visit asked to bill is billed through the invoice path.
    visits::completion_services().bill_appointment = [](db::Pool& pool, const std::string& appointment_id,
                                                        const visits::CompleteVisitInvoiceRequest& r) {
        return billing::serialize_invoice(billing::bill_appointment(
            pool, appointment_id, {r.tax_base, r.tax_rate, r.currency, r.tax_rounding, r.language}));
    };
    // The organization-sync failure notices live in the notification store.
    cloud::org_name_services().insert_notification_unless_open = [](db::Pool& pool, const cloud::NewNotification& n) {
        return notifications::insert_notification_unless_open(
            pool, {n.user_id, n.type, n.title, n.message, n.entity_type, n.entity_id, n.action_url, n.priority});
    };
    cloud::org_name_services().dismiss_resolved_notifications =
        [](db::Pool& pool, const std::string& user_id, const std::string& type, const std::set<std::string>& keep) {
            return notifications::dismiss_resolved_notifications(pool, user_id, type, keep);
        };
    // The start-up database task applies a prepared restore before the first
    // open, through the backup domain.
    backup::install_pending_restore_hook();
    // The backup destination saved in the open database's settings is
    // reachable by the backup commands without a folder dialog.
    platform::set_configured_folders_source(backup::destination_grant_source(states));
    // The imaging acquisition folder this computer's person chose lets the
    // image commands list it and read its pictures; it grants nothing else.
    platform::set_acquisition_folder_source(branding::acquisition_folder_of_this_computer);
    // The one handler in front of every command: the permission filter, then
    // the dispatcher. Access is unrestricted until the first refresh.
    dispatcher.set_permission_filter(
        [access_cache](const std::string& name) { return access::command_permission_filter(*access_cache, name); });
}

Application::~Application() {
    stop_sync();
    unbind_lan_chat_states(states);
}

void Application::stop_sync() {
    auto pusher = states.try_get<lan::data::ChangePusher>();
    if (pusher) pusher->finish(std::chrono::seconds(1));
    lan::stop_lan_sync_at_exit(states);
    // The links wrote out what they could before they closed: only those
    // changes count as sent, the rest go at the next start.
    if (pusher) pusher->mark_written();
}

void Application::install_plugins(PluginHooks hooks) {
    register_plugin_commands(plugins, std::move(hooks));
    register_updater_plugin_commands(plugins);
}

std::optional<core::Answer> Application::call_plugin(const std::string& name, const core::Payload& payload) {
    return app::call_plugin(plugins, states, events, name, payload);
}

std::string main_entry_details(const std::vector<std::string>& args) {
    std::string list = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) list += ", ";
        list += core::quote_literal(core::redact_arg(args[i]));
    }
    list += "]";
    return "argc=" + std::to_string(args.size()) + " argv=" + list;
}

}  // namespace talvenora::app
