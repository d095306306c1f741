/*
 * Tests the optimised yespowerHash and the two-input yespowerHashPair against the reference
 * implementation and against each other, and tests the per-thread hash region behind them. The
 * hash tests use deterministic pseudo-random inputs, memory strings and personalisations, run on
 * both store paths, and cover invalid parameters, sensitivity to the memory string and concurrent
 * threads. The region tests inspect currentHashRegion after hashing in fresh threads. They follow
 * the shared huge-page thread count through releaseHashMemory and restartHugePageCount, and check
 * roundUpToHugePages at 2 MiB multiples and at overflow.
 */
#include "pow/yespower.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pow/hash_region.h"
#include "pow/self_test.h"
#include "pow/yespower_reference.h"
#include "pow_test_support.h"

using namespace Pow;

using PowTest::bytes;
using PowTest::hex;
using PowTest::traceVectors;

namespace {

// Equals yespowerMemoryNeed(4096, 32), as checked in HashRegion.SizesAndHugePageAccounting.
constexpr std::size_t kSystemNeed = 16891968;
// kSystemNeed rounded up to whole 2 MiB huge pages, which gives nine pages.
constexpr std::size_t kSystemHugeMapping = 18874368;

// Produces deterministic bytes from a seed: each byte takes one 32-bit linear congruential step
// and keeps the top 8 bits of the state. Equal seeds give equal bytes, and size 0 gives an empty
// vector.
std::vector<unsigned char> patternBytes(std::size_t size, unsigned seed) {
    std::vector<unsigned char> out(size);
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : out) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<unsigned char>(state >> 24);
    }
    return out;
}

// Uses EXPECT rather than ASSERT on the return code, so a failed hash still returns the hex of the
// output buffer and the calling test goes on to report the mismatch.
std::string hashHex(const std::vector<unsigned char>& input, const YespowerParams& params,
                    const std::vector<unsigned char>& memory) {
    unsigned char out[32];
    EXPECT_EQ(yespowerHash(input.data(), input.size(), params, memory.data(), out), 0);
    return hex(out, sizeof out);
}

std::string referenceHex(const std::vector<unsigned char>& input, const YespowerParams& params,
                         const std::vector<unsigned char>& memory) {
    unsigned char out[32];
    EXPECT_EQ(yespowerReferenceHash(input.data(), input.size(), params, memory.data(), out), 0);
    return hex(out, sizeof out);
}

// The optimised path (specialised for N = 4096, r = 32, generic otherwise) against the plain
// reference, on both store paths.
TEST(Yespower, MatchesReferenceImplementation) {
    const auto pers = patternBytes(32, 1);
    const auto longPers = patternBytes(500, 2);  // long enough to reach a compression
    struct Case {
        uint32_t N;
        uint32_t r;
        const std::vector<unsigned char>* pers;
        std::size_t inputSize;
    };
    // The cases mix the specialised N 4096, r 32 with generic sizes. They include a null
    // personalisation, an empty and a 3-byte input, a personalisation long enough to reach a
    // compression, and r 31, which is not a power of two.
    const Case cases[] = {
        {1024, 8, &pers, 64},   {2048, 16, nullptr, 80}, {1024, 32, &longPers, 0},
        {4096, 8, &pers, 64},   {1024, 31, &pers, 1},    {4096, 32, &pers, 64},
        {4096, 32, nullptr, 3},
    };
    // The seed advances for each input and each memory string, so every buffer in the loop comes
    // from a different seed.
    unsigned seed = 10;
    for (const auto& c : cases) {
        const auto input = patternBytes(c.inputSize, seed++);
        const auto memory = patternBytes(kYespowerMemorySize, seed++);
        const YespowerParams params{c.N, c.r, c.pers ? c.pers->data() : nullptr,
                                    c.pers ? c.pers->size() : 0};
        // The reference result is computed once per case, then compared with the optimised result
        // on both store paths.
        const std::string expected = referenceHex(input, params, memory);
        for (int path : {0, 1}) {
            PowTest::StorePath storePath(path);
            EXPECT_EQ(hashHex(input, params, memory), expected)
                << "N " << c.N << " r " << c.r << " non-temporal " << path;
        }
    }
}

