// The real miner binary in presigned mode against the pool simulator on 127.0.0.1.

#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json_value.h"
#include "common/string_tools.h"
#include "tests/support/child_process.h"
#include "tests/support/count_occurrences.h"
#include "tests/support/simulator_process.h"
#include "tests/support/test_certificates.h"

namespace {

using Common::JsonValue;
using TestSupport::ChildProcess;
using TestSupport::SimulatorProcess;
using namespace std::chrono_literals;

// A full payout address: 100 ASCII letters and digits.
const std::string kAddress = "Q" + std::string(99, '7');

// Generous: the first hashes of a run also pay for the self-test and the thread start-up, and
// the simulator signs and verifies every record on the same two cores.
constexpr int kRunTimeoutMs = 180000;

// The simulator process with TLS (certificates made for this test, trusted through their CA
// file) or plain HTTP.
class SimulatedPoolFixture {
  public:
    explicit SimulatedPoolFixture(bool tls, bool packed = true) {
        // Difficulty 1: every record is a share.
        std::vector<std::string> options = {"--presigned-difficulty", "1"};
        if (!packed) {
            options.push_back("--json");
        }
        if (tls) {
            certificates = std::make_unique<TestSupport::TestCertificates>();
            simulator = std::make_unique<SimulatorProcess>(*certificates, options);
            caFile = certificates->caFile();
        } else {
            simulator = std::make_unique<SimulatorProcess>(options);
        }
        url = simulator->url();
    }

