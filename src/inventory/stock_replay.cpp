/*
 * Walks movement lists in order to work out stock levels, and applies the outcome to stored rows.
 * During a walk, Ledger remembers the stamps seen so far and decides what an adjustment hides,
 * while Sampler notes the level at requested positions. Two orders are in play: position decides
 * when a movement is applied, its clock stamp whether an adjustment covers it. Samples from two
 * such walks feed shift_receipt_baseline, which moves stored baselines by their difference. The
 * walks touch no database; the functions at the end do.
 */
#include "inventory/stock_replay.hpp"

#include <algorithm>
#include <cmath>

#include "core/command.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/db_error.hpp"
#include "db/hlc.hpp"
#include "inventory/reservations.hpp"

namespace talvenora::inventory {

namespace {

// Views strings owned by a movement or receipt, so it must not outlive that element or see it
// change.
struct Stamp {
    std::string_view created_at;
    std::string_view id;
};

// Everything the replay has seen so far, viewing the caller's movements (which
// outlive it). Whether a movement is hidden only depends on the newest
// adjustment seen, which is kept apart so the check is constant time; the net
// after an adjustment walks the whole ledger.
class Ledger {
public:
    void add(std::string_view created_at, std::string_view id, double quantity, MovementDirection direction) {
        entries_.push_back({{created_at, id}, quantity, direction});
        // Keeps the newest adjustment by stamp, not the last one added, because list order need
        // not follow clock order.
        if (direction == MovementDirection::Set &&
            (!newest_set_ || db::stamp_is_newer(created_at, id, newest_set_->created_at, newest_set_->id))) {
            newest_set_ = Stamp{created_at, id};
        }
    }
    bool shadows(std::string_view created_at, std::string_view id) const {
        return newest_set_ && db::stamp_is_newer(newest_set_->created_at, newest_set_->id, created_at, id);
    }
    // Adjustments and unknown directions add nothing. With an "in" of 5 and an "out" of 2 newer
    // than the given stamp, the net is 3.
    double net_newer_than(std::string_view created_at, std::string_view id) const {
        double net = 0;
        for (const auto& e : entries_) {
            if (!db::stamp_is_newer(e.stamp.created_at, e.stamp.id, created_at, id)) continue;
            if (e.direction == MovementDirection::In) net += e.quantity;
            if (e.direction == MovementDirection::Out) net -= e.quantity;
        }
        return net;
    }

private:
    struct Entry {
        Stamp stamp;
        double quantity;
        MovementDirection direction;
    };
    std::vector<Entry> entries_;
    std::optional<Stamp> newest_set_;
};

// Receipts cannot hide one another, so their order affects only the rounding of the sum; sorting
// by id makes that the same whatever order the caller passes. The pointers refer to the caller's
// receipts.
std::vector<const ReceiptEntry*> sorted_receipts(std::span<const ReceiptEntry> receipts) {
    std::vector<const ReceiptEntry*> out;
    for (const auto& r : receipts) out.push_back(&r);
    std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->id < b->id; });
    return out;
}

// Samples positions (ascending) in one forward walk.
class Sampler {
public:
    explicit Sampler(std::vector<std::int64_t> positions) : positions_(std::move(positions)) {
        std::sort(positions_.begin(), positions_.end());
    }
    // Must be called before the movement at `position` is applied. With positions 3 and 7 waiting
    // and a movement at 5, position 3 takes the current level and 7 waits. Where several movements
    // share a position, the first one settles the sample.
    void before(std::int64_t position, double level) {
        while (next_ < positions_.size() && positions_[next_] <= position)
            samples_.emplace_back(positions_[next_++], level);
    }
    // Positions beyond the last movement take the final level. The samples are moved out, so this
    // is called once, at the end of the walk.
    std::vector<LevelSample> finish(double level) {
        while (next_ < positions_.size()) samples_.emplace_back(positions_[next_++], level);
        return std::move(samples_);
    }

private:
    std::vector<std::int64_t> positions_;
    std::size_t next_ = 0;
    std::vector<LevelSample> samples_;
};

}  // namespace

