/*
 * Runs the miner and turns any escaping std::exception into its message on standard error and exit
 * status 1.
 */
#include <exception>
#include <iostream>

#include "app/startup.h"

int main(int argc, char** argv) {
    try {
        return App::runMiner(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
}
