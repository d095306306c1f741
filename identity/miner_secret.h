#pragma once

#include <string>

namespace Identity {

// The miner secret: 32 random bytes kept on disk as 64 hex characters and a line feed (mode
// 0600). The pool derives the rig's mining key from it, so the file makes the key the rig's own
// across restarts. Called once from the main thread before mining starts.

struct MinerSecret {
    std::string secret;   // 64 lowercase hex characters
    bool created;         // true only when this call wrote the file
    std::string warning;  // a line for a file that other users can read; empty when none
};

// Reads the file, or creates it when it is missing. Throws std::runtime_error with the
// message the user sees (damaged file, cannot create or write it, no randomness, or a file
// that appeared while this call was creating it). An existing file must be the rig's own: a
// regular file (a symbolic link is followed to its target, which must pass the same checks),
// owned by the user the miner runs as and writable by nobody else; anything else is refused at
// once, without waiting on a FIFO or opening a device.
MinerSecret loadOrCreateMinerSecret(const std::string& path);

}  // namespace Identity
