// The int fields of the records take a number only when the number's shortest round-trip text
// is a plain whole number within the signed 64-bit range.
#pragma once

#include <cstdint>
#include <optional>

namespace mesh::jsonwire {

// The whole number that `value` is written as, or nothing when its text is not one: a fraction,
// exponent notation (magnitudes from 1e21, or below 1e-6), or outside the signed 64-bit range.
// Above 2^53 the text is the shortest that reads back as the same double, so it can differ from
// the exact value: 2^63 is written 9223372036854775808 rounded to 9223372036854776000, which is
// out of range.
std::optional<std::int64_t> wholeNumberInt64(double value);

}  // namespace mesh::jsonwire