    // The miner's command line: presigned mode against this pool, then `extra`.
    std::vector<std::string> minerArguments(const std::vector<std::string>& extra) const {
        std::vector<std::string> arguments = {
            QOR_MINER_BINARY, "--presigned", "--pool",   url,
            "--address",      kAddress,      "--worker", "e2e-rig"};
        if (!caFile.empty()) {
            arguments.insert(arguments.end(), {"--ca-file", caFile});
        }
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    uint64_t stat(const std::string& name) {
        return static_cast<uint64_t>(simulator->stats()[name].getInteger());
    }
    // The counters as text, for failure messages.
    std::string statsText() {
        JsonValue stats = simulator->stats();
        stats.erase("request_ids");
        return stats.toString();
    }
    std::vector<std::string> requestIds() {
        std::vector<std::string> ids;
        const JsonValue stats = simulator->stats();
        for (const JsonValue& id : stats["request_ids"].getArray()) {
            ids.push_back(id.getString());
        }
        return ids;
    }
    // Polls a counter until it reaches `value`; false after `timeoutMs`.
    bool waitForStat(const std::string& name, uint64_t value, int timeoutMs) {
        return simulator->waitForStat(name, static_cast<std::int64_t>(value), timeoutMs);
    }
    void addFault(const std::string& description) { simulator->control(description); }

  private:
    std::unique_ptr<TestSupport::TestCertificates> certificates;
    std::unique_ptr<SimulatorProcess> simulator;
    std::string caFile;
    std::string url;
};

struct StatusTotals {
    bool found = false;
    uint64_t attempts = 0, accepted = 0, rejected = 0, stale = 0;
};

// The number that follows `label` in `line`, or false when it is not there.
bool numberAfter(const std::string& line, const std::string& label, uint64_t& value) {
    const std::size_t at = line.find(label);
    if (at == std::string::npos) {
        return false;
    }
    std::size_t end = at + label.size();
    const std::size_t digits = end;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) {
        ++end;
    }
    if (end == digits) {
        return false;
    }
    value = std::stoull(line.substr(digits, end - digits));
    return true;
}

// The totals of the last complete presigned status line in `output`.
StatusTotals lastStatusLine(const std::string& output) {
    StatusTotals totals;
    std::size_t begin = 0;
    for (std::size_t end = output.find('\n'); end != std::string::npos;
         begin = end + 1, end = output.find('\n', begin)) {
        const std::string line = output.substr(begin, end - begin);
        StatusTotals parsed;
        if (line.find(" H/s (10 min avg ") == std::string::npos ||
            line.find("   uptime ") == std::string::npos ||
            !numberAfter(line, "   attempts ", parsed.attempts) ||
            !numberAfter(line, "   shares ", parsed.accepted) ||
            !numberAfter(line, " accepted / ", parsed.rejected) ||
            !numberAfter(line, " rejected / ", parsed.stale)) {
            continue;
        }
        parsed.found = true;
        totals = parsed;
    }
    return totals;
}

struct Transport {
    const char* name;
    bool tls;
    bool packed;
    bool diagnostic;
};

void PrintTo(const Transport& value, std::ostream* out) {
    *out << value.name;
}

class PresignedMinerShares : public ::testing::TestWithParam<Transport> {};

TEST_P(PresignedMinerShares, EveryRecordBecomesAnAcceptedShareAndTheTotalsMatchThePool) {
    const Transport& transport = GetParam();
    SimulatedPoolFixture pool(transport.tls, transport.packed);
    std::vector<std::string> extra = {"-t",        "2", "--batch",    "2",
                                      "--batches", "3", "--prefetch", "2"};
    if (transport.diagnostic) {
        extra.push_back("--diagnostic");
    }
    ChildProcess miner(pool.minerArguments(extra));
    const std::optional<int> status = miner.wait(kRunTimeoutMs);
    const std::string out = miner.standardOutput();
    ASSERT_TRUE(status.has_value()) << out << miner.standardError();
    EXPECT_EQ(*status, 0) << miner.standardError();

    EXPECT_NE(out.find("VELTRANE CPU MINER  r13\n"), std::string::npos) << out;
    EXPECT_NE(out.find("prefetch  : 2 work connections\n"), std::string::npos);
    EXPECT_NE(out.find("Connecting to the pool...\n"), std::string::npos);

    // The simulator checked every "index" and "pow": all six records accepted, none missed.
    EXPECT_EQ(pool.stat("work_requests"), 3u);
    EXPECT_EQ(pool.stat("batches_answered"), 3u);
    EXPECT_EQ(pool.stat("accepted"), 6u);
    EXPECT_EQ(pool.stat("rejected"), 0u);
    EXPECT_EQ(pool.stat("missed"), 0u);
    EXPECT_EQ(pool.stat("in_flight"), 0u);
    EXPECT_EQ(pool.stat("releases"), 0u);

    const StatusTotals totals = lastStatusLine(out);
    ASSERT_TRUE(totals.found) << out;
    EXPECT_EQ(totals.attempts, 6u);
    EXPECT_EQ(totals.accepted, pool.stat("accepted"));
    EXPECT_EQ(totals.rejected, pool.stat("rejected"));
    EXPECT_EQ(totals.stale, pool.stat("stale"));

    EXPECT_EQ(TestSupport::countOccurrences(out, "diagnostic batch="),
              transport.diagnostic ? 3u : 0u);
    EXPECT_EQ(TestSupport::countOccurrences(out, "transport http_ms="),
              transport.diagnostic ? 3u : 0u);
    EXPECT_EQ(TestSupport::countOccurrences(out, " status=ok "), transport.diagnostic ? 3u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, PresignedMinerShares,
                         ::testing::Values(Transport{"tlsPacked", true, true, false},
                                           Transport{"tlsJson", true, false, true},
                                           Transport{"plainPacked", false, true, true}),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                             return info.param.name;
                         });

struct InFlightCase {
    const char* name;
    std::vector<std::string> options;
    uint64_t limit;
};

void PrintTo(const InFlightCase& value, std::ostream* out) {
    *out << value.name;
}

class PresignedMinerInFlight : public ::testing::TestWithParam<InFlightCase> {};

TEST_P(PresignedMinerInFlight, NeverHasMoreBatchesOutThanThePipelineAllows) {
    const InFlightCase& c = GetParam();
    SimulatedPoolFixture pool(true);
    std::vector<std::string> extra = {"-t", "1", "--batch", "1", "--batches", "6"};
    extra.insert(extra.end(), c.options.begin(), c.options.end());
    ChildProcess miner(pool.minerArguments(extra));
    const std::optional<int> status = miner.wait(kRunTimeoutMs);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << miner.standardError();
    EXPECT_EQ(pool.stat("batches_answered"), 6u);
    EXPECT_LE(pool.stat("peak_in_flight"), c.limit);
    // Fetching ahead does happen when the pipeline may.
    EXPECT_GE(pool.stat("peak_in_flight"), c.limit == 1 ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Pipelines, PresignedMinerInFlight,
                         ::testing::Values(InFlightCase{"prefetch2", {"--prefetch", "2"}, 3},
                                           InFlightCase{"serial", {"--serial"}, 1}),
                         [](const ::testing::TestParamInfo<InFlightCase>& info) {
                             return info.param.name;
                         });

TEST(PresignedMiner, ADroppedWorkRequestIsRepeatedWithTheSameRequestId) {
    SimulatedPoolFixture pool(true);
    pool.addFault(R"({"fault":"drop_before","path":"/work","times":1})");
    ChildProcess miner(
        pool.minerArguments({"-t", "2", "--batch", "2", "--batches", "2", "--serial"}));
    const std::optional<int> status = miner.wait(kRunTimeoutMs);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << miner.standardError();

    const std::vector<std::string> ids = pool.requestIds();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], ids[1]) << "the retry carries the dropped request's identifier";
    EXPECT_NE(ids[2], ids[0]);
    EXPECT_EQ(pool.stat("accepted"), 4u);
    // The first failure of a run of "/work" failures is reported at once.
    const std::string err = miner.standardError();
    EXPECT_EQ(TestSupport::countOccurrences(err, "\n"), 1u) << err;
    EXPECT_EQ(TestSupport::countOccurrences(err, "; reconnecting\n"), 1u) << err;
}

