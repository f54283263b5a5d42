# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads). The third-party libraries
# come from scripts/windows-deps.sh; QUORVEL_WIN_DEPS overrides where they are.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_qv_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_qv_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_qv_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_qv_triple}-windres)

# The prefix is computed by the script alone so both sides agree on the cache key. The environment
# carries it to try_compile runs, which read this file again.
if(NOT DEFINED ENV{QUORVEL_WIN_DEPS})
  execute_process(
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps.sh --print-prefix
    OUTPUT_VARIABLE _qv_prefix
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _qv_rc)
  if(NOT _qv_rc EQUAL 0 OR _qv_prefix STREQUAL "")
    message(FATAL_ERROR "scripts/windows-deps.sh --print-prefix failed")
  endif()
  set(ENV{QUORVEL_WIN_DEPS} "${_qv_prefix}")
endif()
set(QUORVEL_WIN_DEPS "$ENV{QUORVEL_WIN_DEPS}")

set(CMAKE_FIND_ROOT_PATH /usr/${_qv_triple} ${QUORVEL_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
