/*
 * Stores sealed envelopes and room keys for devices that are away, and deletes them once the
 * device confirms them. Each insert takes a pooled connection and does its work in one
 * transaction: read the device's next number, insert the row, trim, commit. The steps that must
 * succeed run through in_step, while the trims swallow their errors. The clearing functions are
 * single deletes, and finding no row is no error for them.
 */
#include "chat/queues.hpp"

#include <memory>
#include <stdexcept>

#include "core/step.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace talvenora::chat {

namespace {

using core::in_step;

// The values are bound left to right to the placeholders 1, 2, 3 and so on, so their order must
// follow the SQL text; a value used twice there is passed twice.
template <class... Binds>
void trim(db::Connection& conn, const std::string& sql, const Binds&... binds) {
    try {
        auto st = conn.prepare(sql);
        int i = 1;
        ((st.bind(i++, binds)), ...);
        st.run();
    } catch (const std::exception&) {
        // A trim that failed runs again on the next insert; the row stays queued.
    }
}

// A queued envelope's row id: its device, its number in that device's queue
// and its message.
std::string delivery_row_id(const std::string& device, std::int64_t seq, const std::string& message_id) {
    // For example dev1:7:m42. clear_delivered_envelope builds the same string in SQL, so the two
    // must change together.
    return device + ":" + std::to_string(seq) + ":" + message_id;
}

// SQL text, not a bound value: datetime('now', '-30 days'). SQLite answers with UTC text such as
// 2000-01-31 12:00:00, and the comparison goes by text, so queued_at needs the same form.
const std::string kAgeLimit = "datetime('now', '-" + std::to_string(kChatQueueAgeDays) + " days')";

}  // namespace

// The same message queued twice for a device gives two rows with different numbers. The overall
// trim looks at the whole queue, so an insert for one device can drop the oldest rows of another.
void queue_delivery_envelope(db::Pool& pool, const std::string& device, const std::string& message_id,
                             std::string_view envelope_json) {
    auto conn = pool.acquire();
    {
        auto tx = in_step("begin queue txn", [&] { return std::make_unique<db::Transaction>(*conn); });
        // An empty queue starts at 1. A number can come back: with 5, 6 and 7 queued and 7
        // acknowledged, the next row is 7 again. The aggregate returns a row even for an empty
        // queue, so the step's result needs no check.
        const std::int64_t seq = in_step("read queue seq", [&] {
            auto st =
                conn->prepare("SELECT COALESCE(MAX(seq), 0) + 1 FROM chat_delivery_queue WHERE target_device_id = ?");
            st.bind(1, device);
            st.step();
            return st.int64(0);
        });
        in_step("queue for offline", [&] {
            conn->prepare(
                    "INSERT INTO chat_delivery_queue (id, target_device_id, seq, sealed_envelope)\n"
                    "         VALUES (?, ?, ?, ?)")
                .bind(1, delivery_row_id(device, seq, message_id))
                .bind(2, device)
                .bind(3, seq)
                .bind_blob(4, envelope_json.data(), envelope_json.size())
                .run();
        });
        // The trims share the insert's transaction: one commit per queued row.
        trim(*conn,
             "DELETE FROM chat_delivery_queue\n"
             "          WHERE target_device_id = ?\n"
             "            AND queued_at < " +
                 kAgeLimit,
             device);
        // Newest first, OFFSET 500 lands on the 501st row, and that one and all below it go: with
        // 1 to 501 queued it finds 1 and deletes just that. With 500 rows or fewer the subquery is
        // NULL, the comparison is not true and nothing is deleted.
        trim(*conn,
             "DELETE FROM chat_delivery_queue\n"
             "          WHERE target_device_id = ?\n"
             "            AND seq <= (\n"
             "              SELECT seq FROM chat_delivery_queue\n"
             "               WHERE target_device_id = ?\n"
             "               ORDER BY seq DESC LIMIT 1 OFFSET ?\n"
             "            )",
             device, device, kDeliveryQueuePerDevice);
        // The rows past the newest cap, by queued time then row order; the
        // queued_at index gives them without reading the queued envelopes.
        trim(*conn,
             "DELETE FROM chat_delivery_queue\n"
             "          WHERE rowid IN (\n"
             "            SELECT rowid FROM chat_delivery_queue\n"
             "             ORDER BY queued_at DESC, rowid DESC LIMIT -1 OFFSET ?\n"
             "          )",
             kDeliveryQueueOverall);
        in_step("commit queue txn", [&] { tx->commit(); });
    }
}

