#include "quorvel/platform/console.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace quorvel::platform::console {

void use_binary_stdio() {
    // Text mode would turn every "\n" written into "\r\n" and stop reading at a Ctrl-Z byte.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace quorvel::platform::console
