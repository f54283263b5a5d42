/*
 * Hands the process arguments to the program entry and returns its exit code.
 */
#include "quorvel/mcp/main.hpp"

int main(int argc, char** argv) {
    return quorvel::mcp::main(argc, argv);
}
