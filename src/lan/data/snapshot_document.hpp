// The snapshot document: a whole organization's synchronized rows as one
// compact JSON text, with their field stamps and the purchase-order receipt
// baselines. The export writes it, a joining computer and the import command
// read it back.
//
// Writing: members in the order of the records below; the three maps (the
// tables of "entities", "entity_counts", "field_timestamps") in the order the
// map holds them. Reading: members in any order, white space allowed, unknown
// members skipped at every level; a member given twice inside a record is
// refused, a key given twice inside one of the three maps keeps the later
// value; "po_receipt_baselines" may be absent.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "lan/wire/messages.hpp"

namespace talvenora::core {
class JsonWriter;
}

namespace talvenora::lan::data {

// The largest document any export hands out (file or LAN).
inline constexpr std::size_t kSnapshotByteCap = 104857600;

struct SnapshotMetadata {
    std::string created_at;
    std::string created_by_device;
    std::string organization_id;
    wire::EntityCounts entity_counts;
    std::uint64_t total_size = 0;  // 0 inside the document
    std::string checksum;          // "" inside the document
};

struct SnapshotRow {
    std::string id;
    core::Json data;  // column -> value; any JSON value on reading
    wire::FieldTimestamps field_timestamps;
    std::string created_at;
    std::string updated_at;
};

struct BaselineRow {
    std::string purchase_order_id;
    std::string item_id;
    std::string lot_id;  // "" for the item's own stock
    double value_before = 0;
};

struct SnapshotData {
    SnapshotMetadata metadata;
    std::map<std::string, std::vector<SnapshotRow>> entities;
    std::vector<BaselineRow> po_receipt_baselines;
};

// A refused document; what() names the problem.
struct SnapshotFormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void write_snapshot_metadata(core::JsonWriter& out, const SnapshotMetadata& metadata);
void write_snapshot_row(core::JsonWriter& out, const SnapshotRow& row);
void write_baseline_rows(core::JsonWriter& out, const std::vector<BaselineRow>& rows);
// The whole document as compact JSON.
std::string write_snapshot_document(const SnapshotData& snapshot);

// Throws SnapshotFormatError.
SnapshotData read_snapshot_document(std::string_view bytes);

// What a streamed read hands over, piece by piece, in the document's order.
class SnapshotPieces {
public:
    virtual ~SnapshotPieces() = default;
    virtual void metadata(const SnapshotMetadata& metadata) = 0;
    virtual void begin_table(const std::string& table) = 0;
    virtual void row(const SnapshotRow& row) = 0;
    virtual void end_table(const std::string& table, std::size_t rows) = 0;
    virtual void baselines(const std::vector<BaselineRow>& rows) = 0;
};

// Reads the document one row at a time, never holding more than one row's
// tree, and hands each piece to `pieces` as soon as it is read. It takes the
// shape the export writes: "metadata" before "entities", tables in ascending
// byte order of their names, member names of printable ASCII without
// escapes, no member twice, every piece as read_snapshot_document reads it.
// On anything else it returns false, having handed over what came before;
// read_snapshot_document then takes every document it takes and words every
// refusal. Exceptions thrown by `pieces` pass through.
bool stream_snapshot_document(std::string_view bytes, SnapshotPieces& pieces);

}  // namespace talvenora::lan::data