// The expected id is built per row from that row's own seq, so each queued copy of the message is
// found, whatever its number.
void clear_delivered_envelope(db::Pool& pool, const std::string& device_id, const std::string& message_id) {
    auto conn = pool.acquire();
    // The row id is compared, not the envelope: a device's queue can hold
    // hundreds of large envelopes, and one acknowledgement comes per message.
    conn->prepare(
            "DELETE FROM chat_delivery_queue\n"
            "          WHERE target_device_id = ?1\n"
            "            AND id = ?1 || ':' || seq || ':' || ?2")
        .bind(1, device_id)
        .bind(2, message_id)
        .run();
}

// The epoch is part of the match, so a key of another epoch for the same room stays queued.
void clear_delivered_room_key(db::Pool& pool, const std::string& device_id, const std::string& room_id,
                              std::int64_t epoch) {
    auto conn = pool.acquire();
    conn->prepare("DELETE FROM chat_room_key_queue WHERE for_device_id = ? AND room_id = ? AND key_epoch = ?")
        .bind(1, device_id)
        .bind(2, room_id)
        .bind(3, epoch)
        .run();
}

void queue_delivery_room_key(db::Pool& pool, const ChatRoomKeyPayload& key) {
    auto conn = pool.acquire();
    {
        auto tx = in_step("begin key queue txn", [&] { return std::make_unique<db::Transaction>(*conn); });
        // Counted per device within the key queue, apart from the envelope numbers.
        const std::int64_t seq = in_step("read key queue seq", [&] {
            auto st =
                conn->prepare("SELECT COALESCE(MAX(seq), 0) + 1 FROM chat_room_key_queue WHERE for_device_id = ?");
            st.bind(1, key.for_device_id);
            st.step();
            return st.int64(0);
        });
        // The key queued first stays and a later one for the same device, room and epoch is
        // dropped without an error. SQLite accepts this conflict clause only with a unique
        // constraint on exactly these three columns.
        in_step("queue room key for offline", [&] {
            conn->prepare(
                    "INSERT INTO chat_room_key_queue\n"
                    "            (id, for_device_id, seq, room_id, key_epoch, sealed_key_b64, sender_device_id)\n"
                    "         VALUES (?, ?, ?, ?, ?, ?, ?)\n"
                    "         ON CONFLICT(for_device_id, room_id, key_epoch) DO NOTHING")
                .bind(1, key.for_device_id + ":" + std::to_string(seq))
                .bind(2, key.for_device_id)
                .bind(3, seq)
                .bind(4, key.room_id)
                .bind(5, key.epoch)
                .bind(6, key.sealed_key_b64)
                .bind(7, key.sender_device_id)
                .run();
        });
        // The trims run even when the insert was skipped as a duplicate.
        trim(*conn,
             "DELETE FROM chat_room_key_queue\n"
             "          WHERE for_device_id = ?\n"
             "            AND queued_at < " +
                 kAgeLimit,
             key.for_device_id);
        // Works like the envelope cap, with 200 rows per device; the key queue has no overall cap.
        trim(*conn,
             "DELETE FROM chat_room_key_queue\n"
             "          WHERE for_device_id = ?\n"
             "            AND seq <= (\n"
             "              SELECT seq FROM chat_room_key_queue\n"
             "               WHERE for_device_id = ?\n"
             "               ORDER BY seq DESC LIMIT 1 OFFSET ?\n"
             "            )",
             key.for_device_id, key.for_device_id, kRoomKeyQueuePerDevice);
        in_step("commit key queue txn", [&] { tx->commit(); });
    }
}

}  // namespace talvenora::chat
