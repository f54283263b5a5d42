#include "quorvel/agent/runtime/main.hpp"

int main() {
    return quorvel::agent::main();
}
