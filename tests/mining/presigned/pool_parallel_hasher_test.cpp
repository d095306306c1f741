/*
 * Tests PoolParallelHasher, which splits a buffer of fixed-size work records into pairs across
 * worker threads and writes one hash per record in record order. Most cases swap the real proof of
 * work for CountingHash, whose result encodes the record's index, so that expectIndexedResults can
 * check order and completeness. One case runs the real hash against the self-test vector. The
 * cases cover pairing, per-worker attempt counters, accepted group sizes, failed and throwing
 * records, early stops and zero workers, and several check that the hasher is reusable after a
 * failed or stopped group.
 */
#include "mining/presigned/pool_parallel_hasher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>

#include "pow/self_test.h"
#include "pow/veltrane_power.h"

using namespace Pow;
using namespace Mining;
using namespace Tavrin;

namespace {

using Header = std::array<unsigned char, PoolParallelHasher::kHeaderSize>;
// Packed work is a plain concatenation of records of this size, so record i starts at byte i *
// kRecordSize.
constexpr std::size_t kRecordSize = kWorkRecordSize;

// Records whose header starts with their index (4 bytes little-endian), for the cheap hash below.
std::vector<unsigned char> indexedRecords(std::size_t count) {
    // Bytes past the 4-byte index keep the 0x33 fill, so records differ only in their index. For
    // example, record 258 starts with the bytes 02 01 00 00.
    std::vector<unsigned char> packed(count * kRecordSize, 0x33);
    for (std::size_t i = 0; i < count; ++i) {
        for (int b = 0; b < 4; ++b) {
            packed[i * kRecordSize + b] = static_cast<unsigned char>(i >> (8 * b));
        }
    }
    return packed;
}

// Copies the first four bytes into an integer, undoing the byte-by-byte write in indexedRecords.
std::uint32_t recordIndex(const Header& header) {
    std::uint32_t index = 0;
    std::memcpy(&index, header.data(), 4);
    return index;
}

// A cheap stand-in for the proof of work: the result holds the record's index and signature
// length. Records listed in `failing` report failure (with their pair), those in `throwing`
// throw. `calls` counts records hashed; pairs and singles count the calls of each kind.
struct CountingHash {
    // These are atomic because worker threads call the callbacks concurrently. The failing and
    // throwing sets are only read while a group runs, and the tests change them only between
    // groups.
    std::atomic<int> calls{0};
    std::atomic<int> pairs{0};
    std::atomic<int> singles{0};
    std::set<std::uint32_t> failing;
    std::set<std::uint32_t> throwing;

    // One record's stand-in result; false when it is listed as failing.
    bool hashOne(const Header& header, std::size_t signatureSize, Crypto::Hash& out) {
        calls.fetch_add(1);
        std::uint32_t index = recordIndex(header);
        if (throwing.count(index) != 0) {
            throw std::runtime_error("record exploded");
        }
        // Bytes 0-3 hold the index and the bytes from offset 8 hold the signature size, which is
        // the layout expectIndexedResults decodes. The rest stays zero.
        out.fill(0);
        std::memcpy(out.data(), &index, 4);
        std::memcpy(out.data() + 8, &signatureSize, sizeof signatureSize);
        return failing.count(index) == 0;
    }

    PoolParallelHasher::RecordHash single() {
        return [this](const Header& header, const unsigned char*, std::size_t signatureSize,
                      Crypto::Hash& out) {
            singles.fetch_add(1);
            return hashOne(header, signatureSize, out);
        };
    }

