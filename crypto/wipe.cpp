/*
 * Forwards to OPENSSL_cleanse, which overwrites the given bytes.
 */
#include "crypto/wipe.h"

#include <openssl/crypto.h>

namespace Crypto {

void wipe(void* data, std::size_t size) {
    OPENSSL_cleanse(data, size);
}

}  // namespace Crypto
