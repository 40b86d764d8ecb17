// Lot commands and lot reports: an item's batches as staff record them, and
// the two reports built on them (expiring lots and the recall trail of a lot
// number).
//
// Creating or deleting a lot never moves the item's stock; only a change of a
// lot's quantity does, as one 'add' or 'remove' movement written in the same
// transaction. Every function throws core::CommandError with a text for
// people, or db::DbError with the database layer's text.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "db/pool.hpp"
#include "inventory/item.hpp"

namespace talvenora::db {
class Statement;
}

namespace talvenora::inventory {

struct InventoryLot {
    std::string id;
    std::string item_id;
    OptText location_id;
    std::string lot_number;
    OptText expiry_date;
    double quantity = 0;
    OptText note;
    std::string created_at;
    std::string updated_at;
};

// Every reader of whole lots selects these columns in this order.
extern const char* const kLotColumns;
InventoryLot read_lot(const db::Statement& row);
// The record's nine keys; also the change record handed to the write path.
core::Json to_json(const InventoryLot& lot);

struct CreateLotInput {
    std::string item_id;
    OptText location_id;
    std::string lot_number;
    OptText expiry_date;
    std::optional<double> quantity;
    OptText note;
};
// Absent keys keep the stored value; a null clears location, expiry and note
// and keeps lot number and quantity.
struct UpdateLotInput {
    Patch<std::string> location_id, expiry_date, note;
    OptText lot_number;
    std::optional<double> quantity;
    std::optional<double> expected_quantity;
};
CreateLotInput decode_create_lot(const core::Json& value);
UpdateLotInput decode_update_lot(const core::Json& value);

// The lot number trimmed of Unicode white space; refused when nothing is left.
// Written and recorded in one transaction.
InventoryLot create_inventory_lot(db::Pool& pool, const CreateLotInput& input);
// The item's live lots: dated ones by earliest expiry, undated last, ties by number.
core::Json get_item_lots(db::Pool& pool, const std::string& item_id);
// Edits a lot (a soft-deleted one stays deleted). A quantity equal to the
// expected quantity keeps the stored one, which movements may have changed
// while the editor was open; any other change is carried into the item's
// total as one movement with the lot, in one transaction.
InventoryLot update_inventory_lot(db::Pool& pool, const std::string& id, const UpdateLotInput& input);
// Soft-deletes a lot that holds no stock ("Lot not found" for an id that names
// no lot). Stock must leave a lot through a waste or expired movement first.
void delete_inventory_lot(db::Pool& pool, const std::string& id);
// Every live movement of lots whose number equals `lot_number` after trimming
// blanks and without regard to case (A-Z), newest first, with the appointment
// and patient it went to; whatever the deletion state of lot, item,
// appointment or patient.
core::Json get_lot_exposures(db::Pool& pool, const std::string& lot_number);

}  // namespace talvenora::inventory
