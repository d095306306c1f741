#include "app/run_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace App;

namespace {

// Every option a mode reads, each with a value no other option has and none of the defaults,
// so that an option taken for another shows.
MinerOptions distinctOptions() {
    MinerOptions options;
    options.address = "QPayoutAddress";
    options.worker = "rig-9";
    options.threads = 3;
    options.statusInterval = 7;
    options.range = 1234;
    options.batch = 64;
    options.batches = 11;
    options.prefetch = 5;
    options.serial = true;
    options.diagnostic = true;
    return options;
}

TEST(RunSettings, LocalSignTakesEachOptionAndTheSecret) {
    const Mining::LocalSignSettings settings =
        localSignSettings(distinctOptions(), std::string(64, 'e'), "/srv/rig/key (loaded)");
    EXPECT_EQ(settings.fetcher.address, "QPayoutAddress");
    EXPECT_EQ(settings.fetcher.worker, "rig-9");
    EXPECT_EQ(settings.fetcher.range, 1234u);
    EXPECT_EQ(settings.fetcher.minerSecret, std::string(64, 'e'));
    EXPECT_EQ(settings.threads, 3u);
    EXPECT_EQ(settings.statusInterval, 7u);
    EXPECT_EQ(settings.batches, 11u);
    EXPECT_TRUE(settings.diagnostic);
    EXPECT_EQ(settings.secretLine, "/srv/rig/key (loaded)");
    // Run-time parts are the caller's to set.
    EXPECT_EQ(settings.monitor, nullptr);
    EXPECT_EQ(settings.notifier, nullptr);
}

TEST(RunSettings, PresignedTakesEachOption) {
    const Mining::PresignedRunOptions settings = presignedSettings(distinctOptions());
    EXPECT_EQ(settings.address, "QPayoutAddress");
    EXPECT_EQ(settings.worker, "rig-9");
    EXPECT_EQ(settings.threads, 3u);
    EXPECT_EQ(settings.batch, 64u);
    EXPECT_EQ(settings.batches, 11u);
    EXPECT_EQ(settings.prefetch, 5u);
    EXPECT_TRUE(settings.serial);
    EXPECT_EQ(settings.statusInterval, 7u);
    EXPECT_TRUE(settings.diagnostic);
    EXPECT_EQ(settings.monitor, nullptr);
    EXPECT_EQ(settings.notifier, nullptr);
}

// Without options the runs get the command line's defaults, and the limits and pauses the
// options do not reach stay the runs' own.
TEST(RunSettings, DefaultsAreTheCommandLineDefaults) {
    MinerOptions options;
    options.threads = 1;
    const Mining::LocalSignSettings local = localSignSettings(options, "", "");
    EXPECT_EQ(local.fetcher.worker, "rig");
    EXPECT_EQ(local.fetcher.range, 65536u);
    EXPECT_EQ(local.statusInterval, 30u);
    EXPECT_EQ(local.batches, 0u);
    EXPECT_FALSE(local.diagnostic);
    EXPECT_EQ(local.shares.stopDeadline, Mining::kShareStopDeadline);
    EXPECT_EQ(local.shares.maxPendingShares, Mining::kMaxPendingShares);
    EXPECT_EQ(local.roster.outageLimit, std::chrono::seconds(30));
    // Blocked share sending ends the miner (with status 75) instead of stopping the run.
    EXPECT_TRUE(local.onSharesBlocked);

    const Mining::PresignedRunOptions presigned = presignedSettings(options);
    EXPECT_EQ(presigned.worker, "rig");
    EXPECT_EQ(presigned.batch, 512u);
    EXPECT_EQ(presigned.batches, 0u);
    EXPECT_EQ(presigned.prefetch, 2u);
    EXPECT_FALSE(presigned.serial);
    EXPECT_EQ(presigned.statusInterval, 30u);
    EXPECT_FALSE(presigned.diagnostic);
    EXPECT_EQ(presigned.roster.outageLimit, std::chrono::seconds(30));
}

}  // namespace
