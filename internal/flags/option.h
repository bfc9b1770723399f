// The declaration of one command-line option. A program lists all its options in one table of
// these and hands the table to parse() and usageListing().
#pragma once

#include <string_view>

namespace mesh::flags {

enum class Kind { kText, kBool };

struct Option {
  std::string_view name;  // without the leading dash
  Kind kind;
  std::string_view textDefault;  // text options only
  bool boolDefault;              // boolean options only
  std::string_view usage;
};

constexpr Option textOption(std::string_view name, std::string_view defaultValue,
                            std::string_view usage) {
  return Option{name, Kind::kText, defaultValue, false, usage};
}

constexpr Option boolOption(std::string_view name, bool defaultValue, std::string_view usage) {
  return Option{name, Kind::kBool, {}, defaultValue, usage};
}

}  // namespace mesh::flags
