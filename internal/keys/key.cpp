#include "keys/key.h"

#include <sodium.h>

namespace mesh::keys {

// libsodium's wipe is one the compiler may not drop as a dead store.
void wipe(void* data, std::size_t size) { sodium_memzero(data, size); }

}  // namespace mesh::keys
