#pragma once

#include <cstddef>

namespace Crypto {

// Overwrites secret material with zeros in a way the optimiser does not remove.
void wipe(void* data, std::size_t size);

template <typename T>
void wipeObject(T& object) {
    wipe(&object, sizeof(object));
}

}  // namespace Crypto
