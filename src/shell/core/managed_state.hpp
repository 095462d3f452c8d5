#pragma once

#include <any>
#include <memory>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace quorvin::shell {

// One instance per type for the life of the application. Registering a type twice is a
// programming error: the process stops with a message naming the type. Safe from any thread; a
// state, once registered, stays where it is until the registry goes.
class ManagedState {
 public:
  template <class T>
  void manage(T value) {
    insert(typeid(T), std::make_shared<T>(std::move(value)));
  }

  template <class T>
  T* get() const {
    return static_cast<T*>(find(typeid(T)));
  }

 private:
  void insert(std::type_index type, std::shared_ptr<void> value);
  void* find(std::type_index type) const;

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace quorvin::shell
