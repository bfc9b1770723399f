#include "flags/usage.h"

#include <algorithm>
#include <vector>

#include "flags/quote.h"

namespace mesh::flags {
namespace {

constexpr std::string_view kUsageIndent = "\n    \t";

void appendOption(std::string& out, const Option& option) {
  out += "  -";
  out += option.name;
  if (option.kind == Kind::kText) {
    out += " string";
  }
  out += kUsageIndent;
  // A usage text of several lines keeps every line under the same indent.
  for (char c : option.usage) {
    if (c == '\n') {
      out += kUsageIndent;
    } else {
      out += c;
    }
  }
  // Only values other than the kind's zero value are worth showing.
  if (option.kind == Kind::kText && !option.textDefault.empty()) {
    out += " (default ";
    out += quote(option.textDefault);
    out += ')';
  } else if (option.kind == Kind::kBool && option.boolDefault) {
    out += " (default true)";
  }
  out += '\n';
}

}  // namespace

std::string usageListing(std::string_view programName, std::span<const Option> options) {
  std::vector<const Option*> sorted;
  for (const Option& option : options) {
    sorted.push_back(&option);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out = "Usage of ";
  out += programName;
  out += ":\n";
  for (const Option* option : sorted) {
    appendOption(out, *option);
  }
  return out;
}

}  // namespace mesh::flags
