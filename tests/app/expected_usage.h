#pragma once

// The `--help` usage text as users know it, written out here rather than taken from the program,
// so that any change to it fails the option parser's test and the command-line test alike.

namespace AppTest {

inline constexpr char kExpectedUsage[] =
    "qor-pool-miner --pool https://HOST:PORT --address-file payout-address.txt --worker rig1 "
    "[-t auto|N] [--range 65536] [--ca-file CA.pem] [--secret-file miner-secret.key]\n"
    "Firma-sul-rig (default): il rig prende un seme dalla pool e firma in locale; manda solo le "
    "share.\n"
    "Payout alternatively: --address H-I-A-C\n"
    "Legacy pool (la pool firma): aggiungi --presigned [--batch 512] [--prefetch 2]\n"
    "qor-pool-miner --benchmark -t auto|N [--benchmark-seconds 20] [--no-stream]\n"
    "qor-pool-miner --benchmark-hash -t auto|N   (solo yespower, firme gia' pronte)\n"
    "Diagnostics: --diagnostic --serial --status-interval SECONDS --show-placement\n"
    "qor-pool-miner --self-test\n"
    "No wallet, node, Python, or spend key required.\n";

}  // namespace AppTest
