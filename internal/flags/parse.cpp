/*
 * Turns an argument list into option values, remaining arguments and an outcome. parse() fills the
 * values with the table's defaults, then calls the reader until it returns false; the reader
 * writes values, outcome and message straight into the result they share. False alone does not
 * tell a normal end from help or an error, so parse() looks at the outcome afterwards to decide
 * what to keep or print.
 */
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "flags/flags.h"

namespace mesh::flags {
namespace {

std::optional<bool> parseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(kTrue, text) != std::end(kTrue)) return true;
  if (std::ranges::find(kFalse, text) != std::end(kFalse)) return false;
  return std::nullopt;
}

// The pointer refers into the caller's table, and the first entry wins if a name is listed twice.
const Option* findOption(std::span<const Option> options, std::string_view name) {
  auto it = std::ranges::find(options, name, &Option::name);
  return it == options.end() ? nullptr : &*it;
}

// Reads the options from args[0], left to right, one option (and maybe its value) per step.
class CommandLineReader {
 public:
  CommandLineReader(std::span<const Option> options, std::span<const std::string> args,
                    ParseResult& result)
      : options_(options), args_(args), result_(result) {}

  // Returns false when the options have ended, or when reading stopped at help or an error.
  bool readOne() {
    if (next_ == args_.size()) {
      return false;
    }
    std::string_view argument = args_[next_];
    if (argument.size() < 2 || argument[0] != '-') {
      return false;  // the first argument that is not an option
    }
    size_t dashes = 1;
    if (argument[1] == '-') {
      dashes = 2;
      if (argument.size() == 2) {
        ++next_;  // "--" ends the options and is dropped
        return false;
      }
    }
    std::string_view name = argument.substr(dashes);
    // Two dashes at most have been removed, so "---x" leaves "-x" and is refused here, as is
    // "-=x", which has no name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", argument));
    }
    // The option is consumed before its value is read, so next_ already stands at the argument
    // readText() may take.
    ++next_;
    std::optional<std::string_view> value;
    // The "=" is looked for after the name's first character, which cannot be "=" here.
    if (size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const Option* option = findOption(options_, name);
    if (option == nullptr) {
      // Checked after the table, so a program can declare its own "h" or "help". A value such as
      // in "-help=no" is ignored.
      if (name == "help" || name == "h") {
        result_.outcome = Outcome::kHelp;
        return false;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (option->kind == Kind::kBool) {
      return readBool(*option, value);
    }
    return readText(*option, value);
  }

  size_t next() const { return next_; }

 private:
  bool readBool(const Option& option, std::optional<std::string_view> value) {
    if (!value) {
      result_.values.setBoolean(option.name, true);
      return true;
    }
    std::optional<bool> parsed = parseBool(*value);
    if (!parsed) {
      return fail(
          fmt::format("invalid boolean value {} for -{}: parse error", quote(*value), option.name));
    }
    result_.values.setBoolean(option.name, *parsed);
    return true;
  }

  bool readText(const Option& option, std::optional<std::string_view> value) {
    if (!value) {
      if (next_ == args_.size()) {
        return fail(fmt::format("flag needs an argument: -{}", option.name));
      }
      // No look at the content: in "-name -verbose" the text "-verbose" becomes the value and is
      // not read as an option.
      value = args_[next_++];
    }
    result_.values.setText(option.name, std::string(*value));
    return true;
  }

  // Returns false so that callers can pass it on directly, which also ends the loop in parse().
  bool fail(std::string message) {
    result_.outcome = Outcome::kError;
    result_.message = std::move(message);
    return false;
  }

  std::span<const Option> options_;
  std::span<const std::string> args_;
  ParseResult& result_;
  size_t next_ = 0;
};

}  // namespace

ParseResult parse(std::string_view programName, std::span<const Option> options,
                  std::span<const std::string> args, const Output& output) {
  ParseResult result;
  // Must come before reading, because options on the command line overwrite these defaults.
  result.values = Values(options);
  CommandLineReader reader(options, args, result);
  while (reader.readOne()) {
  }
  switch (result.outcome) {
    case Outcome::kOk:
      // For "-name x -- y" the reader stops at index 3, past the dropped "--", and "y" remains.
      // After help or an error the list stays empty.
      result.remaining.assign(args.begin() + static_cast<std::ptrdiff_t>(reader.next()),
                              args.end());
      break;
    case Outcome::kHelp:
      output(usageListing(programName, options));
      break;
    case Outcome::kError:
      output(result.message + "\n" + usageListing(programName, options));
      break;
  }
  return result;
}

}  // namespace mesh::flags
