/*
 * Registers no project methods; the list it returns is always empty.
 */
#include "methods.hpp"

namespace quorvel::agent::handlers {

const std::vector<Method>& project_methods() {
    static const std::vector<Method> methods = {};
    return methods;
}

}  // namespace quorvel::agent::handlers
