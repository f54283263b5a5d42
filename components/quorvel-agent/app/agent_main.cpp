#include "quorvel/agent/main.hpp"

int main() {
    return quorvel::agent::main();
}
