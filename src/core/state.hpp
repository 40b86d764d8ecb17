// The application's set of shared state objects, taken by type.
#pragma once
#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace talvenora::core {

// One instance of each registered type lives for the whole process. Commands
// take what they need by type; a type that is not registered yet is reported
// to the caller as "not managed" (the database pool, for example, is
// registered by the first successful open).
class SharedStates {
public:
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        items_[std::type_index(typeid(T))] = std::shared_ptr<void>(value, value.get());
    }
    // nullptr when no object of type T is registered.
    template <class T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mutex_);
        auto it = items_.find(std::type_index(typeid(T)));
        if (it == items_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    // Guards `items_`.
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

}  // namespace talvenora::core