TEST(PresignedMiner, AFailedShareRequestRebuildsThePipelineAfterTwoSeconds) {
    SimulatedPoolFixture pool(true);
    pool.addFault(
        R"({"fault":"status","path":"/share","status":400,"error":"bad share","times":1})");
    ChildProcess miner(pool.minerArguments({"-t", "2", "--batch", "2", "--prefetch", "2"}));
    ASSERT_TRUE(
        miner.waitForError("  pool HTTP 400 bad share; reconnecting in 2 s\n", kRunTimeoutMs))
        << miner.standardError();
    // The failed pipeline is gone before the pause; after it a new one gets two more records
    // accepted.
    std::this_thread::sleep_for(2500ms);
    const uint64_t acceptedBefore = pool.stat("accepted");
    ASSERT_TRUE(pool.waitForStat("accepted", acceptedBefore + 2, kRunTimeoutMs));
    miner.signal(SIGINT);
    const std::optional<int> status = miner.wait(60000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);

    const std::string err = miner.standardError();
    EXPECT_EQ(TestSupport::countOccurrences(err, "; reconnecting in 2 s"), 1u) << err;
    // Every batch but the refused one was acknowledged or handed back.
    EXPECT_EQ(pool.stat("in_flight"), 1u) << pool.statsText() << "\n" << miner.standardError();
    EXPECT_EQ(pool.stat("missed"), 0u);
    const StatusTotals totals = lastStatusLine(miner.standardOutput());
    ASSERT_TRUE(totals.found);
    // Acknowledgements still in the pipeline at the stop are not counted by the miner.
    EXPECT_LE(totals.accepted, pool.stat("accepted"));
}

