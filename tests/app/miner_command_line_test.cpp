// Runs the real qor-pool-miner binary with a table of command lines and checks its standard
// output, standard error and exit status.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/placement.h"
#include "tests/app/expected_usage.h"
#include "tests/support/child_process.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/test_certificates.h"

using namespace App;

using AppTest::kExpectedUsage;

namespace {

struct RunResult {
    int status = -1;  // exit status; 128 + the signal number for a process ended by a signal
    std::string out;
    std::string err;
};

RunResult runMiner(const std::vector<std::string>& args) {
    std::vector<std::string> arguments = {QOR_MINER_BINARY};
    arguments.insert(arguments.end(), args.begin(), args.end());
    TestSupport::ChildProcess miner(arguments);
    // Each case ends after at most the two self-tests.
    const std::optional<int> status = miner.wait(120000);
    EXPECT_TRUE(status.has_value()) << "the miner is still running";
    return {status.value_or(-1), miner.standardOutput(), miner.standardError()};
}

const char kPass[] = "VeltranePower consensus self-test PASS\n";
const char kUnknown[] = "unknown option; use --help\n";
const char kUrl[] = "expected http(s)://HOST[:PORT]\n";
const char kAddress[] =
    "provide a full public QOR address in --address-file, or a valid short H-I-A-C account with "
    "--address\n";
const char kWorker[] = "worker name: 1..64 letters, digits, underscore, dot or dash\n";
const char kLimits[] = "threads 1..256, batch 1..512, prefetch 1..16\n";
const char kRange[] = "range 512..1048576\n";
const char kPlacementTwo[] =
    "thread 0: gruppo -1, CPU ideale -1 (globale -65)\n"
    "thread 1: gruppo -1, CPU ideale -1 (globale -65)\n"
    "core fisici {cpus} | gruppo -1: 2 thread\n";

const std::string kShort = "12345-7-K3QZ-E";
const std::string kPool = "http://127.0.0.1:1";
const std::string kTlsPool = "https://127.0.0.1:1";

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;  // "{NAME}" stands for the path of a prepared file
    int status;
    std::string out;  // "{cpus}" stands for the allowed CPU count
    std::string err;
};

// Test listings show the command line rather than the case's raw bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) {
    *os << "qor-pool-miner";
    for (const std::string& arg : c.args) {
        *os << ' ' << (arg.size() > 40 ? arg.substr(0, 40) + "..." : arg);
    }
}

