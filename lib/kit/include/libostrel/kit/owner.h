// Owner: one move-only template for every resource the kit releases on scope exit.
#pragma once

#include <utility>

namespace libostrel::kit::detail {

// Holds a key (a handle, or the few values that name a resource) and calls Release on it once:
// at destruction, at reset(), or when a moved-in owner replaces it. A moved-from owner holds
// nothing. Release must not throw.
template <typename Key, auto Release>
class Owner {
 public:
  Owner() = default;
  explicit Owner(Key key) : key_(std::move(key)), owns_(true) {}
  Owner(Owner&& other) noexcept : key_(std::move(other.key_)), owns_(std::exchange(other.owns_, false)) {}
  Owner& operator=(Owner&& other) noexcept {
    if (this != &other) {
      reset();
      key_ = std::move(other.key_);
      owns_ = std::exchange(other.owns_, false);
    }
    return *this;
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() { reset(); }

  void reset() noexcept {
    if (std::exchange(owns_, false)) Release(key_);
  }
  bool owns() const { return owns_; }
  const Key& key() const { return key_; }

 private:
  Key key_{};
  bool owns_ = false;
};

}  // namespace libostrel::kit::detail
