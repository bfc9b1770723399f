// A WireGuard key: 32 bytes, private, public or preshared alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace mesh::keys {

using Key = std::array<std::uint8_t, 32>;

// Overwrites a secret's memory so that it does not outlive its use.
void wipe(void* data, std::size_t size);

}  // namespace mesh::keys
