# Writes a C++ source holding every file of a folder as bytes, so tests read their fixtures
# without knowing where the source tree is (Wine runs them too).
#   cmake -DDIR=<folder> -DOUT=<file.cpp> -DNAME=<function> [-DFILES=<a>|<b>...] -P embed_files.cmake
# With FILES, only those files (paths under DIR, kept as their names) are embedded.
if(DEFINED FILES)
  string(REPLACE "|" ";" files "${FILES}")
else()
  file(GLOB files RELATIVE ${DIR} ${DIR}/*)
endif()
list(SORT files)
set(body "")
set(table "")
set(i 0)
foreach(name IN LISTS files)
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char f${i}[] = {${bytes} 0};\n")
  string(APPEND table "        {\"${name}\", std::string_view(f${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from ${DIR}; do not edit.
#include <map>
#include <string>
#include <string_view>

namespace {
${body}}  // namespace

const std::map<std::string, std::string_view>& ${NAME}() {
    static const std::map<std::string, std::string_view> files = {
${table}    };
    return files;
}
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