ReplayResult replay_stock_history(double start, std::span<const ReplayMovement> earlier,
                                  std::span<const ReplayMovement> replayed, std::span<const ReceiptEntry> receipts,
                                  std::vector<std::int64_t> positions) {
    ReplayResult out;
    double x = start;
    Ledger ledger;
    // Earlier movements leave x alone, yet an adjustment among them can still hide receipts and
    // replayed movements.
    for (const auto& m : earlier) ledger.add(m.created_at, m.id, m.quantity, m.direction);
    // Receipts go in ahead of the whole replayed list, so each sample already includes those that
    // count.
    for (const auto* r : sorted_receipts(receipts)) {
        if (!ledger.shadows(r->created_at, r->id)) x += r->quantity;
        ledger.add(r->created_at, r->id, r->quantity, MovementDirection::In);
    }
    Sampler sampler(std::move(positions));
    for (const auto& m : replayed) {
        sampler.before(m.position, x);
        const bool hidden = ledger.shadows(m.created_at, m.id);
        switch (m.direction) {
            case MovementDirection::In:
                if (!hidden) x += m.quantity;
                break;
            case MovementDirection::Out:
                if (hidden) {
                    // A hidden "out" still gets an entry, with nothing taken, to keep one entry
                    // per "out".
                    out.outs.push_back({m.id, false, 0});
                } else {
                    // Recorded before x changes: at level 3 an "out" of 5 is clamped with 3
                    // applied, and x becomes 0.
                    out.outs.push_back({m.id, x < m.quantity, std::max(x, 0.0)});
                    x = std::max(x - m.quantity, 0.0);
                }
                break;
            case MovementDirection::Set:
                if (!hidden) {
                    // The counted figure holds at the adjustment's clock time, so movements
                    // already seen but stamped later are added on top. A count of 10 with a
                    // later-stamped "out" of 4 gives 6.
                    x = std::max(m.quantity + ledger.net_newer_than(m.created_at, m.id), 0.0);
                    if (!out.adjusted) out.first_adjustment_position = m.position;
                    out.adjusted = true;
                }
                break;
            case MovementDirection::Unknown:
                break;
        }
        // Added only after it has been judged, so each movement is tested against those before it
        // in the replay.
        ledger.add(m.created_at, m.id, m.quantity, m.direction);
    }
    out.samples = sampler.finish(x);
    out.final_level = x;
    return out;
}

LevelSamples stock_levels_at(double start, std::span<const ReplayMovement> movements,
                             std::vector<std::int64_t> positions, double offset) {
    // The offset may not survive to the end, because the floor at 0 can absorb it. From 2, an
    // "out" of 5 and an "in" of 4 end at 4; with an offset of 1 they end at 4 as well.
    double x = start + offset;
    Sampler sampler(std::move(positions));
    for (const auto& m : movements) {
        sampler.before(m.position, x);
        if (m.direction == MovementDirection::In) x += m.quantity;
        if (m.direction == MovementDirection::Out) x = std::max(x - m.quantity, 0.0);
    }
    return {x, sampler.finish(x)};
}

std::optional<double> starting_stock_before_order(double current_total, std::span<const ReplayMovement> earlier,
                                                  std::span<const ReplayMovement> replayed,
                                                  const AppliedQuantities& applied_quantities,
                                                  std::span<const ReceiptEntry> receipts) {
    // Once an adjustment takes effect, the level no longer depends on the start, so nothing can be
    // derived backwards. Whether one does depends on stamps alone, so replaying from 0 is enough
    // to find out.
    if (replay_stock_history(0, earlier, replayed, receipts, {}).adjusted) return std::nullopt;
    Ledger ledger;
    for (const auto& m : earlier) ledger.add(m.created_at, m.id, m.quantity, m.direction);
    double sum = 0;
    for (const auto& r : receipts) {
        if (!ledger.shadows(r.created_at, r.id)) sum += r.quantity;
        ledger.add(r.created_at, r.id, r.quantity, MovementDirection::In);
    }
    for (const auto& m : replayed) {
        if (!ledger.shadows(m.created_at, m.id)) {
            if (m.direction == MovementDirection::In) sum += m.quantity;
            if (m.direction == MovementDirection::Out) {
                auto it = applied_quantities.find(m.id);
                // Uses what was really taken. With a total of 0 now, an "in" of 5 and an "out" of
                // 8 that took 7, the sum is -2 and the start 2; counting the full 8 would give 3.
                sum -= it != applied_quantities.end() && it->second ? *it->second : m.quantity;
            }
        }
        ledger.add(m.created_at, m.id, m.quantity, m.direction);
    }
    const double s = current_total - sum;
    if (s < 0) {
        core::log_warn("[sync] a purchase order placement derived a negative starting stock ({}); using 0",
                       core::shortest_decimal(s));
    }
    return std::max(s, 0.0);
}

