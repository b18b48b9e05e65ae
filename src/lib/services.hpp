#pragma once
// Services: the process-wide objects of one owner (an App), one per type, created on first use.
// Two owners in one process keep two sets, so nothing "process-wide" is a global.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace zub {

class Services {
public:
    /// The object of type T, default-constructed on first use; any thread.
    template <class T>
    T& ensure() {
        std::lock_guard lock(mutex_);
        auto& slot = objects_[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return *std::static_pointer_cast<T>(slot);
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace zub
