// The parser's view of a message: the text as repairJsonStrings would repair it, made byte by
// byte as the parser reads, so that no repaired copy of the message exists (a string of invalid
// bytes would triple in one). Internal to the module.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace mesh::jsonwire {

// What all copies of one walk share: the text, how far the parser has read in it, and a string
// the parser is to see as empty.
struct RepairingWalk {
  std::string_view text;
  // The offset in `text` just past the last byte the parser took. The parser asks for no byte
  // beyond the token it hands over, except after a number, whose end it learns from the byte
  // that follows.
  std::size_t reached = 0;
  // When set, the contents of the string that start at skipFrom and end before the closing quote
  // at skipTo are not handed to the parser: it sees the quotes with nothing between them. Only
  // for contents that the parser would take whole (see wellFormedStringEnd).
  std::size_t skipFrom = std::string_view::npos;
  std::size_t skipTo = 0;
};

class RepairingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  RepairingIterator() = default;
  // At offset `at` of the walk's text, outside any string; `at` is the text's size for the end.
  RepairingIterator(RepairingWalk* walk, std::size_t at) : walk_(walk), at_(at) {
    if (at_ < walk_->text.size()) {
      nextUnit();
    }
  }

  reference operator*() const {
    return replacement_.empty() ? walk_->text[at_] : replacement_[index_];
  }
  RepairingIterator& operator++() {
    if (!replacement_.empty()) {
      if (++index_ < replacement_.size()) {
        return *this;
      }
      replacement_ = {};
      index_ = 0;
      at_ = unitEnd_;
    } else if (++at_ < unitEnd_) {
      walk_->reached = at_;
      return *this;
    }
    walk_->reached = at_;
    if (at_ < walk_->text.size()) {
      nextUnit();
    }
    return *this;
  }
  RepairingIterator operator++(int) {
    RepairingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const RepairingIterator& a, const RepairingIterator& b) {
    return a.at_ == b.at_ && a.index_ == b.index_;
  }

 private:
  // Classifies the bytes from at_ on: a run handed over as it is (up to unitEnd_), or one unit
  // that is handed over as `replacement_` instead.
  void nextUnit();

  RepairingWalk* walk_ = nullptr;
  std::size_t at_ = 0;       // in the text; the start of the unit while a replacement is read
  std::size_t unitEnd_ = 0;  // where the current unit ends in the text
  std::string_view replacement_;
  std::size_t index_ = 0;  // in replacement_
  bool inString_ = false;  // whether the next unit lies inside a string
};

}  // namespace mesh::jsonwire