TEST(Yespower, SelfTestVectorGivesTracedResultWithAnyPersonalisation) {
    const KnownVector vector = knownVector();
    std::vector<unsigned char> input(vector.headerDigest.begin(), vector.headerDigest.end());
    std::vector<unsigned char> memory = vector.signature;
    // The signature followed by 80 00 00 forms the memory string, as selfTestMemory builds it in
    // the reference tests.
    memory.insert(memory.end(), {0x80, 0x00, 0x00});
    const std::string expected = traceVectors()["checkpoints"]["yespower_y"].getString();
    const auto systemPers = bytes(traceVectors()["parameters"]["personalisation"].getString());
    const auto otherPers = patternBytes(32, 99);
    const std::vector<unsigned char> zeroPers(32, 0);
    // The traced y must come out alike with the system personalisation, a pattern one and one of
    // 32 zero bytes.
    for (const auto* pers : {&systemPers, &otherPers, &zeroPers}) {
        for (int path : {0, 1}) {
            PowTest::StorePath storePath(path);
            const YespowerParams params{4096, 32, pers->data(), pers->size()};
            EXPECT_EQ(hashHex(input, params, memory), expected) << "non-temporal " << path;
        }
    }
}

TEST(Yespower, MemoryStringChangesTheResult) {
    const auto input = patternBytes(64, 5);
    auto memory = patternBytes(kYespowerMemorySize, 6);
    const auto pers = patternBytes(32, 7);
    const YespowerParams params{1024, 8, pers.data(), pers.size()};
    const std::string original = hashHex(input, params, memory);
    // Flips the first byte, a middle byte and the last byte of the memory string, undoing each
    // flip before the next.
    for (std::size_t position : {std::size_t(0), std::size_t(1700), kYespowerMemorySize - 1}) {
        memory[position] ^= 0x01;
        EXPECT_NE(hashHex(input, params, memory), original) << "byte " << position;
        memory[position] ^= 0x01;
    }
    // Once the flips are undone the original hash returns, so each difference above came from the
    // flipped byte alone.
    EXPECT_EQ(hashHex(input, params, memory), original);
}

TEST(Yespower, BadParametersFailWithEinvalAndAllOnesOutput) {
    const auto input = patternBytes(64, 3);
    const auto memory = patternBytes(kYespowerMemorySize, 4);
    const unsigned char pers[32] = {};
    struct Case {
        const char* name;
        YespowerParams params;
        const unsigned char* memory;
    };
    // The cases probe each bound: N must be a power of two from 1024 to 524288 and r from 8 to 32.
    // A nonzero personalisation length with a null pointer, and a null memory string, are refused
    // as well.
    const Case cases[] = {
        {"N not a power of two", {3072, 8, pers, 32}, memory.data()},
        {"N zero", {0, 8, pers, 32}, memory.data()},
        {"N below 1024", {512, 8, pers, 32}, memory.data()},
        {"N above 524288", {1048576, 8, pers, 32}, memory.data()},
        {"r below 8", {1024, 7, pers, 32}, memory.data()},
        {"r above 32", {1024, 33, pers, 32}, memory.data()},
        {"null personalisation with a length", {1024, 8, nullptr, 1}, memory.data()},
        {"null memory string", {1024, 8, pers, 32}, nullptr},
    };
    for (const auto& c : cases) {
        unsigned char out[32];
        // The output is pre-filled with 0x11, so the check below shows the failing call overwrote
        // it with 0xFF bytes.
        std::memset(out, 0x11, sizeof out);
        // errno is cleared first, so the EINVAL seen below must come from this call.
        errno = 0;
        EXPECT_EQ(yespowerHash(input.data(), input.size(), c.params, c.memory, out), -1) << c.name;
        EXPECT_EQ(errno, EINVAL) << c.name;
        EXPECT_EQ(hex(out, 32), std::string(64, 'f')) << c.name;
    }
}

