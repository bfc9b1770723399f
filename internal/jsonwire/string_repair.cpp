#include "jsonwire/string_repair.h"

#include "jsonwire/repairing_iterator.h"
#include "utf8/utf8.h"

#include <algorithm>
#include <cstddef>

namespace mesh::jsonwire {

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

namespace {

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

// The units are the Repairer's, read one at a time.
void RepairingIterator::nextUnit() {
  const std::string_view text = walk_->text;
  if (!inString_) {
    const std::size_t quote = text.find('"', at_);
    unitEnd_ = quote == std::string_view::npos ? text.size() : quote + 1;
    inString_ = quote != std::string_view::npos;
    return;
  }
  if (at_ == walk_->skipFrom) {
    at_ = walk_->skipTo;
    walk_->reached = at_;
    walk_->skipFrom = std::string_view::npos;
  }
  const auto c = static_cast<unsigned char>(text[at_]);
  if (c == '"') {
    unitEnd_ = at_ + 1;
    inString_ = false;
    return;
  }
  if (c == '\\') {
    const int unit = escapedCodeUnit(text, at_);
    if (unit < 0) {
      unitEnd_ = std::min(at_ + 2, text.size());  // a malformed escape is the parser's to report
    } else if (isHighSurrogate(unit) && isLowSurrogate(escapedCodeUnit(text, at_ + 6))) {
      unitEnd_ = at_ + 12;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      replacement_ = "\\ufffd";
      unitEnd_ = at_ + 6;
    } else {
      unitEnd_ = at_ + 6;
    }
    return;
  }
  // A run of plain bytes and whole UTF-8 sequences, up to the next quote, escape or invalid byte.
  std::size_t end = at_;
  while (end < text.size()) {
    const auto b = static_cast<unsigned char>(text[end]);
    if (b == '"' || b == '\\') {
      break;
    }
    const std::size_t length = b < 0x80 ? 1 : utf8::utf8SequenceLength(text, end);
    if (length == 0) {
      break;
    }
    end += length;
  }
  if (end == at_) {
    replacement_ = utf8::kReplacementUtf8;
    unitEnd_ = at_ + 1;
    return;
  }
  unitEnd_ = end;
}

}  // namespace mesh::jsonwire
