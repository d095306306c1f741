/*
 * Implements BLAKE-256 over inputs whose lengths are counted in bits, plus HMAC and a
 * one-iteration PBKDF2 step built on it. A Blake256 object holds a chaining value, a count of
 * message bits already compressed and a partial block. update completes that block, compresses
 * whole 64-byte blocks straight from the input, and buffers the remainder. finish pads by feeding
 * kPadding back through update, adjusting the counter around each padding update, and then writes
 * out the chaining value. hmacKeyBlock prepares the padded key blocks, and pbkdf2Blake256Step
 * copies its keyed states once for each output block.
 */
#include "pow/blake256.h"

#include <algorithm>
#include <cstring>

namespace Pow {

namespace {

constexpr std::uint32_t kInitialValue[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                            0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// The first 512 bits of the fractional part of pi.
constexpr std::uint32_t kConstants[16] = {
    0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344, 0xA4093822, 0x299F31D0, 0x082EFA98, 0xEC4E6C89,
    0x452821E6, 0x38D01377, 0xBE5466CF, 0x34E90C6C, 0xC0AC29B7, 0xC97C50DD, 0x3F84D5B5, 0xB5470917};

constexpr std::uint8_t kSigma[10][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                         {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
                                         {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
                                         {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
                                         {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
                                         {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
                                         {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
                                         {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
                                         {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
                                         {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0}};

// Fourteen rounds cycle through the ten kSigma rows, so rounds 10 to 13 reuse rows 0 to 3.
constexpr int kRounds = 14;
constexpr std::uint32_t kBlockBits = 512;
constexpr std::uint32_t kLengthFieldStartBits = 440;  // 55 bytes: padding ends before byte 55

// 0x80 followed by zeros; the padding is taken from it by bit counts.
constexpr unsigned char kPadding[kBlake256BlockSize + 1] = {0x80};

// Called only with 16, 12, 8 or 7; the shift by 32 - n needs n in 1..31.
inline std::uint32_t rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// Bytes 01 02 03 04 load as 0x01020304.
inline std::uint32_t loadBigEndian(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

inline void storeBigEndian(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

}  // namespace

Blake256::Blake256() {
    std::memcpy(chain_, kInitialValue, sizeof chain_);
}

void Blake256::compress(const unsigned char* block) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        m[i] = loadBigEndian(block + 4 * i);
    }
    // counter_ already includes this block's bits, because callers add 512 before compressing.
    // zeroCounter_ makes a block that holds only padding use 0 instead.
    const std::uint64_t t = zeroCounter_ ? 0 : counter_;
    const auto t0 = static_cast<std::uint32_t>(t);
    const auto t1 = static_cast<std::uint32_t>(t >> 32);
    std::uint32_t v[16];
    for (int i = 0; i < 8; ++i) {
        v[i] = chain_[i];
        v[i + 8] = kConstants[i];  // the salt is zero
    }
    // The low counter word goes into v[12] and v[13], the high word into v[14] and v[15].
    v[12] ^= t0;
    v[13] ^= t0;
    v[14] ^= t1;
    v[15] ^= t1;

    // Each half of G pairs one message word with the constant at the other sigma index: m[s[2i]]
    // with c[s[2i+1]], then m[s[2i+1]] with c[s[2i]].
    auto g = [&](const std::uint8_t* s, int a, int b, int c, int d, int i) {
        v[a] += v[b] + (m[s[2 * i]] ^ kConstants[s[2 * i + 1]]);
        v[d] = rotr(v[d] ^ v[a], 16);
        v[c] += v[d];
        v[b] = rotr(v[b] ^ v[c], 12);
        v[a] += v[b] + (m[s[2 * i + 1]] ^ kConstants[s[2 * i]]);
        v[d] = rotr(v[d] ^ v[a], 8);
        v[c] += v[d];
        v[b] = rotr(v[b] ^ v[c], 7);
    };
    for (int round = 0; round < kRounds; ++round) {
        const std::uint8_t* s = kSigma[round % 10];
        // The first four calls mix the columns of the 4x4 state; the last four mix its diagonals.
        g(s, 0, 4, 8, 12, 0);
        g(s, 1, 5, 9, 13, 1);
        g(s, 2, 6, 10, 14, 2);
        g(s, 3, 7, 11, 15, 3);
        g(s, 0, 5, 10, 15, 4);
        g(s, 1, 6, 11, 12, 5);
        g(s, 2, 7, 8, 13, 6);
        g(s, 3, 4, 9, 14, 7);
    }
    for (int i = 0; i < 8; ++i) {
        // With no salt, finalization folds both halves of v back into the chaining value.
        chain_[i] ^= v[i] ^ v[i + 8];
    }
}

void Blake256::update(const unsigned char* data, std::uint64_t bitLength) {
    std::size_t left = bufferBits_ >> 3;
    const std::size_t fill = kBlake256BlockSize - left;
    // Completes the buffered block first. e.g. 60 buffered bytes plus a 64-bit input: fill is 4, 4
    // bytes complete the block and it is compressed, leaving 32 bits that end up buffered at
    // offset 0.
    if (left != 0 && (bitLength >> 3) >= fill) {
        std::memcpy(buffer_ + left, data, fill);
        counter_ += kBlockBits;
        compress(buffer_);
        data += fill;
        bitLength -= fill * 8;
        left = 0;
    }
    // When nothing is buffered, whole blocks are compressed directly from data without being
    // copied.
    while (bitLength >= kBlockBits) {
        counter_ += kBlockBits;
        compress(data);
        data += kBlake256BlockSize;
        bitLength -= kBlockBits;
    }
    if (bitLength >= 8) {
        std::memcpy(buffer_ + left, data, static_cast<std::size_t>(bitLength >> 3));
    }
    // Any sub-byte remainder is only counted here. The next update recomputes left as whole bytes,
    // so those bits count only if finish comes next.
    bufferBits_ = static_cast<std::uint32_t>(left * 8 + bitLength);
}

void Blake256::finish(unsigned char* out32) {
    // The message length is the compressed bits plus the buffered bits; the padding updates
    // below step the counter back so that each compression still counts message bits only.
    const std::uint64_t messageBits = counter_ + bufferBits_;
    unsigned char lengthField[8];
    storeBigEndian(lengthField, static_cast<std::uint32_t>(messageBits >> 32));
    storeBigEndian(lengthField + 4, static_cast<std::uint32_t>(messageBits));

    // e.g. a 55-byte message: counter_ goes from 0 to -8 (wrapping) and then to -72. The length
    // update then fills bytes 56 to 63, and its +512 makes the single compression count 440 bits.
    if (bufferBits_ == kLengthFieldStartBits) {
        const unsigned char oneOne = 0x81;  // both padding bits in the single free byte
        counter_ -= 8;
        update(&oneOne, 8);
    } else {
        if (bufferBits_ < kLengthFieldStartBits) {
            // An empty buffer means the whole final block is padding, so it is compressed with
            // counter 0.
            if (bufferBits_ == 0) {
                zeroCounter_ = true;
            }
            // e.g. a 3-byte message (24 bits): 416 padding bits place 0x80 at byte 3 and zeros up
            // to byte 54. 0x01 goes to byte 55 and the length to bytes 56 to 63. The counter goes
            // through -416, -424 and -488, and finally +512 gives 24 at the compression.
            counter_ -= kLengthFieldStartBits - bufferBits_;
            update(kPadding, kLengthFieldStartBits - bufferBits_);
        } else {
            // e.g. 60 bytes (480 bits): 32 padding bits complete the block, which is compressed
            // with counter 480. A second block of 55 zero bytes, 0x01 and the length is then
            // compressed with counter 0.
            counter_ -= kBlockBits - bufferBits_;
            update(kPadding, kBlockBits - bufferBits_);
            counter_ -= kLengthFieldStartBits;
            // Skipping the 0x80 leaves only zero bytes.
            update(kPadding + 1, kLengthFieldStartBits);
            zeroCounter_ = true;
        }
        const unsigned char one = 0x01;
        update(&one, 8);
        counter_ -= 8;
    }
    // Pre-subtracting 64 means the +512 inside the length update lands exactly on the message's
    // bit count.
    counter_ -= 64;
    update(lengthField, 64);

    // The digest is the eight chaining words, each written most significant byte first.
    for (int i = 0; i < 8; ++i) {
        storeBigEndian(out32 + 4 * i, chain_[i]);
    }
}

void blake256(const void* data, std::size_t size, unsigned char* out32) {
    Blake256 state;
    state.update(static_cast<const unsigned char*>(data), std::uint64_t(size) * 8);
    state.finish(out32);
}

namespace {

// The padded HMAC key block XOR `pad`.
void hmacKeyBlock(const void* key, std::size_t keySize, unsigned char pad, unsigned char* block) {
    unsigned char hashedKey[kBlake256Size];
    // Only keys longer than 64 bytes are replaced by their 32-byte digest; a key of exactly 64
    // bytes is used as it is.
    if (keySize > kBlake256BlockSize) {
        blake256(key, keySize, hashedKey);
        key = hashedKey;
        keySize = kBlake256Size;
    }
    std::memset(block, 0, kBlake256BlockSize);
    // With a size of 0 the block stays all zero and the key pointer is never read.
    if (keySize != 0) {
        std::memcpy(block, key, keySize);
    }
    for (std::size_t i = 0; i < kBlake256BlockSize; ++i) {
        block[i] ^= pad;
    }
}

// These are HMAC's inner and outer pad bytes.
constexpr unsigned char kInnerPad = 0x36;
constexpr unsigned char kOuterPad = 0x5C;

}  // namespace

void hmacBlake256(const void* key, std::size_t keySize, const void* message, std::size_t size,
                  unsigned char* out32) {
    unsigned char block[kBlake256BlockSize];
    unsigned char inner[kBlake256Size];
    Blake256 state;
    hmacKeyBlock(key, keySize, kInnerPad, block);
    // The full-block key prefix is compressed at once, before any message bits arrive.
    state.update(block, kBlockBits);
    state.update(static_cast<const unsigned char*>(message), std::uint64_t(size) * 8);
    state.finish(inner);

    Blake256 outer;
    hmacKeyBlock(key, keySize, kOuterPad, block);
    outer.update(block, kBlockBits);
    // The outer hash covers the key block followed by the 32-byte inner digest.
    outer.update(inner, kBlake256Size * 8);
    outer.finish(out32);
}

void pbkdf2Blake256Step(const unsigned char* password, std::size_t passwordSize,
                        const unsigned char* salt, std::size_t saltSize, unsigned char* out,
                        std::size_t outSize) {
    unsigned char block[kBlake256BlockSize];
    Blake256 inner;
    Blake256 outer;
    hmacKeyBlock(password, passwordSize, kInnerPad, block);
    // Both keyed prefixes are computed once and then copied for each output block.
    inner.update(block, kBlockBits);
    hmacKeyBlock(password, passwordSize, kOuterPad, block);
    outer.update(block, kBlockBits);

    // The salt's byte count goes in as a bit count: a 32-byte salt buffers only 4 bytes.
    inner.update(salt, saltSize);

    // Each output block is a single HMAC of the salt and the block index, with no further
    // iterations. e.g. outSize 40 takes 32 bytes from block 1 and 8 bytes from block 2.
    for (std::uint32_t index = 1; outSize != 0; ++index) {
        unsigned char indexBytes[4];
        storeBigEndian(indexBytes, index);
        Blake256 innerCopy = inner;
        Blake256 outerCopy = outer;
        unsigned char u[kBlake256Size];
        innerCopy.update(indexBytes, 4);  // 4 bits: counted, no byte copied
        innerCopy.finish(u);
        outerCopy.update(u, kBlake256Size * 8);
        unsigned char t[kBlake256Size];
        outerCopy.finish(t);
        const std::size_t take = std::min(outSize, kBlake256Size);
        std::memcpy(out, t, take);
        out += take;
        outSize -= take;
    }
}

}  // namespace Pow
