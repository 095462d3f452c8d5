#pragma once

#include <any>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace quorvin::shell {

// One instance per type for the life of the application. Registering a type twice is a
// programming error: the process stops with a message naming the type.
class ManagedState {
 public:
  template <class T>
  void manage(T value) {
    insert(typeid(T), std::make_shared<T>(std::move(value)));
  }

  template <class T>
  T* get() const {
    auto it = states_.find(typeid(T));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  void insert(std::type_index type, std::shared_ptr<void> value);
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace quorvin::shell