const CommandLineCase kCases[] = {
    // Parsing: nothing else runs before it is complete.
    {"Help", {"--help"}, 0, kExpectedUsage, ""},
    {"HelpIgnoresWhatFollows", {"--help", "--bogus", "-t", "x", "--range"}, 0, kExpectedUsage, ""},
    {"HelpAfterOptions", {"-t", "4", "--presigned", "--help"}, 0, kExpectedUsage, ""},
    {"UnknownOption", {"--bogus"}, 1, "", kUnknown},
    {"UnknownBeforeHelp", {"--bogus", "--help"}, 1, "", kUnknown},
    {"OptionsAreCaseSensitive", {"--Help"}, 1, "", kUnknown},
    {"ThreadsWithoutValue", {"--threads"}, 1, "", kUnknown},
    {"PoolWithoutValue", {"-t", "2", "--pool"}, 1, "", kUnknown},
    {"ThreadsNotANumber", {"-t", "x"}, 1, "", "stoul\n"},
    {"BadNumberBeforeHelp", {"-t", "x", "--help"}, 1, "", "stoul\n"},
    {"BadNumberBeforeSelfTest", {"--self-test", "--range", "abc"}, 1, "", "stoul\n"},
    {"NumberOutOfRange", {"--batch", "18446744073709551616"}, 1, "", "stoul\n"},
    // Placement report: its own thread check, and no self-test.
    {"PlacementZeroThreads", {"--show-placement", "-t", "0"}, 1, "", "threads 1..256\n"},
    {"PlacementTooManyThreads", {"--show-placement", "-t", "257"}, 1, "", "threads 1..256\n"},
    {"PlacementReport", {"--show-placement", "-t", "2"}, 0, kPlacementTwo, ""},
    {"PlacementStoulLeniency", {"-t", " +2abc", "--show-placement"}, 0, kPlacementTwo, ""},
    {"PlacementThreadsCutTo32Bits", {"--show-placement", "-t", "4294967298"}, 0, kPlacementTwo, ""},
    {"PlacementBeforeSelfTest",
     {"--self-test", "--show-placement", "-t", "0"},
     1,
     "",
     "threads 1..256\n"},
    // Self-test and the checks after it.
    {"SelfTest", {"--self-test"}, 0, kPass, ""},
    {"SelfTestBeforeLimits", {"--self-test", "-t", "300", "--status-interval", "0"}, 0, kPass, ""},
    {"NoArguments", {}, 1, "", kUrl},
    {"StatusIntervalZero",
     {"-t", "2", "--status-interval", "0"},
     1,
     "",
     "status interval 1..600 seconds\n"},
    {"StatusIntervalTooLong",
     {"-t", "2", "--status-interval", "601"},
     1,
     "",
     "status interval 1..600 seconds\n"},
    {"ThreadsZero", {"-t", "0"}, 1, "", kLimits},
    {"Threads257", {"-t", "257"}, 1, "", kLimits},
    {"BatchTooLarge", {"-t", "2", "--batch", "513"}, 1, "", kLimits},
    {"PrefetchZero", {"-t", "2", "--prefetch", "0"}, 1, "", kLimits},
    {"BenchmarkSecondsZero",
     {"--benchmark", "-t", "1", "--benchmark-seconds", "0"},
     1,
     kPass,
     "benchmark seconds 1..3600\n"},
    {"BenchmarkLimitsAfterPass", {"--benchmark-hash", "-t", "0"}, 1, kPass, kLimits},
    // Pool URL.
    {"UrlWrongScheme", {"-t", "2", "--pool", "ftp://127.0.0.1"}, 1, "", kUrl},
    {"UrlWithPath", {"-t", "2", "--pool", "http://127.0.0.1/work"}, 1, "", kUrl},
    {"UrlColonWithoutDigits", {"-t", "2", "--pool", "http://127.0.0.1:"}, 1, "", kUrl},
    // A malformed --proxy stops the start-up like a malformed pool, without quoting its password.
    {"ProxyUnknownScheme",
     {"-t", "2", "--pool", kTlsPool, "--proxy", "ftp://rig:Secret9@127.0.0.1:1"},
     1,
     "",
     "--proxy: unknown scheme (expected socks5://, socks5h:// or http://)\n"},
    {"ProxyMissingPort",
     {"-t", "2", "--pool", kTlsPool, "--proxy", "socks5h://rig:Secret9@127.0.0.1"},
     1,
     "",
     "--proxy: missing port\n"},
    {"UrlPortZero", {"-t", "2", "--pool", "http://127.0.0.1:0"}, 1, "", "invalid port\n"},
    {"UrlPort65536", {"-t", "2", "--pool", "https://127.0.0.1:65536/"}, 1, "", "invalid port\n"},
    // Payout address.
    {"AddressMissing", {"-t", "2", "--pool", kPool}, 1, "", kAddress},
    // Backup pools: each URL read like --pool's, at most four, before the address.
    {"BackupPoolBadUrl",
     {"-t", "2", "--pool", kPool, "--backup-pool", "ftp://127.0.0.1:2"},
     1,
     "",
     kUrl},
    {"BackupPoolPortZero",
     {"-t", "2", "--pool", kPool, "--backup-pool", "https://127.0.0.1:0"},
     1,
     "",
     "invalid port\n"},
    {"FourBackupPools",
     {"-t", "2", "--pool", kPool, "--backup-pool", kPool, "--backup-pool", kTlsPool,
      "--backup-pool", kPool, "--backup-pool", kTlsPool},
     1,
     "",
     kAddress},
    {"FiveBackupPools",
     {"-t", "2", "--pool", kPool, "--backup-pool", kPool, "--backup-pool", kPool, "--backup-pool",
      kPool, "--backup-pool", kPool, "--backup-pool", kPool, "--address", kShort},
     1,
     "",
     "at most 4 backup pools\n"},
    {"BackupPoolCaFileChecked",
     {"-t", "2", "--pool", kPool, "--backup-pool", kTlsPool, "--address", kShort, "--ca-file",
      "{missing}"},
     1,
     "",
     "cannot read CA file {missing}\n"},
    {"AddressFileMissing",
     {"-t", "2", "--pool", kPool, "--address-file", "{missing}"},
     1,
     "",
     "cannot open payout address file\n"},
    {"AddressFile6101Bytes",
     {"-t", "2", "--pool", kPool, "--address-file", "{file6101}"},
     1,
     "",
     "address file too large\n"},
    // Read and accepted: the run then stops at the worker name.
    {"AddressFile6100Bytes",
     {"-t", "2", "--pool", kPool, "--address-file", "{file6100}", "--worker", "a b"},
     1,
     "",
     kWorker},
    {"AddressFileWithBom",
     {"-t", "2", "--pool", kPool, "--address-file", "{bom}", "--worker", "a b"},
     1,
     "",
     kWorker},
    {"AddressFileOverridesAddress",
     {"-t", "2", "--pool", kPool, "--address", kShort, "--address-file", "{short99}"},
     1,
     "",
     kAddress},
    {"Address99Characters",
     {"-t", "2", "--pool", kPool, "--address", std::string(99, 'Q')},
     1,
     "",
     kAddress},
    {"ShortAccountIndexTooLarge",
     {"-t", "2", "--pool", kPool, "--address", "4294967295-65536-ZZZZ-V"},
     1,
     "",
     kAddress},
    // Worker name.
    {"Worker65Characters",
     {"-t", "2", "--pool", kPool, "--address", kShort, "--worker", std::string(65, 'w')},
     1,
     "",
     kWorker},
    {"WorkerWithSpace",
     {"-t", "2", "--pool", kPool, "--address", kShort, "--worker", "rig 1"},
     1,
     "",
     kWorker},
    // Accepted address and worker: local-sign mode then checks its range.
    {"OneCharacterWorker",
     {"-t", "2", "--pool", kPool, "--address", kShort, "--worker", "a", "--range", "511"},
     1,
     "",
     kRange},
    {"LargestShortAccount",
     {"-t", "2", "--pool", kPool, "--address", "4294967295-65535-ZZZZ-X", "--range", "1048577"},
     1,
     "",
     kRange},
    // CA file: checked for an https pool, after the address file, with its path named.
    {"CaFileMissing",
     {"-t", "2", "--pool", kTlsPool, "--address", kShort, "--ca-file", "{missing}"},
     1,
     "",
     "cannot read CA file {missing}\n"},
    {"CaFileIsADirectory",
     {"-t", "2", "--pool", kTlsPool, "--address", kShort, "--ca-file", "{directory}"},
     1,
     "",
     "cannot read CA file {directory}\n"},
    {"CaFileNotPem",
     {"-t", "2", "--pool", kTlsPool, "--address", kShort, "--ca-file", "{short99}"},
     1,
     "",
     "cannot load CA file {short99}: no usable PEM certificate\n"},
    {"CaFileEmpty",
     {"-t", "2", "--pool", kTlsPool, "--address", kShort, "--ca-file", "{empty}"},
     1,
     "",
     "cannot load CA file {empty}: no usable PEM certificate\n"},
    {"CaFileMissingBeforeTheAddressForm",
     {"-t", "2", "--pool", kTlsPool, "--address", "bad", "--ca-file", "{missing}"},
     1,
     "",
     "cannot read CA file {missing}\n"},
    // A usable CA file passes; a plain http pool never reads it.
    {"CaFileValid",
     {"-t", "2", "--pool", kTlsPool, "--address", kShort, "--ca-file", "{ca}", "--range", "0"},
     1,
     "",
     kRange},
    {"CaFileIgnoredWithoutTls",
     {"-t", "2", "--pool", kPool, "--address", kShort, "--ca-file", "{missing}", "--range", "0"},
     1,
     "",
     kRange},
    {"FullAddress100",
     {"-t", "2", "--pool", kPool, "--address", std::string(100, 'Q'), "--range", "0"},
     1,
     "",
     kRange},
};