std::vector<ReplayMovement> movements_of_lot(std::span<const ReplayMovement> movements, const std::string& lot_id) {
    std::vector<ReplayMovement> out;
    for (const auto& m : movements) {
        // Movements without a lot are left out, even when lot_id is empty.
        if (m.lot_id && *m.lot_id == lot_id) out.push_back(m);
    }
    return out;
}

void set_aside_movement(db::Connection& conn, const std::string& movement_id, const std::string& time) {
    try {
        // An already tombstoned row does not match, so a repeated call keeps its first updated_at.
        // An unknown id changes nothing and raises no error.
        conn.prepare(
                "UPDATE inventory_transactions SET is_deleted = 1, updated_at = ? WHERE id = ? AND "
                "COALESCE(is_deleted, 0) = 0")
            .bind(1, time)
            .bind(2, movement_id)
            .run();
    } catch (const db::DbError& e) {
        throw db::refusal_behind_code("FAILED_SET_ASIDE_MOVEMENT", {movement_id}, e);
    }
}

void shift_receipt_baseline(db::Connection& conn, const std::vector<std::pair<std::string, std::int64_t>>& orders,
                            const std::string& item_id, const std::string& lot_id,
                            const std::vector<LevelSample>& with_levels,
                            const std::vector<LevelSample>& without_levels) {
    auto level_at = [](const std::vector<LevelSample>& levels, std::int64_t position) -> std::optional<double> {
        for (const auto& [p, level] : levels) {
            if (p == position) return level;
        }
        return std::nullopt;
    };
    for (const auto& [order_id, position] : orders) {
        const auto with = level_at(with_levels, position);
        const auto without = level_at(without_levels, position);
        if (!with || !without) continue;
        // Signed as the move from "with" to "without": levels of 10 and 7 give -3, turning a
        // baseline of 12 into 9 and one of 2 into 0.
        const double delta = *without - *with;
        // Two walks may add the same figures in a different order; a gap such as that between 0.1
        // + 0.2 and 0.3 is rounding and causes no write.
        if (!(std::fabs(delta) >= 1e-12) && !std::isnan(delta)) continue;
        try {
            conn.prepare(
                    "UPDATE po_receipt_baselines SET value_before = MAX(0, value_before + ?) WHERE purchase_order_id = "
                    "? AND item_id = ? AND lot_id = ?")
                .bind(1, delta)
                .bind(2, order_id)
                .bind(3, item_id)
                .bind(4, lot_id)
                .run();
        } catch (const db::DbError& e) {
            throw db::refusal_behind_code("FAILED_MOVE_STOCK_BEFORE_ORDER", {order_id}, e);
        }
    }
}

void recompute_planned_reservations(db::Connection& conn, const std::string& appointment_id) {
    // The ids are collected first and the inner block ends the SELECT, so no read is still open
    // when the updates run. Each recount covers all of the item's appointments, not just this one.
    std::vector<std::string> items;
    {
        auto st = conn.prepare("SELECT DISTINCT item_id FROM appointment_materials_planned WHERE appointment_id = ?");
        st.bind(1, appointment_id);
        while (st.step()) items.push_back(st.text(0));
    }
    for (const auto& item : items) recompute_reserved_quantity(conn, item);
}

}  // namespace talvenora::inventory
