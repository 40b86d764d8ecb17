// Every domain's commands, assembled into the one fixed registry.
#include "app/command_list.hpp"

#include "access/commands.hpp"
#include "backup/commands.hpp"
#include "backup/restore.hpp"
#include "backup/scheduler.hpp"
#include "billing/commands.hpp"
#include "branding/commands_branding.hpp"
#include "branding/commands_profile.hpp"
#include "calendar/commands.hpp"
#include "calendar/worker.hpp"
#include "chat/commands.hpp"
#include "cloud/commands.hpp"
#include "crypto/commands.hpp"
#include "db/commands.hpp"
#include "db/commands_write_path.hpp"
#include "dental/commands.hpp"
#include "documents/commands.hpp"
#include "inventory/commands.hpp"
#include "lan/data/commands.hpp"
#include "lan/data/commands_snapshot.hpp"
#include "lan/data/send_change.hpp"
#include "lan/data/stamped_ahead.hpp"
#include "lan/net/commands.hpp"
#include "notifications/commands.hpp"
#include "patients/commands.hpp"
#include "purchasing/commands.hpp"
#include "records/commands.hpp"
#include "scheduling/commands.hpp"
#include "services/commands.hpp"
#include "visits/commands.hpp"

namespace talvenora::app {

// Fills the registry the caller passes by handing it to one registrar after another; a command
// whose registrar is not called here, or by the caller itself, is absent from that registry.
// Framework commands stay out: PluginRegistry is an alias of the same type, so the compiler would
// accept either registry in either place, and the caller has to keep them apart.
void register_all_commands(core::CommandRegistry& registry) {
    register_core_commands(registry);
    register_app_commands(registry);
    db::register_db_commands(registry);
    db::register_write_path_commands(registry);
    access::register_access_commands(registry);
    cloud::register_cloud_commands(registry);
    crypto::register_crypto_commands(registry);
    patients::register_patient_commands(registry);
    branding::register_branding_commands(registry);
    branding::register_branding_profile_commands(registry);
    records::register_record_commands(registry);
    dental::register_dental_commands(registry);
    billing::register_billing_commands(registry);
    scheduling::register_scheduling_commands(registry);
    inventory::register_inventory_commands(registry);
    purchasing::register_purchasing_commands(registry);
    documents::register_document_commands(registry);
    // The billing namespace has two registrars, and this call is the second; moving or removing
    // the domain means taking both lines.
    billing::register_analytics_commands(registry);
    services::register_service_commands(registry);
    visits::register_visit_commands(registry);
    chat::register_chat_commands(registry);
    // Backup is split over three registrars, so a change to which of its commands are offered may
    // touch any of these three calls.
    backup::register_backup_commands(registry);
    backup::register_backup_schedule_commands(registry);
    backup::register_restore_commands(registry);
    notifications::register_notification_commands(registry);
    calendar::register_calendar_commands(registry);
    calendar::register_calendar_sync_commands(registry);
    // These two sit directly in the lan namespace; the four after them come from lan::data, so the
    // qualifier matters when a call is added.
    lan::register_lan_net_commands(registry);
    lan::register_device_commands(registry);
    lan::data::register_change_log_commands(registry);
    lan::data::register_snapshot_commands(registry);
    lan::data::register_send_change_commands(registry);
    lan::data::register_stamped_ahead_commands(registry);
}

}  // namespace talvenora::app