TEST(PresignedMiner, BatchesFetchedButNotHashedAreReleasedAtTheStop) {
    SimulatedPoolFixture pool(true);
    // One thread hashes a 16-record batch for a quarter of a second or more, while the two work
    // connections fetch the next batches.
    ChildProcess miner(pool.minerArguments({"-t", "1", "--batch", "16", "--prefetch", "2"}));
    ASSERT_TRUE(pool.waitForStat("work_requests", 3, kRunTimeoutMs));
    miner.signal(SIGINT);
    const std::optional<int> status = miner.wait(60000);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << miner.standardError();

    // Every batch handed out was answered: hashed (its records show in the final attempts) or
    // handed back empty. The stop cuts the hash group in progress after the records being
    // hashed, and a group's records are hashed in order, so at most one batch was answered with
    // only its first records (the others count as missed) and every batch after it was handed
    // back. Usually the stop finds at least one batch unhashed; on a loaded machine the single
    // hash group may already hold all three.
    const StatusTotals totals = lastStatusLine(miner.standardOutput());
    ASSERT_TRUE(totals.found);
    const std::string context = pool.statsText() + "\n" + miner.standardOutput();
    EXPECT_EQ(pool.stat("in_flight"), 0u);
    EXPECT_EQ(pool.stat("accepted"), totals.attempts) << context;
    EXPECT_EQ(pool.stat("rejected"), 0u) << context;
    EXPECT_EQ(pool.stat("missed"), (16 - totals.attempts % 16) % 16) << context;
    EXPECT_EQ(pool.stat("releases"), pool.stat("presigned_batches") - (totals.attempts + 15) / 16)
        << context;
}

TEST(PresignedMiner, AStopInTheMiddleOfAFullHashGroupEndsWithinThreeSeconds) {
    SimulatedPoolFixture pool(true);
    // No share body is ever answered: the stop has to cut the held requests at the pipeline's
    // 2 s shutdown deadline, so little time is left for the hash group in progress.
    pool.addFault(R"({"fault":"hold","path":"/share","times":-1})");
    // One thread takes seconds over a group of 512 records.
    ChildProcess miner(pool.minerArguments({"-t", "1", "--batch", "512", "--prefetch", "2"}));
    // The first body is held once the first group is hashed. The second batch was fetched
    // while that group was hashed, so its group starts at once.
    ASSERT_TRUE(pool.waitForStat("held_requests", 1, kRunTimeoutMs)) << miner.standardError();
    ASSERT_TRUE(pool.waitForStat("presigned_batches", 2, kRunTimeoutMs));
    const auto signalledAt = std::chrono::steady_clock::now();
    miner.signal(SIGTERM);
    const std::optional<int> status = miner.wait(60000);
    const auto took = std::chrono::steady_clock::now() - signalledAt;
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << miner.standardError();
    EXPECT_LT(took, 3s) << "the stop took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
    // The records of the first group are counted; the cut group adds only what it hashed.
    const StatusTotals totals = lastStatusLine(miner.standardOutput());
    ASSERT_TRUE(totals.found) << miner.standardOutput();
    EXPECT_GE(totals.attempts, 512u);
}

TEST(PresignedMiner, AStaleAcknowledgementCountsEveryShareAsStale) {
    SimulatedPoolFixture pool(true);
    pool.addFault(R"({"fault":"stale","path":"/share","times":1})");
    ChildProcess miner(
        pool.minerArguments({"-t", "2", "--batch", "2", "--batches", "2", "--serial"}));
    const std::optional<int> status = miner.wait(kRunTimeoutMs);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << miner.standardError();
    const StatusTotals totals = lastStatusLine(miner.standardOutput());
    ASSERT_TRUE(totals.found);
    EXPECT_EQ(pool.stat("stale"), 2u);
    EXPECT_EQ(totals.accepted, pool.stat("accepted"));
    EXPECT_EQ(totals.rejected, pool.stat("rejected"));
    EXPECT_EQ(totals.stale, pool.stat("stale"));
    EXPECT_EQ(totals.accepted, 2u);
}

struct RefusedAck {
    const char* name;
    std::string body;
    std::string message;
};

void PrintTo(const RefusedAck& value, std::ostream* out) {
    *out << value.name;
}

