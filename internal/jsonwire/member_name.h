// Matching a received member name to a record's JSON key: exactly first, and failing that under
// Unicode simple case folding, so "TYPE", "Type" and "type" all name the same field.
#pragma once

#include <span>
#include <string_view>

namespace mesh::jsonwire {

// True when `name` equals `key` under simple case folding. `key` must be lowercase ASCII, as
// every key of the records is.
bool foldEquals(std::string_view name, std::string_view key);

// Index in `keys` of the key that `name` names, or -1 for none.
int matchMemberName(std::string_view name, std::span<const std::string_view> keys);

}  // namespace mesh::jsonwire
