#include "jsonwire/string_repair.h"

#include "utf8/utf8.h"

#include <cstddef>

namespace mesh::jsonwire {
namespace {

// Value of the four hexadecimal digits of the \u escape that starts at json[at], or -1 when
// there is no complete \uXXXX there.
int escapedCodeUnit(std::string_view json, std::size_t at) {
  if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u') {
    return -1;
  }
  int value = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = json[i];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

class Repairer {
 public:
  explicit Repairer(std::string_view json) : json_(json) {}

  std::optional<std::string> run() {
    while (at_ < json_.size()) {
      if (json_[at_++] == '"') {
        scanString();
      }
    }
    if (!repaired_) {
      return std::nullopt;
    }
    out_.append(json_, copied_, std::string_view::npos);
    return std::move(out_);
  }

 private:
  // Scans the contents of a string from at_ up to and including its closing quote.
  void scanString() {
    while (at_ < json_.size()) {
      const auto c = static_cast<unsigned char>(json_[at_]);
      if (c == '"') {
        ++at_;
        return;
      }
      if (c == '\\') {
        scanEscape();
      } else if (c < 0x80) {
        ++at_;
      } else if (const std::size_t length = utf8::utf8SequenceLength(json_, at_); length > 0) {
        at_ += length;
      } else {
        replace(1, utf8::kReplacementUtf8);
      }
    }
  }

  void scanEscape() {
    const int unit = escapedCodeUnit(json_, at_);
    if (unit < 0) {
      at_ += 2;  // any other escape; a malformed one is left for the parser to report
      return;
    }
    if (isHighSurrogate(unit) && isLowSurrogate(escapedCodeUnit(json_, at_ + 6))) {
      at_ += 12;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      replace(6, "\\ufffd");
    } else {
      at_ += 6;
    }
  }

  // Replaces the `length` bytes at at_ with `replacement` in the copy.
  void replace(std::size_t length, std::string_view replacement) {
    if (!repaired_) {
      repaired_ = true;
      out_.reserve(json_.size() + json_.size() / 8);
    }
    out_.append(json_, copied_, at_ - copied_);
    out_ += replacement;
    at_ += length;
    copied_ = at_;
  }

  std::string_view json_;
  std::size_t at_ = 0;
  std::size_t copied_ = 0;  // bytes of json_ already in out_
  bool repaired_ = false;
  std::string out_;
};

}  // namespace

std::optional<std::string> repairJsonStrings(std::string_view json) { return Repairer(json).run(); }

}  // namespace mesh::jsonwire
