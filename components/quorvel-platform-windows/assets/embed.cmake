# Writes a C++ source holding a file's bytes: cmake -DIN=<file> -DOUT=<cpp> -DNAME=<symbol> -P
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}
     "// Generated from ${IN}; do not edit.\n#include <cstddef>\n\n"
     "namespace quorvel::platform_windows {\n"
     "extern const unsigned char ${NAME}[] = {\n${bytes}\n};\n"
     "extern const std::size_t ${NAME}_size = ${size};\n"
     "}  // namespace quorvel::platform_windows\n")
