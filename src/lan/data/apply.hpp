// Applying a row or a single field received from another computer.
//
// Every apply follows one pattern: the registry lookup and the reads that
// decide what to write happen first, outside any transaction; then one
// BEGIN IMMEDIATE transaction takes the capture mark, re-checks the field
// stamps (a local write may have landed meanwhile), writes the row and its
// stamps, re-derives what depends on the row, logs the change already
// synchronized (so it is never offered again as a local change), drops the
// field captures its own statements made (a remote write never stamps local
// times) and commits. Only then is the interface told. Any failure rolls the
// whole transaction back and throws std::exception whose what() is the text
// for the caller (its own text, or the called service's text unchanged); the
// caller counts such an entry as stuck and it is offered again.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "billing/derivation.hpp"
#include "core/json.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "lan/data/merge.hpp"

namespace talvenora::core {
class EventBus;
}

namespace talvenora::lan::data {

// A failure of one of this module's own steps; what() is the text.
struct SyncApplyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The change-log row of an applied change, is_synced 1, inside the caller's
// transaction. Throws SyncApplyError
// "Failed to record applied change in changelog (<type>/<id>): <error>".
void record_applied_change(db::Connection& conn, std::string_view entity_type, std::string_view entity_id,
                           std::string_view operation, std::string_view device_id, std::string_view data,
                           std::int64_t sync_version);

// What a billing row's invoice looked like before a received change.
struct BillingPreparation {
    std::string invoice_id;
    std::optional<billing::InvoiceRowCoverage> coverage;  // none: no such invoice here
    billing::LegacyGaps gaps;
};
// For an invoice, payment or invoice line (entity type or table name): the
// invoice it belongs to, judged (and registered when old) before the row is
// written. None for other types, or a payment/line with no invoice link.
std::optional<BillingPreparation> prepare_invoice_for_billing_row(db::Connection& conn, std::string_view entity_type,
                                                                  std::string_view entity_id,
                                                                  const core::Json* received);
// After a payment or invoice line was applied: re-derives its invoice and
// logs the invoice's change ("update", or "delete" when the derivation
// removed it) already synchronized. Nothing for other types.
void rederive_invoice_after_billing_row(db::Connection& conn, std::string_view entity_type, std::string_view entity_id,
                                        std::string_view device_id, const std::optional<billing::LegacyGaps>& gaps);

// Planned quantity of the planned row a provenance row feeds (read from the
// provenance row when not given) and the reservation of its item.
void rederive_after_material_source(db::Connection& conn, std::string_view source_id,
                                    const std::optional<std::string>& planned_id);
// After a received deletion or restoration of a row materials depend on.
void rederive_after_material_change(db::Connection& conn, std::string_view entity_type, std::string_view entity_id);

// The stored row as a JSON object (blobs as null), none when the type is not
// synchronized or no row has the id. Throws SyncApplyError
// "Failed to read <table> <id>: <error>".
std::optional<core::Json> read_local_row(db::Connection& conn, std::string_view entity_type,
                                         std::string_view entity_id);
std::optional<core::Json> read_local_row(db::Pool& pool, std::string_view entity_type, std::string_view entity_id);

// Whether applying a received row of this type (entity type or table name)
// writes nothing beyond the row, its stamps and its change-log entry, so that
// its stamps may wait for the page batch's commit (apply_steps.hpp).
bool stamps_may_wait(std::string_view entity_type);

struct ReceivedRow {
    std::string entity_type;  // as received: entity type or table name
    std::string entity_id;
    std::string source_device;  // the writing device (may be empty)
    std::int64_t sync_version = 0;
    core::Json data = core::Json::object();
};

// Writes the fields the merge took (remote_wins) under the column rules, in
// one transaction with the repairs the row's type needs, and emits
// "sync://data-updated" after the commit when `events` is given. `stored`,
// when given, is the row as read on the open page batch's connection (see
// apply_steps.hpp) since the batch began: a column it already holds with
// the very value that would be written is left out of the UPDATE, so that
// the triggers and indexes of columns that keep their values are not
// rewritten. Its stamp is written all the same.
void apply_received_row(db::Pool& pool, const ReceivedRow& row, const MergeReport& report, core::EventBus* events,
                        const std::optional<core::Json>* stored = nullptr);

// The whole road of a received row: observes its stamps on the clock, skips
// an echo of this computer's own write (applying only a raised intent level),
// merges field by field, audits the lost writes and applies the rest. A stamp
// more than a day ahead of this computer's clock refuses the row. Answers
// the number of fields whose received value the merge took (0 for an echo
// that only raised an intent level), or none for an echo that wrote nothing.
std::optional<std::size_t> apply_received_entity(db::Pool& pool, const ReceivedRow& row, const StampMap& stamps,
                                                 std::string_view local_device_id, core::EventBus* events,
                                                 std::string_view label = "");

struct FieldChange {
    std::string entity_type;
    std::string entity_id;
    std::string field_name;
    core::Json field_value;
    std::string updated_at;
    std::string device_id;
};

// One received field write, applied when its stamp still wins inside the
// transaction; emits "sync://field-updated" after the commit. A losing write,
// an echo, a column outside the rules or this database's table, and a row
// this computer does not hold are quiet successes.
void apply_field_change(db::Pool& pool, const FieldChange& change, std::string_view local_device_id,
                        core::EventBus* events);

}  // namespace talvenora::lan::data
