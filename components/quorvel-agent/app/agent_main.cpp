/*
 * Entry point that passes the command line to the agent runtime and returns its code.
 */
#include "quorvel/agent/runtime/main.hpp"

int main(int argc, char** argv) {
    return quorvel::agent::main(argc, argv);
}