class MinerCommandLine : public ::testing::TestWithParam<CommandLineCase> {
  protected:
    static void SetUpTestSuite() {
        directory = std::make_unique<TestSupport::TemporaryDirectory>("qor-miner-cli");
        const std::string address(6000, 'Q');
        writeFile("file6100", address + std::string(100, '\n'));
        writeFile("file6101", address + std::string(101, '\n'));
        writeFile("bom", "\xEF\xBB\xBF" + std::string(100, 'Q') + "\n");
        writeFile("short99", std::string(99, 'Q') + "\n");
        files["missing"] = directory->file("missing");
        writeFile("empty", "");
        certificates = std::make_unique<TestSupport::TestCertificates>();
        files["ca"] = certificates->caFile();
        files["directory"] = certificates->directory();
    }

    static void TearDownTestSuite() {
        certificates.reset();
        directory.reset();
        files.clear();
    }

    static void writeFile(const std::string& name, const std::string& content) {
        files[name] = directory->write(name, content);
    }

    static std::string substitute(std::string text) {
        for (const auto& [name, path] : files) {
            const std::string key = "{" + name + "}";
            for (std::size_t at = text.find(key); at != std::string::npos;
                 at = text.find(key, at + path.size())) {
                text.replace(at, key.size(), path);
            }
        }
        std::size_t at = text.find("{cpus}");
        if (at != std::string::npos) {
            text.replace(at, 6, std::to_string(allowedCpuCount()));
        }
        return text;
    }

    static std::unique_ptr<TestSupport::TemporaryDirectory> directory;
    static std::map<std::string, std::string> files;
    static std::unique_ptr<TestSupport::TestCertificates> certificates;
};

std::unique_ptr<TestSupport::TemporaryDirectory> MinerCommandLine::directory;
std::map<std::string, std::string> MinerCommandLine::files;
std::unique_ptr<TestSupport::TestCertificates> MinerCommandLine::certificates;

TEST_P(MinerCommandLine, OutputAndStatus) {
    const CommandLineCase& c = GetParam();
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
        args.push_back(substitute(arg));
    }
    RunResult result = runMiner(args);
    EXPECT_EQ(result.out, substitute(c.out));
    EXPECT_EQ(result.err, substitute(c.err));
    EXPECT_EQ(result.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, MinerCommandLine, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CommandLineCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
