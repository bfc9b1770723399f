// The values of a program's options after parsing: each option starts at its default and holds
// the last value given on the command line.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "flags/option.h"

namespace mesh::flags {

class Values {
 public:
  Values() = default;
  explicit Values(std::span<const Option> options);

  // The name must be one of the table's text (or boolean) options; any other name reads as the
  // empty text (or false).
  const std::string& text(std::string_view name) const;
  bool boolean(std::string_view name) const;

  void setText(std::string_view name, std::string value);
  void setBoolean(std::string_view name, bool value);

 private:
  std::map<std::string, std::string, std::less<>> texts_;
  std::map<std::string, bool, std::less<>> booleans_;
};

}  // namespace mesh::flags
