# Shared compile settings, carried by one INTERFACE target.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

option(QUORVEL_WERROR "Treat warnings as errors" ON)

add_library(quorvel_settings INTERFACE)
target_compile_features(quorvel_settings INTERFACE cxx_std_20)
target_compile_options(quorvel_settings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wconversion -Wdouble-promotion
    -Wformat=2 -Wimplicit-fallthrough -Wno-missing-field-initializers
    $<$<BOOL:${QUORVEL_WERROR}>:-Werror>
    # GCC 12 reports impossible overlaps for "text" + std::string when optimising (its bug 105329).
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
if(WIN32)
  # Static runtime so the programs run under Wine without extra DLLs.
  target_compile_definitions(quorvel_settings INTERFACE UNICODE _UNICODE _WIN32_WINNT=0x0A00
                                                        WINVER=0x0A00)
  target_link_options(quorvel_settings INTERFACE -static -static-libgcc -static-libstdc++)
endif()

# lld links the big test programs about three times faster than the default linker.
if(NOT WIN32)
  find_program(QUORVEL_LLD ld.lld)
  if(QUORVEL_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

option(QUORVEL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(QUORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  # Every test case runs as a process of its own: without position independence the
  # instrumented programs skip millions of relocations and start in half the time.
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all -no-pie)
endif()
