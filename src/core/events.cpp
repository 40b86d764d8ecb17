/*
 * Hands each event to the listeners on the emitting thread, in the order they subscribed.
 */
#include "core/events.hpp"

namespace talvenora::core {

void EventBus::emit(const std::string& name, const Json& payload) {
    // Calling from a copy, with the mutex released, lets a listener subscribe, unsubscribe or emit
    // without deadlock. One removed meanwhile may still get this event.
    std::vector<Listener> copy;
    {
        std::lock_guard lock(mutex_);
        copy.reserve(listeners_.size());
        for (auto& [id, l] : listeners_) copy.push_back(l);
    }
    for (auto& l : copy) {
        try {
            l(name, payload);
        } catch (...) {
            // A failing listener must not keep the event from the others.
        }
    }
}

int EventBus::subscribe(Listener listener) {
    std::lock_guard lock(mutex_);
    int id = next_id_++;
    listeners_.emplace_back(id, std::move(listener));
    return id;
}

void EventBus::unsubscribe(int id) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [id](const auto& p) { return p.first == id; });
}

}  // namespace talvenora::core
