# Third-party libraries for the Windows cross build, from the prefix that scripts/windows-deps.sh
# fills (found by the toolchain file). Same target names as on Linux. Imported targets, so their
# headers are system headers and our warning flags do not reach them.
set(_qv_deps "${QUORVEL_WIN_DEPS}")
if(_qv_deps STREQUAL "" AND DEFINED ENV{QUORVEL_WIN_DEPS})
  set(_qv_deps "$ENV{QUORVEL_WIN_DEPS}")
endif()
if(_qv_deps STREQUAL "" OR NOT EXISTS "${_qv_deps}/.stamp")
  message(FATAL_ERROR "Windows libraries not built at '${_qv_deps}': run scripts/windows-deps.sh "
                      "(or scripts/setup.sh windows)")
endif()
message(STATUS "Windows libraries: ${_qv_deps}")
set(_qv_inc "${_qv_deps}/include")
set(_qv_hostinc "${_qv_deps}/hostinc")

function(_qv_static_lib name file)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${_qv_deps}/lib/${file}"
                                           INTERFACE_INCLUDE_DIRECTORIES "${_qv_inc}")
endfunction()
function(_qv_header_lib name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_qv_hostinc}")
endfunction()

find_package(Threads REQUIRED)

_qv_static_lib(qv::sqlite libsqlite3.a)

_qv_static_lib(qv::utf8proc libutf8proc.a)
set_property(TARGET qv::utf8proc PROPERTY INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)

_qv_static_lib(qv::re2 libre2.a)
set_property(TARGET qv::re2 PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads)

_qv_header_lib(qv::json)
_qv_header_lib(qv::date)

_qv_header_lib(qv::fmt)
set_property(TARGET qv::fmt PROPERTY INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)

_qv_header_lib(qv::spdlog)
set_property(TARGET qv::spdlog PROPERTY INTERFACE_COMPILE_DEFINITIONS SPDLOG_HEADER_ONLY
                                                                      SPDLOG_FMT_EXTERNAL)
set_property(TARGET qv::spdlog PROPERTY INTERFACE_LINK_LIBRARIES qv::fmt)

# Asio's Windows sockets live in ws2_32 and mswsock. Asio takes its threads, mutexes and events
# from POSIX threads when a header of this compiler's library that includes them came first, and
# from Windows otherwise: two files of one program made different choices, the io_context was laid
# out two ways, and its end crashed or wrote into freed memory. The choice is made once, here.
_qv_header_lib(qv::asio)
set_property(TARGET qv::asio PROPERTY INTERFACE_COMPILE_DEFINITIONS ASIO_STANDALONE
                                                                    ASIO_NO_DEPRECATED
                                                                    ASIO_HAS_PTHREADS)
set_property(TARGET qv::asio PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads ws2_32 mswsock)

if(QUORVEL_TESTS)
  # Forced: a rebuilt prefix gets a new path, and a cached one would keep the old libraries.
  set(GTest_DIR "${_qv_deps}/lib/cmake/GTest" CACHE PATH "GoogleTest built for Windows" FORCE)
  find_package(GTest CONFIG REQUIRED NO_DEFAULT_PATH)
  add_library(qv::gtest ALIAS GTest::gtest)
  add_library(qv::gmock ALIAS GTest::gmock)
  add_library(qv::gtest_main ALIAS GTest::gtest_main)
endif()

# Test programs run under Wine in a prefix kept in the build folder.
cmake_path(SET _qv_wine_run NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")
set(CMAKE_CROSSCOMPILING_EMULATOR "${_qv_wine_run};--prefix;${PROJECT_BINARY_DIR}/wineprefix")