    PoolParallelHasher::PairHash pair() {
        return [this](const Header& firstHeader, const unsigned char*, const Header& secondHeader,
                      const unsigned char*, Crypto::Hash& firstOut, Crypto::Hash& secondOut) {
            pairs.fetch_add(1);
            // The pair callback receives no signature sizes, so both records are hashed with
            // kSignatureSize, the value expectIndexedResults requires.
            const std::size_t size = kSignatureSize;
            const bool first = hashOne(firstHeader, size, firstOut);
            // The second record is hashed before the && tests the first result, so a failing first
            // record still lets its partner be hashed and counted.
            return hashOne(secondHeader, size, secondOut) && first;
        };
    }
};

// Checks that hash i carries index i and the standard signature size, which means every record was
// hashed into its own slot. ASSERT_EQ ends the check on a wrong count before any index is read.
void expectIndexedResults(const std::vector<Crypto::Hash>& hashes, std::size_t count) {
    ASSERT_EQ(hashes.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        Header header{};
        std::memcpy(header.data(), hashes[i].data(), 4);
        EXPECT_EQ(recordIndex(header), i);
        std::size_t signatureSize = 0;
        std::memcpy(&signatureSize, hashes[i].data() + 8, sizeof signatureSize);
        EXPECT_EQ(signatureSize, kSignatureSize);
    }
}

// Real proof-of-work hashes: records 0 and 1 go through the two-input hash, record 2 alone;
// each result equals the single hash of its own record (header and signature both differ).
TEST(PoolParallelHasherTest, HashesRealRecordsInOrder) {
    // Variant 0 XORs with zero, so record 0 is the known vector unchanged and must give its
    // expected hash. Variants 1 and 2 flip bits in header byte 0 and in signature byte 101 or 102.
    KnownVector vector = knownVector();
    std::vector<unsigned char> packed;
    std::vector<HeaderDigest> headers;
    std::vector<std::vector<unsigned char>> signatures;
    for (unsigned char variant = 0; variant < 3; ++variant) {
        HeaderDigest header = vector.headerDigest;
        header[0] ^= variant;
        std::vector<unsigned char> signature = vector.signature;
        signature[100 + variant] ^= variant;
        headers.push_back(header);
        signatures.push_back(signature);
        // Each record is its header followed by its signature, the layout that hashPacked splits
        // by record size.
        packed.insert(packed.end(), header.begin(), header.end());
        packed.insert(packed.end(), signature.begin(), signature.end());
    }
    // One worker and two workers must give identical results, so the split across threads does not
    // change the order of results.
    for (unsigned workers : {1u, 2u}) {
        PoolParallelHasher hasher(workers);
        std::vector<Crypto::Hash> hashes;
        hasher.hashPacked(packed, hashes);
        ASSERT_EQ(hashes.size(), 3u);
        EXPECT_EQ(hashes[0], vector.expectedHash);
        for (std::size_t i = 1; i < 3; ++i) {
            Crypto::Hash single{};
            ASSERT_TRUE(veltranePowerHash(headers[i], signatures[i], single));
            EXPECT_EQ(hashes[i], single) << i;
            EXPECT_NE(hashes[i], vector.expectedHash) << i;
        }
    }
}

// Records go in pairs; only an odd count leaves one single hash, whatever the worker count.
TEST(PoolParallelHasherTest, RecordsArePairedAndAnOddLastOneHashedAlone) {
    struct Case {
        std::size_t records;
        unsigned workers;
    };
    // For example, 511 records with 3 workers expect 255 pair calls, 1 single call and 511 records
    // counted. 512 records expect 256 pairs and no single call.
    const Case cases[] = {{1, 2}, {2, 2}, {3, 2}, {3, 1}, {511, 3}, {512, 2}};
    for (const Case& c : cases) {
        CountingHash counting;
        PoolParallelHasher hasher(c.workers, counting.single(), counting.pair());
        std::vector<Crypto::Hash> hashes;
        EXPECT_EQ(hasher.hashPacked(indexedRecords(c.records), hashes), c.records);
        expectIndexedResults(hashes, c.records);
        EXPECT_EQ(counting.calls.load(), static_cast<int>(c.records)) << c.records;
        EXPECT_EQ(counting.pairs.load(), static_cast<int>(c.records / 2)) << c.records;
        EXPECT_EQ(counting.singles.load(), static_cast<int>(c.records % 2)) << c.records;
    }
}

// The per-worker attempt counters that monitoring reads: each worker counts exactly the records
// it hashed, pairs as two, across groups.
TEST(PoolParallelHasherTest, EachWorkerCountsTheRecordsItHashed) {
    std::mutex mutex;
    std::map<std::thread::id, std::uint64_t> hashedBy;
    // Each callback adds what it hashed to the entry of the thread running it. The mutex is needed
    // because three workers write the map at once.
    auto count = [&](std::uint64_t records) {
        std::lock_guard<std::mutex> lock(mutex);
        hashedBy[std::this_thread::get_id()] += records;
    };
    PoolParallelHasher hasher(
        3,
        [&](const Header&, const unsigned char*, std::size_t, Crypto::Hash& out) {
            count(1);
            out.fill(0);
            return true;
        },
        [&](const Header&, const unsigned char*, const Header&, const unsigned char*,
            Crypto::Hash& firstOut, Crypto::Hash& secondOut) {
            count(2);
            firstOut.fill(0);
            secondOut.fill(0);
            return true;
        });
    // A new hasher has one zeroed counter per worker before any group runs.
    EXPECT_EQ(hasher.attemptsSnapshot(), (std::vector<std::uint64_t>{0, 0, 0}));
    std::vector<Crypto::Hash> hashes;
    // Five groups of 1, 2, 511, 512 and 7 records give 1 + 2 + 511 + 512 + 7 = 1033 records in
    // all.
    for (std::size_t records : {1u, 2u, 511u, 512u, 7u}) {
        hasher.hashPacked(indexedRecords(records), hashes);
    }
    std::vector<std::uint64_t> counted = hasher.attemptsSnapshot();
    std::vector<std::uint64_t> expected;
    // The map is keyed by thread id, so the sorted lists can only match if each worker keeps one
    // thread across all five groups and counts into its own slot.
    for (const auto& [thread, records] : hashedBy) {
        expected.push_back(records);
    }
    expected.resize(3, 0);  // a worker that never got a record
    // Both sides are sorted because the snapshot's worker order and the map's thread-id order are
    // unrelated.
    std::sort(counted.begin(), counted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(counted, expected);
    EXPECT_EQ(std::accumulate(counted.begin(), counted.end(), std::uint64_t{0}), 1033u);
}

TEST(PoolParallelHasherTest, GroupSizes) {
    struct Case {
        std::size_t bytes;
        bool accepted;
    };
    const Case cases[] = {
        {kRecordSize * 512, true},  // 1 726 976 bytes
        {kRecordSize, true},
        {kRecordSize * 513, false},
        {kRecordSize * 512 + 1, false},
        {0, false},
        {kRecordSize + 1, false},  // 3374 bytes
        {kRecordSize - 1, false},
    };
    CountingHash counting;
    PoolParallelHasher hasher(3, counting.single(), counting.pair());
    for (const Case& c : cases) {
        // The buffer is built from whole records and then padded with 0x33 or cut to the exact
        // byte count. Each rejected size is therefore a partial record, an empty buffer or one
        // record over 512.
        std::vector<unsigned char> packed = indexedRecords(c.bytes / kRecordSize);
        packed.resize(c.bytes, 0x33);
        std::vector<Crypto::Hash> hashes;
        int callsBefore = counting.calls.load();
        if (c.accepted) {
            hasher.hashPacked(packed, hashes);
            expectIndexedResults(hashes, c.bytes / kRecordSize);
            EXPECT_EQ(counting.calls.load() - callsBefore, static_cast<int>(c.bytes / kRecordSize));
        } else {
            try {
                hasher.hashPacked(packed, hashes);
                ADD_FAILURE() << c.bytes << " bytes accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "invalid packed work size") << c.bytes;
            }
            // A rejected size throws before any record is hashed, so the call counter is
            // unchanged.
            EXPECT_EQ(counting.calls.load(), callsBefore) << c.bytes;
        }
    }
}

TEST(PoolParallelHasherTest, MoreWorkersThanRecords) {
    CountingHash counting;
    PoolParallelHasher hasher(8, counting.single(), counting.pair());
    std::vector<Crypto::Hash> hashes;
    // One, three and one records with eight workers give 1 + 3 + 1 = 5 hashes. Idle workers must
    // add no results.
    for (std::size_t count : {1u, 3u, 1u}) {
        hasher.hashPacked(indexedRecords(count), hashes);
        expectIndexedResults(hashes, count);
    }
    EXPECT_EQ(counting.calls.load(), 5);
}

TEST(PoolParallelHasherTest, FailedRecordsAreReportedAfterTheWholeGroup) {
    struct Case {
        std::set<std::uint32_t> failing;
        std::set<std::uint32_t> throwing;
    };
    // The cases are a failure inside a pair (record 5), failures at both ends (records 0 and 39),
    // and an exception in the pair holding records 2 and 3.
    const Case cases[] = {
        {{5}, {}},
        {{0, 39}, {}},
        {{}, {3}},
    };
    for (const Case& c : cases) {
        CountingHash counting;
        counting.failing = c.failing;
        counting.throwing = c.throwing;
        PoolParallelHasher hasher(2, counting.single(), counting.pair());
        std::vector<Crypto::Hash> hashes;
        try {
            hasher.hashPacked(indexedRecords(40), hashes);
            ADD_FAILURE() << "failure not reported";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "worker hashing failed");
        }
        // A throw may cut short the records a worker has left, so the full count of 40 is only
        // checked when records merely report failure.
        if (c.throwing.empty()) {
            // A record that reports failure does not stop the others.
            EXPECT_EQ(counting.calls.load(), 40);
        }

        // The hasher stays usable: the next group succeeds.
        counting.failing.clear();
        counting.throwing.clear();
        hasher.hashPacked(indexedRecords(4), hashes);
        expectIndexedResults(hashes, 4);
    }
}

TEST(PoolParallelHasherTest, AStopEndsAFullGroupEarlyWithTheFirstRecordsHashed) {
    constexpr int kStopAfter = 10;
    for (unsigned workers : {1u, 3u}) {
        SCOPED_TRACE(workers);
        CountingHash counting;
        PoolParallelHasher hasher(workers, counting.single(), counting.pair());
        std::vector<Crypto::Hash> hashes;
        const std::size_t hashed = hasher.hashPacked(
            indexedRecords(512), hashes, [&] { return counting.calls.load() >= kStopAfter; });
        // Once the stop holds, each worker finishes the pair it is hashing and at most one pair
        // it claimed just before; the stop does not wait for the other 500 records.
        EXPECT_GE(hashed, static_cast<std::size_t>(kStopAfter));
        EXPECT_LE(hashed, kStopAfter + 4 * workers);
        // The count names exactly the records hashed: the first ones, each once, in its entry.
        EXPECT_EQ(counting.calls.load(), static_cast<int>(hashed));
        expectIndexedResults(hashes, hashed);

        // The hasher stays usable: a group without a stop is hashed whole.
        EXPECT_EQ(hasher.hashPacked(indexedRecords(512), hashes), 512u);
        expectIndexedResults(hashes, 512);
    }
}

TEST(PoolParallelHasherTest, AStopBeforeTheGroupHashesNothing) {
    CountingHash counting;
    PoolParallelHasher hasher(2, counting.single(), counting.pair());
    // The output starts with three stale entries and must come back empty, not left as it was.
    std::vector<Crypto::Hash> hashes(3);
    EXPECT_EQ(hasher.hashPacked(indexedRecords(40), hashes, [] { return true; }), 0u);
    EXPECT_TRUE(hashes.empty());
    EXPECT_EQ(counting.calls.load(), 0);
}

TEST(PoolParallelHasherTest, AStopConditionThatThrowsFailsTheGroup) {
    CountingHash counting;
    PoolParallelHasher hasher(2, counting.single(), counting.pair());
    std::vector<Crypto::Hash> hashes;
    try {
        hasher.hashPacked(indexedRecords(8), hashes,
                          []() -> bool { throw std::runtime_error("no answer"); });
        ADD_FAILURE() << "the group was reported as hashed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "worker hashing failed");
    }
    EXPECT_EQ(hasher.hashPacked(indexedRecords(4), hashes), 4u);
    expectIndexedResults(hashes, 4);
}

TEST(PoolParallelHasherTest, NoWorkersRefusesToPretend) {
    CountingHash counting;
    // The constructor accepts zero workers. hashPacked then throws a logic_error, and no record is
    // hashed.
    PoolParallelHasher hasher(0, counting.single(), counting.pair());
    std::vector<Crypto::Hash> hashes;
    EXPECT_THROW(hasher.hashPacked(indexedRecords(2), hashes), std::logic_error);
    EXPECT_EQ(counting.calls.load(), 0);
}

}  // namespace
