#pragma once

namespace Crypto {

// True when the processor runs AVX2 code; checked once, then cached.
bool cpuHasAvx2();

}  // namespace Crypto
