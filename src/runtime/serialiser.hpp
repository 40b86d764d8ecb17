// Work that must not overlap with other work of its kind, and that includes
// I/O by nature: creating a key and storing it before anyone may use it,
// seeding a database, downloading one update. A serialiser orders such work;
// it guards no fields. Whatever readers look at lives under a lock of its own
// that is held only to copy or set fields, so nothing that merely reads ever
// waits for a turn.
//
// Rules for a turn: it is taken on the worker pool (or a caller's own thread),
// never on an I/O thread; it is never taken while a field lock is held; and a
// thread that holds a turn never asks for another turn of the same
// serialiser (that would wait forever, so it is refused as a fault).
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace talvenora::runtime {

class Serialiser {
public:
    // `what` names the work in the fault raised for a nested turn.
    explicit Serialiser(const char* what) : what_(what) {}
    Serialiser(const Serialiser&) = delete;
    Serialiser& operator=(const Serialiser&) = delete;

    // The right to run: work of the same serialiser waits until it ends.
    class Turn {
    public:
        Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn& operator=(Turn&&) = delete;
        ~Turn() {
            if (owner_) owner_->leave();
        }

    private:
        friend class Serialiser;
        explicit Turn(Serialiser& owner) : owner_(&owner) {}
        Serialiser* owner_;
    };

    // Waits for earlier turns to end.
    [[nodiscard]] Turn enter() {
        refuse_nested();
        turn_.lock();
        return began();
    }

    // The turn if no other work of this kind runs now; nothing otherwise
    // (for work that answers "already running" instead of waiting).
    [[nodiscard]] std::optional<Turn> try_enter() {
        refuse_nested();
        if (!turn_.try_lock()) return std::nullopt;
        return began();
    }

    // True while the calling thread holds a turn.
    bool held_here() const {
        std::lock_guard g(holder_mutex_);
        return holder_ == std::this_thread::get_id();
    }

private:
    void refuse_nested() const {
        if (held_here()) throw std::logic_error(std::string("nested turn of the serialiser for ") + what_);
    }
    Turn began() {
        std::lock_guard g(holder_mutex_);
        holder_ = std::this_thread::get_id();
        return Turn(*this);
    }
    void leave() {
        {
            std::lock_guard g(holder_mutex_);
            holder_ = std::thread::id();
        }
        turn_.unlock();
    }

    const char* what_;
    // Held for the whole of a turn: the one-at-a-time itself.
    std::mutex turn_;
    // Guards `holder_`, the thread whose turn it is (none between turns).
    mutable std::mutex holder_mutex_;
    std::thread::id holder_;
};

// One serialiser per key (a room, a database, a person): work for one key
// runs one at a time, work for different keys at once. Entries stay for the
// life of the set; there is one per key ever used.
template <class Key>
class SerialiserSet {
public:
    explicit SerialiserSet(const char* what) : what_(what) {}
    SerialiserSet(const SerialiserSet&) = delete;
    SerialiserSet& operator=(const SerialiserSet&) = delete;

    Serialiser& operator[](const Key& key) {
        std::lock_guard g(entries_mutex_);
        auto& slot = entries_[key];
        if (!slot) slot = std::make_unique<Serialiser>(what_);
        return *slot;
    }

private:
    const char* what_;
    // Guards `entries_`; held only to find or add an entry, never for a turn.
    std::mutex entries_mutex_;
    std::map<Key, std::unique_ptr<Serialiser>> entries_;
};

}  // namespace talvenora::runtime
