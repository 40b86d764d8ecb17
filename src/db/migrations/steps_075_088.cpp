// Steps 75-88: profile columns, the staff chat tables, the device key
// directory, deterministic calendar-link ids and live provenance rows.
#include "db/migrations/helpers.hpp"
#include "db/migrations/steps.hpp"

namespace talvenora::db::migrations {

void step_75(Pool& pool) {
    add_column(pool, "dental_conditions", "indication", "TEXT");
}
void step_76(Pool& pool) {
    add_column(pool, "branding", "invoice_thank_you", "TEXT");
}
void step_77(Pool& pool) {
    add_column(pool, "practice_profile", "dental_image_types", "TEXT");
}
void step_78(Pool& pool) {
    add_column(pool, "practice_profile", "document_categories", "TEXT");
}
// SQLite accepts an added REFERENCES column under foreign-key enforcement only if its default is
// NULL. Existing conditions therefore start without a linked treatment item.
void step_79(Pool& pool) {
    add_column(pool, "dental_conditions", "treatment_item_id",
               "TEXT REFERENCES dental_treatment_items(id) ON DELETE SET NULL");
}

namespace {
// Shared tail of the CREATE statements for synced tables. It contains the closing parenthesis, so
// it must come last, and the text before it must end with a comma.
constexpr const char* kSyncedRowColumns = R"(
    sync_version INTEGER NOT NULL DEFAULT 1,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    last_modified_device TEXT,
    is_sample INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
))";
}  // namespace

// Creates the chat tables without foreign keys: rooms, members, messages and read state refer to
// each other by plain id, so the schema does not require a room to exist before its messages.
void step_80(Pool& pool) {
    exec(pool, std::string(R"(CREATE TABLE IF NOT EXISTS chat_rooms (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    title TEXT,
    created_by TEXT,)") +
                   kSyncedRowColumns);
    exec(pool, std::string(R"(CREATE TABLE IF NOT EXISTS chat_room_members (
    id TEXT PRIMARY KEY,
    room_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    role TEXT NOT NULL DEFAULT 'member',
    left_at TEXT,)") +
                   kSyncedRowColumns);
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_chat_members_room ON chat_room_members(room_id)");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_chat_members_user ON chat_room_members(user_id)");
    exec(pool, std::string(R"(CREATE TABLE IF NOT EXISTS chat_messages (
    id TEXT PRIMARY KEY,
    room_id TEXT NOT NULL,
    sender_user_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    body TEXT,
    sent_at TEXT NOT NULL,
    attachment_id TEXT,
    file_name TEXT,
    mime TEXT,
    byte_size INTEGER,
    sha256 TEXT,
    duration_ms INTEGER,)") +
                   kSyncedRowColumns);
    // Room first, then time, so one room's messages can be read in sent_at order without a
    // separate sort.
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_chat_messages_room_sent ON chat_messages(room_id, sent_at)");
    exec(pool, std::string(R"(CREATE TABLE IF NOT EXISTS chat_read_state (
    id TEXT PRIMARY KEY,
    room_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    last_read_at TEXT NOT NULL,)") +
                   kSyncedRowColumns);
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_chat_read_state_user ON chat_read_state(user_id)");
}

// The overall trim of the delivery queue walks this index, oldest or newest
// first, instead of reading every queued envelope.
const char* const kChatDeliveryQueueAgeIndexSql =
    "CREATE INDEX IF NOT EXISTS idx_chat_delivery_queue_queued ON chat_delivery_queue(queued_at)";

void step_81(Pool& pool) {
    // SQLite requires a non-NULL default when it adds a NOT NULL column to an existing table.
    // Existing rooms, and the messages altered below, thus begin at epoch 0.
    add_column(pool, "chat_rooms", "key_epoch", "INTEGER NOT NULL DEFAULT 0");
    add_column(pool, "chat_messages", "edited_at", "TEXT");
    add_column(pool, "chat_messages", "deleted_at", "TEXT");
    add_column(pool, "chat_messages", "key_epoch", "INTEGER NOT NULL DEFAULT 0");
    exec(pool, std::string(R"(CREATE TABLE IF NOT EXISTS chat_message_reactions (
    id TEXT PRIMARY KEY,
    message_id TEXT NOT NULL,
    room_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    emoji TEXT NOT NULL,)") +
                   kSyncedRowColumns);
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_chat_reactions_message ON chat_message_reactions(message_id)");
    // This table and chat_delivery_queue omit kSyncedRowColumns, so their rows carry no
    // sync_version or is_deleted flag.
    exec(pool, R"(CREATE TABLE IF NOT EXISTS chat_outbox (
    id TEXT PRIMARY KEY,
    message_id TEXT NOT NULL,
    room_id TEXT NOT NULL,
    target_device_id TEXT NOT NULL,
    sealed_envelope BLOB NOT NULL,
    queued_at TEXT NOT NULL DEFAULT (datetime('now')),
    attempts INTEGER NOT NULL DEFAULT 0
))");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_chat_outbox_message ON chat_outbox(message_id)");
    exec(pool, R"(CREATE TABLE IF NOT EXISTS chat_delivery_queue (
    id TEXT PRIMARY KEY,
    target_device_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    sealed_envelope BLOB NOT NULL,
    queued_at TEXT NOT NULL DEFAULT (datetime('now'))
))");
    // Matches a read of one target device's envelopes in seq order. It is not unique, so the
    // schema itself does not prevent a repeated seq.
    exec(pool,
         "CREATE INDEX IF NOT EXISTS idx_chat_delivery_queue_target ON chat_delivery_queue(target_device_id, seq)");
    exec(pool, kChatDeliveryQueueAgeIndexSql);
}

