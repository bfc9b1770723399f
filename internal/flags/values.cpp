/*
 * Keeps text and boolean values in separate maps, filled with defaults first and overwritten by
 * the setters, so the last value set for a name is the one read.
 */
#include "flags/values.h"

namespace mesh::flags {

Values::Values(std::span<const Option> options) {
  for (const Option& option : options) {
    if (option.kind == Kind::kText) {
      texts_.insert_or_assign(std::string(option.name), std::string(option.textDefault));
    } else {
      booleans_.insert_or_assign(std::string(option.name), option.boolDefault);
    }
  }
}

const std::string& Values::text(std::string_view name) const {
  // Static because the function returns a reference, which must stay valid after the call.
  static const std::string kEmpty;
  auto it = texts_.find(name);
  return it == texts_.end() ? kEmpty : it->second;
}

bool Values::boolean(std::string_view name) const {
  auto it = booleans_.find(name);
  // An unknown name gives false without reading past the map's end.
  return it != booleans_.end() && it->second;
}

void Values::setText(std::string_view name, std::string value) {
  texts_.insert_or_assign(std::string(name), std::move(value));
}

void Values::setBoolean(std::string_view name, bool value) {
  booleans_.insert_or_assign(std::string(name), value);
}

}  // namespace mesh::flags
