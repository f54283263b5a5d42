#include "quorvel/mcp/main.hpp"

int main() {
    return quorvel::mcp::main();
}