void step_82(Pool& pool) {
    exec(pool, std::string(R"(CREATE TABLE IF NOT EXISTS org_device_keys (
    id TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    public_key_b64 TEXT NOT NULL,)") +
                   kSyncedRowColumns);
    // A plain index, not a unique one, so a user may have several device keys.
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_org_device_keys_user ON org_device_keys(user_id)");
}

// The UNINDEXED columns are stored and returned but cannot be searched; a match looks at
// sender_user_id and body. The tokenizer strips diacritics, so 'cafe' finds 'café'. With no
// content option the table keeps its own copy of the text, so a row written to chat_messages is
// searchable only once it is inserted here too.
void step_83(Pool& pool) {
    exec(pool,
         "CREATE VIRTUAL TABLE IF NOT EXISTS chat_messages_fts USING fts5(message_id UNINDEXED, room_id UNINDEXED, "
         "sent_at UNINDEXED, sender_user_id, body, tokenize = 'unicode61 remove_diacritics 2')");
}

void step_84(Pool& pool) {
    add_column(pool, "org_device_keys", "identity_assertion", "TEXT");
    // Keys already in the directory get 0, so they count as unverified until something sets the
    // flag.
    add_column(pool, "org_device_keys", "identity_verified", "INTEGER NOT NULL DEFAULT 0");
}

void step_85(Pool& pool) {
    exec(pool, R"(CREATE TABLE IF NOT EXISTS chat_room_key_queue (
    id TEXT PRIMARY KEY,
    for_device_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    room_id TEXT NOT NULL,
    key_epoch INTEGER NOT NULL,
    sealed_key_b64 TEXT NOT NULL,
    queued_at TEXT NOT NULL DEFAULT (datetime('now'))
))");
    exec(pool, "CREATE INDEX IF NOT EXISTS idx_chat_room_key_queue_target ON chat_room_key_queue(for_device_id, seq)");
    // Allows one queued key per device, room and epoch. A second plain insert for the same three
    // values fails, even with a different id or seq.
    exec(pool,
         "CREATE UNIQUE INDEX IF NOT EXISTS idx_chat_room_key_queue_natural ON chat_room_key_queue(for_device_id, "
         "room_id, key_epoch)");
}

void step_86(Pool& pool) {
    add_column(pool, "member_specialties", "license_number", "TEXT");
}

// Gives each calendar link an id computed from its appointment and provider, so the same pair
// yields the same id wherever it is worked out. Appointment 'a9' with provider 'caldav' becomes
// 'cal-a9-caldav'. Links already in that form are skipped, as are those where either part is NULL,
// because the comparison then yields NULL.
void step_87(Pool& pool) {
    auto conn = pool.acquire();
    WriteTurn turn(conn->write_queue());
    conn->execute("BEGIN");
    try {
        // The sync tables must be changed before the links themselves: the subquery finds the new
        // id by looking up the old one, which is gone once the links are renamed. The table name
        // is joined into the SQL because SQLite cannot bind an identifier as a parameter.
        for (const std::string table : {"field_timestamps", "sync_changelog"}) {
            conn->prepare("UPDATE " + table +
                          " SET entity_id = ( SELECT 'cal-' || l.appointment_id || '-' || l.provider FROM "
                          "calendar_sync_links l WHERE l.id = " +
                          table +
                          ".entity_id ) WHERE entity_type = ? AND entity_id IN ( SELECT id FROM calendar_sync_links "
                          "WHERE id <> 'cal-' || appointment_id || '-' || provider )")
                .bind(1, "calendar_sync_link")
                .run();
        }
        conn->execute(
            "UPDATE calendar_sync_links SET id = 'cal-' || appointment_id || '-' || provider WHERE id <> 'cal-' || "
            "appointment_id || '-' || provider");
        // Links and the sync rows that point to them become visible together, so no reader sees a
        // new id on one side and an old id on the other.
        conn->execute("COMMIT");
    } catch (...) {
        try {
            if (conn->in_transaction()) conn->execute("ROLLBACK");
        } catch (...) {
            // The first failure is rethrown below; a failed rollback adds nothing to it.
        }
        throw;
    }
}

// Turns source rows marked deleted into live rows with quantity 0. Resetting the quantity matters:
// a deleted row that still held 3 would otherwise add 3 to a sum over live rows. Zero also
// satisfies the bound set in step 74.
void step_88(Pool& pool) {
    exec(pool, "UPDATE appointment_material_sources SET quantity = 0, is_deleted = 0 WHERE is_deleted = 1");
}

}  // namespace talvenora::db::migrations