TEST(Yespower, RepeatedAndConcurrentHashesAgree) {
    const auto input = patternBytes(64, 8);
    const auto memory = patternBytes(kYespowerMemorySize, 9);
    const auto pers = patternBytes(32, 10);
    const YespowerParams params{4096, 32, pers.data(), pers.size()};
    const std::string first = hashHex(input, params, memory);
    EXPECT_EQ(hashHex(input, params, memory), first);

    std::string results[2];
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        // Each thread runs two rounds so the second reuses the thread's region, then releases it
        // before the thread exits.
        threads[t] = std::thread([&, t] {
            for (int round = 0; round < 2; ++round) {
                results[t] = hashHex(input, params, memory);
            }
            releaseHashMemory();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(results[0], first);
    EXPECT_EQ(results[1], first);
}

// Both hashes of a pair, given as (input, memory) byte strings.
struct PairInputs {
    std::vector<unsigned char> input[2];
    std::vector<unsigned char> memory[2];
};

// Runs the two-input call; returns the two results as hex (or "" when it failed).
std::pair<std::string, std::string> pairHex(const PairInputs& in, const YespowerParams& params) {
    // Each YespowerInput carries its own input, memory string and output buffer, so the two hashes
    // share only the parameters.
    unsigned char out[2][32];
    const YespowerInput first{in.input[0].data(), in.input[0].size(), in.memory[0].data(), out[0]};
    const YespowerInput second{in.input[1].data(), in.input[1].size(), in.memory[1].data(), out[1]};
    if (yespowerHashPair(params, first, second) != 0) {
        return {"", ""};
    }
    return {hex(out[0], 32), hex(out[1], 32)};
}

// Each result of a pair equals the single hash of its own input. The two hashes always differ in
// input and memory string (identical ones would hide one hash reading the other's table or
// S-boxes), in both orders, on both store paths, for the specialised and the generic code.
TEST(YespowerPair, EachResultEqualsItsSingleHash) {
    const auto pers = patternBytes(32, 21);
    struct Case {
        uint32_t N;
        uint32_t r;
        const std::vector<unsigned char>* pers;
        std::size_t inputSizes[2];
    };
    const Case cases[] = {
        {4096, 32, &pers, {64, 64}}, {1024, 8, &pers, {64, 80}},   {2048, 16, nullptr, {3, 64}},
        {1024, 31, &pers, {0, 1}},   {4096, 8, nullptr, {64, 64}},
    };
    unsigned seed = 40;
    for (const auto& c : cases) {
        const YespowerParams params{c.N, c.r, c.pers ? c.pers->data() : nullptr,
                                    c.pers ? c.pers->size() : 0};
        PairInputs in;
        std::string single[2];
        for (int h = 0; h < 2; ++h) {
            in.input[h] = patternBytes(c.inputSizes[h], seed++);
            in.memory[h] = patternBytes(kYespowerMemorySize, seed++);
            single[h] = hashHex(in.input[h], params, in.memory[h]);
        }
        // The single hashes must differ; otherwise swapped or crossed results could not be told
        // apart.
        ASSERT_NE(single[0], single[1]);
        PairInputs swapped;
        for (int h = 0; h < 2; ++h) {
            // Swaps the inputs and memory strings between the two slots, so each hash is tested in
            // the other position.
            swapped.input[h] = in.input[1 - h];
            swapped.memory[h] = in.memory[1 - h];
        }
        for (int path : {0, 1}) {
            PowTest::StorePath storePath(path);
            const std::string where = "N " + std::to_string(c.N) + " r " + std::to_string(c.r) +
                                      " non-temporal " + std::to_string(path);
            const auto results = pairHex(in, params);
            EXPECT_EQ(results.first, single[0]) << where;
            EXPECT_EQ(results.second, single[1]) << where;
            const auto swappedResults = pairHex(swapped, params);
            EXPECT_EQ(swappedResults.first, single[1]) << where << " swapped";
            EXPECT_EQ(swappedResults.second, single[0]) << where << " swapped";
        }
    }
}

// Same input, different memory strings, and the reverse: only the differing part separates the
// two hashes of a pair.
TEST(YespowerPair, HashesDifferingInOnePartStayApart) {
    const auto pers = patternBytes(32, 50);
    const YespowerParams params{1024, 8, pers.data(), pers.size()};
    const auto input = patternBytes(64, 51);
    const auto memory = patternBytes(kYespowerMemorySize, 52);
    auto otherMemory = memory;
    // In the first case only the last memory byte differs, and in the second only the first input
    // byte differs.
    otherMemory[kYespowerMemorySize - 1] ^= 0x01;
    auto otherInput = input;
    otherInput[0] ^= 0x80;
    const PairInputs cases[] = {
        {{input, input}, {memory, otherMemory}},
        {{input, otherInput}, {memory, memory}},
    };
    for (const auto& in : cases) {
        const auto results = pairHex(in, params);
        EXPECT_EQ(results.first, hashHex(in.input[0], params, in.memory[0]));
        EXPECT_EQ(results.second, hashHex(in.input[1], params, in.memory[1]));
        // The two results must differ, which would fail if one hash read the other's memory string
        // or input.
        EXPECT_NE(results.first, results.second);
    }
}

TEST(YespowerPair, BadParametersOrMemoryFailBothOutputs) {
    const auto input = patternBytes(64, 53);
    const auto memory = patternBytes(kYespowerMemorySize, 54);
    const unsigned char pers[32] = {};
    struct Case {
        const char* name;
        YespowerParams params;
        const unsigned char* memory[2];
    };
    const Case cases[] = {
        {"N not a power of two", {3072, 8, pers, 32}, {memory.data(), memory.data()}},
        {"r above 32", {1024, 33, pers, 32}, {memory.data(), memory.data()}},
        {"null personalisation with a length",
         {1024, 8, nullptr, 1},
         {memory.data(), memory.data()}},
        {"first memory string null", {1024, 8, pers, 32}, {nullptr, memory.data()}},
        {"second memory string null", {1024, 8, pers, 32}, {memory.data(), nullptr}},
    };
    for (const auto& c : cases) {
        unsigned char out[2][32];
        // Both outputs are pre-filled. A bad parameter, or a null memory string in only one slot,
        // must still leave both outputs all 0xFF and set EINVAL.
        std::memset(out, 0x11, sizeof out);
        errno = 0;
        const YespowerInput first{input.data(), input.size(), c.memory[0], out[0]};
        const YespowerInput second{input.data(), input.size(), c.memory[1], out[1]};
        EXPECT_EQ(yespowerHashPair(c.params, first, second), -1) << c.name;
        EXPECT_EQ(errno, EINVAL) << c.name;
        EXPECT_EQ(hex(out[0], 32), std::string(64, 'f')) << c.name;
        EXPECT_EQ(hex(out[1], 32), std::string(64, 'f')) << c.name;
    }
}

// A pair needs both regions in one mapping; single hashes afterwards reuse it.
TEST(YespowerPair, OneMappingHoldsBothRegions) {
    // A fresh thread starts with an empty region, so the sizes below come from this test alone.
    std::thread([] {
        PairInputs in;
        for (int h = 0; h < 2; ++h) {
            in.input[h] = patternBytes(64, 60 + h);
            in.memory[h] = patternBytes(kYespowerMemorySize, 62 + h);
        }
        const YespowerParams params{4096, 32, nullptr, 0};
        ASSERT_NE(pairHex(in, params).first, "");
        HashRegionInfo info = currentHashRegion();
        // The pair needs twice the single need, 33783936 bytes. Sixteen 2 MiB pages hold only
        // 33554432 bytes, so huge pages take seventeen.
        EXPECT_EQ(info.usableSize, 2 * kSystemNeed);
        // 17 huge pages when the machine has them.
        EXPECT_EQ(info.mappedSize, info.hugePages ? 17 * (2u << 20) : 2 * kSystemNeed);
        const std::string single = hashHex(in.input[0], params, in.memory[0]);
        // A single hash after the pair keeps the larger region instead of shrinking it, and a
        // later pair still gives the same result.
        EXPECT_EQ(currentHashRegion().usableSize, 2 * kSystemNeed);
        EXPECT_EQ(pairHex(in, params).first, single);
        // The release returns 0 and frees the region before the thread ends.
        EXPECT_EQ(releaseHashMemory(), 0);
    }).join();
}

TEST(HashRegion, SizesAndHugePageAccounting) {
    EXPECT_EQ(yespowerMemoryNeed(4096, 32), kSystemNeed);
    // For N 1024 and r 8 the need is the sum of these five terms, 1151040 bytes.
    EXPECT_EQ(yespowerMemoryNeed(1024, 8), 1024u + 1024u * 1024u + 3u * 1024u + 64u + 98304u);

    // A fresh thread: nothing mapped, release is a no-op that succeeds.
    std::thread([] {
        // In a fresh thread both sizes start at 0, and releasing that empty region still returns
        // 0.
        const HashRegionInfo before = currentHashRegion();
        EXPECT_EQ(before.mappedSize, 0u);
        EXPECT_EQ(before.usableSize, 0u);
        EXPECT_EQ(releaseHashMemory(), 0);
        EXPECT_EQ(currentHashRegion().mappedSize, 0u);
    }).join();

    std::thread([] {
        // hugePageThreads is shared across threads and tests, so every check compares against its
        // value when this thread started.
        const int hugeBefore = hugePageThreads.load();
        const auto input = patternBytes(64, 11);
        const auto memory = patternBytes(kYespowerMemorySize, 12);
        unsigned char out[32];

        // A small need first: ordinary pages of exactly that size.
        const YespowerParams small{1024, 8, nullptr, 0};
        ASSERT_EQ(yespowerHash(input.data(), input.size(), small, memory.data(), out), 0);
        HashRegionInfo info = currentHashRegion();
        EXPECT_EQ(info.usableSize, yespowerMemoryNeed(1024, 8));
        // The small need is mapped at exactly its size, not rounded up to huge pages, and the
        // count does not change.
        EXPECT_EQ(info.mappedSize, yespowerMemoryNeed(1024, 8));
        EXPECT_FALSE(info.hugePages);
        EXPECT_EQ(hugePageThreads.load(), hugeBefore);

        // The system's parameters grow the region; huge pages when the machine has them.
        const YespowerParams large{4096, 32, nullptr, 0};
        ASSERT_EQ(yespowerHash(input.data(), input.size(), large, memory.data(), out), 0);
        info = currentHashRegion();
        EXPECT_EQ(info.usableSize, kSystemNeed);
        // The region grows to kSystemNeed. It is mapped as nine huge pages when huge pages were
        // obtained, and at exact size otherwise.
        EXPECT_EQ(info.mappedSize, info.hugePages ? kSystemHugeMapping : kSystemNeed);
        // The thread is counted once, and only if its region got huge pages.
        EXPECT_EQ(hugePageThreads.load(), hugeBefore + (info.hugePages ? 1 : 0));

        // A smaller need later reuses the region as it is.
        ASSERT_EQ(yespowerHash(input.data(), input.size(), small, memory.data(), out), 0);
        // The later small hash fits the existing region, so the usable size stays at kSystemNeed.
        EXPECT_EQ(currentHashRegion().usableSize, kSystemNeed);

        // Releasing keeps the thread counted: the count says which threads hashed in huge pages.
        const int hugeAfter = hugeBefore + (info.hugePages ? 1 : 0);
        EXPECT_EQ(releaseHashMemory(), 0);
        info = currentHashRegion();
        EXPECT_EQ(info.mappedSize, 0u);
        EXPECT_EQ(info.usableSize, 0u);
        EXPECT_EQ(hugePageThreads.load(), hugeAfter);

        // A released thread hashes again from an empty region, and is not counted twice.
        ASSERT_EQ(yespowerHash(input.data(), input.size(), small, memory.data(), out), 0);
        EXPECT_EQ(currentHashRegion().usableSize, yespowerMemoryNeed(1024, 8));
        // Growing back to the large need may get huge pages again, yet the thread is already
        // counted, so the count stays at hugeAfter.
        ASSERT_EQ(yespowerHash(input.data(), input.size(), large, memory.data(), out), 0);
        EXPECT_EQ(hugePageThreads.load(), hugeAfter);
        EXPECT_EQ(releaseHashMemory(), 0);
    }).join();
}

// The count of threads that hashed in huge pages outlives the threads; a restart begins a new
// count in which a thread is counted again when its region gets huge pages again. (On a machine
// without reserved huge pages every count stays 0.)
TEST(HashRegion, HugePageCountOutlivesItsThreadsUntilRestarted) {
    // Resets the count to 0 first, so the count below reflects only this test's threads.
    restartHugePageCount();
    EXPECT_EQ(hugePageThreads.load(), 0);
    const auto input = patternBytes(64, 13);
    const auto memory = patternBytes(kYespowerMemorySize, 14);
    const YespowerParams params{4096, 32, nullptr, 0};
    bool huge[2] = {false, false};
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        threads[t] = std::thread([&, t] {
            unsigned char out[32];
            ASSERT_EQ(yespowerHash(input.data(), input.size(), params, memory.data(), out), 0);
            huge[t] = currentHashRegion().hugePages;
            EXPECT_EQ(releaseHashMemory(), 0);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // After both threads have released and exited, the count still equals the number of them that
    // got huge pages.
    EXPECT_EQ(hugePageThreads.load(), int(huge[0]) + int(huge[1]));

    restartHugePageCount();
    EXPECT_EQ(hugePageThreads.load(), 0);
    unsigned char out[32];
    ASSERT_EQ(yespowerHash(input.data(), input.size(), params, memory.data(), out), 0);
    // After a restart, the main thread is counted again if its region got huge pages.
    EXPECT_EQ(hugePageThreads.load(), currentHashRegion().hugePages ? 1 : 0);
    EXPECT_EQ(releaseHashMemory(), 0);
    // Resets once more, so whatever runs next starts from a count of 0.
    restartHugePageCount();
}

TEST(HashRegion, RoundUpToHugePages) {
    constexpr std::size_t kTwoMiB = 2u << 20;
    struct Case {
        std::size_t need;
        std::size_t expected;
    };
    // Exact multiples stay as they are, one byte over adds a page, and 0 stays 0. An input whose
    // rounding would overflow size_t returns 0.
    const Case cases[] = {
        {kSystemNeed, kSystemHugeMapping},
        {12u << 20, 12u << 20},
        {(12u << 20) + 1, 14u << 20},
        {1, kTwoMiB},
        {0, 0},
        {SIZE_MAX - kTwoMiB + 1, SIZE_MAX - kTwoMiB + 1},  // 2^64 - 2 MiB: already whole pages
        {SIZE_MAX - kTwoMiB + 2, 0},                       // need + 2 MiB - 1 overflows
        {SIZE_MAX, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(roundUpToHugePages(c.need), c.expected) << "need " << c.need;
    }
}

}  // namespace