class PresignedMinerRefusesAcknowledgement : public ::testing::TestWithParam<RefusedAck> {};

TEST_P(PresignedMinerRefusesAcknowledgement, EndsABatchLimitedRunWithTheMessage) {
    SimulatedPoolFixture pool(true);
    JsonValue fault = JsonValue::fromString(R"({"fault":"raw","path":"/share","times":-1})");
    // The simulator's JSON reader keeps strings raw, so the body travels as hex.
    fault.set("body_hex", JsonValue(Common::toHex(GetParam().body.data(), GetParam().body.size())));
    pool.addFault(fault.toString());
    ChildProcess miner(
        pool.minerArguments({"-t", "2", "--batch", "2", "--batches", "3", "--serial"}));
    const std::optional<int> status = miner.wait(kRunTimeoutMs);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(miner.standardError(), GetParam().message + "\n");
    // The first acknowledgement ends the run: the one-batch pipeline asked for at most one more
    // batch while that acknowledgement was being checked.
    EXPECT_LE(pool.stat("work_requests"), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PresignedMinerRefusesAcknowledgement,
    // Two records at difficulty 1: every body carries two shares.
    ::testing::Values(RefusedAck{"moreAcceptedThanSent",
                                 R"({"accepted":3,"results":[1,2,3],"status":"ok"})",
                                 "invalid pool acknowledgement"},
                      RefusedAck{"moreResultsThanSent",
                                 R"({"accepted":0,"results":[1,2,3],"status":"ok"})",
                                 "invalid pool share results"}),
    [](const ::testing::TestParamInfo<RefusedAck>& info) { return info.param.name; });

}  // namespace

namespace {

// A "/share" whose answer does not come (a cut head, a reset, a busy pool asking for a pause, a
// silent pool) is sent again with the same body: with difficulty 1 every record of every batch
// still ends up accepted, exactly once, and the run ends at its batch limit without a rebuild.
TEST(PresignedMiner, ShareRequestsThatFailAreSentAgainAndLoseNoRecord) {
    SimulatedPoolFixture pool(true);
    pool.addFault(R"({"faults":[
        {"fault":"cut_head","path":"/share","times":2},
        {"fault":"cut_head","path":"/share","cut_at":20,"times":1},
        {"fault":"drop_before","path":"/share","times":2},
        {"fault":"drop_during","path":"/share","times":2},
        {"fault":"status","path":"/share","status":503,"retry_after":"1","times":3},
        {"fault":"hold","path":"/share","times":1}]})");
    ChildProcess miner(pool.minerArguments(
        {"-t", "1", "--batch", "8", "--batches", "12", "--prefetch", "2"}));
    const std::optional<int> status = miner.wait(kRunTimeoutMs);
    ASSERT_TRUE(status.has_value()) << miner.standardError();
    EXPECT_EQ(*status, 0) << miner.standardError();

    EXPECT_EQ(pool.stat("faults_applied"), 11u) << pool.statsText();
    EXPECT_EQ(pool.stat("batches_answered"), 12u) << pool.statsText();
    EXPECT_EQ(pool.stat("accepted"), 96u) << pool.statsText();
    EXPECT_EQ(pool.stat("missed"), 0u) << pool.statsText();
    EXPECT_EQ(pool.stat("rejected"), 0u) << pool.statsText();
    EXPECT_EQ(pool.stat("duplicate_submissions"), 0u) << pool.statsText();
    EXPECT_EQ(pool.stat("unknown_job_submissions"), 0u) << pool.statsText();
    const std::string err = miner.standardError();
    EXPECT_EQ(err.find("reconnecting in 2 s"), std::string::npos) << err;
    // The first failure of a run of "/share" failures is reported.
    EXPECT_NE(err.find("; reconnecting\n"), std::string::npos) << err;
    const StatusTotals totals = lastStatusLine(miner.standardOutput());
    ASSERT_TRUE(totals.found);
    EXPECT_EQ(totals.accepted, 96u);
}

}  // namespace
