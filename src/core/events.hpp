// Application-wide events: what the core tells the interface, and what
// background listeners inside the core hear.
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace talvenora::core {

class EventBus {
public:
    using Listener = std::function<void(const std::string& name, const Json& payload)>;

    // Delivers {"event": name, "payload": payload} to every listener: the
    // bridge forwards it to every connected interface, in-process listeners
    // filter by name. A listener that throws is skipped; emit never throws.
    void emit(const std::string& name, const Json& payload);
    // Returns an id for unsubscribe.
    int subscribe(Listener listener);
    void unsubscribe(int id);

private:
    // Guards `next_id_` and `listeners_`; listeners are called with it released.
    std::mutex mutex_;
    int next_id_ = 1;
    std::vector<std::pair<int, Listener>> listeners_;
};

}  // namespace talvenora::core
