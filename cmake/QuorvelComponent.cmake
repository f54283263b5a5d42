# quorvel_component(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   A library for components/<name>: headers in include/, sources in src/.
function(quorvel_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE quorvel_settings ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Every test's time limit (TIMEOUT) only ends a hung test: it is several times what the test takes
# on a machine whose every core is busy, so that no load makes a working test reach it.

# The shared Wine prefix's server and services (scripts/wine-run.sh --start), started before the
# Windows tests by the test quorvel-wine-start and ended after them by quorvel-wine-stop. Started
# by a test's own program instead, they would keep that test's output pipe open, and CTest would
# wait on it until the test's limit; a test's limit stays its own program's.
function(quorvel_wine_server)
  if(NOT (QUORVEL_TESTS AND WIN32))
    return()
  endif()
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 wine_run)
  list(SUBLIST CMAKE_CROSSCOMPILING_EMULATOR 1 -1 prefix_args)
  add_test(NAME quorvel-wine-start COMMAND ${wine_run} ${prefix_args} --start)
  add_test(NAME quorvel-wine-stop COMMAND ${wine_run} ${prefix_args} --stop)
  # Making a prefix takes 10-20 s, booting one a few.
  set_tests_properties(quorvel-wine-start PROPERTIES TIMEOUT 300 FIXTURES_SETUP quorvel-wine
                                                     LABELS wine)
  set_tests_properties(quorvel-wine-stop PROPERTIES TIMEOUT 120 FIXTURES_CLEANUP quorvel-wine
                                                    LABELS wine)
  # In a prefix of its own, whose server its first program starts.
  add_test(NAME quorvel-wine-pipes
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/testing/wine_pipes_test.sh ${wine_run}
                   ${PROJECT_BINARY_DIR}/wine-pipes-test)
  # Most of its time goes to making that prefix: 2 min on a busy machine.
  set_tests_properties(quorvel-wine-pipes PROPERTIES TIMEOUT 600 LABELS wine)
endfunction()

# quorvel_wine_tests(<test>...)
#   Tests that run Windows programs under Wine: labelled "wine", run while the shared prefix's
#   server runs. Called in the folder that added them.
function(quorvel_wine_tests)
  set_property(TEST ${ARGN} APPEND PROPERTY LABELS wine)
  set_property(TEST ${ARGN} APPEND PROPERTY FIXTURES_REQUIRED quorvel-wine)
endfunction()

# quorvel_test(<name> SOURCES ... [POSIX ...] [WINDOWS ...] DEPS ... [LABELS ...]
#              [ENVIRONMENT VAR=value ...] [DISPLAY] [WINE_TIMEOUT <s>])
#   One GoogleTest program. POSIX and WINDOWS name the sources only that system's build has. On
#   Linux each test case becomes a CTest test; for Windows the whole program is one CTest test run
#   under Wine (see quorvel_wine_tests), its limit WINE_TIMEOUT seconds (default 300, 600 with
#   DISPLAY): a program whose own work under Wine is longer than a minute on a busy machine names
#   its own. ENVIRONMENT
#   is set for every run on both. DISPLAY runs the Windows program on a private Xvfb server, for
#   tests that need real windows.
function(quorvel_test name)
  if(NOT QUORVEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "DISPLAY" "WINE_TIMEOUT" "SOURCES;POSIX;WINDOWS;DEPS;LABELS;ENVIRONMENT"
                        ${ARGN})
  if(NOT ARG_WINE_TIMEOUT)
    # A program on a display of its own makes its own prefix first: a minute or two when busy.
    if(ARG_DISPLAY)
      set(ARG_WINE_TIMEOUT 600)
    else()
      set(ARG_WINE_TIMEOUT 300)
    endif()
  endif()
  if(WIN32)
    add_executable(${name} ${ARG_SOURCES} ${ARG_WINDOWS})
  else()
    add_executable(${name} ${ARG_SOURCES} ${ARG_POSIX})
  endif()
  target_link_libraries(${name} PRIVATE quorvel_settings ${ARG_DEPS} qv::gmock qv::gtest_main)
  if(WIN32)
    # CMAKE_CROSSCOMPILING_EMULATOR (scripts/wine-run.sh) runs it and passes its exit code back.
    if(ARG_DISPLAY)
      # A Wine prefix of its own: a wineserver shared with programs started without this
      # display keeps its desktop elsewhere, and windows cannot be made.
      list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 wine_run)
      add_test(NAME ${name} COMMAND xvfb-run -a ${wine_run} --prefix
                                    ${PROJECT_BINARY_DIR}/wineprefix-${name} $<TARGET_FILE:${name}>)
    else()
      add_test(NAME ${name} COMMAND ${name})
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_WINE_TIMEOUT})
    if(ARG_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
    quorvel_wine_tests(${name})
    if(ARG_ENVIRONMENT)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
    if(ARG_DISPLAY)
      # Two `xvfb-run -a` started at once can choose the same display number.
      set_property(TEST ${name} APPEND PROPERTY RESOURCE_LOCK xvfb)
    endif()
  else()
    include(GoogleTest)
    set(props TIMEOUT 1200)
    if(ARG_LABELS)
      list(APPEND props LABELS "${ARG_LABELS}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
    if(ARG_ENVIRONMENT)
      # A list does not pass through the discovery's PROPERTIES: a file that CTest reads after
      # the discovered cases gives it to each of them.
      set(environment_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
      file(GENERATE OUTPUT ${environment_file} CONTENT
           "if(NOT \"\${${name}_TESTS}\" STREQUAL \"\")
  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"${ARG_ENVIRONMENT}\")
endif()
")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${environment_file})
    endif()
  endif()
endfunction()

# quorvel_fuzz_smoke(<test name> <fuzz target> <seeds folder>)
#   A 20-second libFuzzer run of <fuzz target> from its seeds (Linux, with clang 15). Every such
#   target is built once, in one clang tree, by the test quorvel-fuzz-build, which the runs wait
#   for; the runs themselves go side by side.
function(quorvel_fuzz_smoke name target seeds)
  if(NOT QUORVEL_TESTS OR WIN32)
    return()
  endif()
  find_program(QUORVEL_CLANGXX15 clang++-15)
  if(NOT QUORVEL_CLANGXX15)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY QUORVEL_FUZZ_SMOKE_TARGETS ${target})
  add_test(NAME ${name}
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fuzz-smoke.sh ${PROJECT_BINARY_DIR}/fuzz-smoke
                   ${target} 20 ${seeds})
  set_tests_properties(${name} PROPERTIES TIMEOUT 900 FIXTURES_REQUIRED quorvel-fuzz-tree)
endfunction()

# The test that builds the clang tree of every target given to quorvel_fuzz_smoke; called once,
# after the components.
function(quorvel_fuzz_build)
  get_property(targets GLOBAL PROPERTY QUORVEL_FUZZ_SMOKE_TARGETS)
  if(NOT targets)
    return()
  endif()
  add_test(NAME quorvel-fuzz-build
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fuzz-build.sh ${PROJECT_SOURCE_DIR}
                   ${PROJECT_BINARY_DIR}/fuzz-smoke ${targets})
  # Started first: the fuzz runs wait for it.
  set_tests_properties(quorvel-fuzz-build PROPERTIES TIMEOUT 7200 FIXTURES_SETUP quorvel-fuzz-tree
                                                     COST 10000)
endfunction()
