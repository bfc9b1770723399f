// Several members of one object can name the same field: exact duplicates and case variants
// ("public_key", "PUBLIC_KEY"). A payload reads as if each object were first reduced to a map by
// member name, the later of two exact duplicates replacing the earlier, and the members then
// applied in ascending byte order of their names, each value of the right type overwriting the
// field. The field therefore ends up with the value of the name that sorts last among the names
// whose last member had a value of the right type. MemberChoice keeps just enough to tell which
// while the members arrive in text order: the first name inline (one member per field is the
// common case, and costs no allocation), any other names in a map.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mesh::jsonwire {

template <typename T>
class MemberChoice {
 public:
  MemberChoice() = default;
  // The first name may point into the object itself.
  MemberChoice(const MemberChoice&) = delete;
  MemberChoice& operator=(const MemberChoice&) = delete;

  // A member named `name` arrived; `value` is what it sets the field to, or nothing when its
  // value is of the wrong type. A `lasting` name (one of the static keys) is kept by reference,
  // any other name is copied.
  void add(std::string_view name, bool lasting, std::optional<T>&& value) {
    if (!any_) {
      any_ = true;
      if (lasting) {
        firstName_ = name;
      } else {
        ownedFirstName_.assign(name);
        firstName_ = ownedFirstName_;
      }
      first_ = std::move(value);
      return;
    }
    if (name == firstName_) {
      first_ = std::move(value);
      return;
    }
    if (auto it = others_.find(name); it != others_.end()) {
      it->second = std::move(value);
    } else {
      others_.emplace(std::string(name), std::move(value));
    }
  }

  // The value of the name that sorts last among those whose value passes `accept`, or null.
  template <typename Accept>
  T* last(Accept accept) {
    T* best = nullptr;
    std::string_view bestName;
    if (first_ && accept(*first_)) {
      best = &*first_;
      bestName = firstName_;
    }
    for (auto it = others_.rbegin(); it != others_.rend(); ++it) {
      if (it->second && accept(*it->second)) {
        if (best == nullptr || std::string_view(it->first) > bestName) {
          best = &*it->second;
        }
        break;
      }
    }
    return best;
  }

  T* winner() {
    return last([](const T&) { return true; });
  }

  // Ready for the next object; keeps the allocated name buffer.
  void reset() {
    any_ = false;
    first_.reset();
    others_.clear();
  }

 private:
  bool any_ = false;
  std::string_view firstName_;
  std::string ownedFirstName_;
  std::optional<T> first_;
  std::map<std::string, std::optional<T>, std::less<>> others_;
};

}  // namespace mesh::jsonwire
