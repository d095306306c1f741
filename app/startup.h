#pragma once

namespace App {

// The miner's start-up: parses the command line, runs the checks and the consensus self-test
// in their fixed order and hands over to the chosen run mode. Runs once, on the main thread.

// Returns the process exit status. Every failed check and every error of a run mode leaves by
// a std::exception whose text is the user-facing message (the entry point reports it).
int runMiner(int argc, char** argv);

}  // namespace App
