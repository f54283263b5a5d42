# Third-party libraries as imported targets with the same names on both targets:
#   qv::sqlite qv::json qv::asio qv::spdlog qv::re2 qv::utf8proc qv::date qv::gtest qv::gmock
#   qv::gtest_main; Linux only: qv::curl qv::openssl qv::httplib qv::benchmark.
if(WIN32)
  include(QuorvelWindowsDeps)
  return()
endif()

find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

add_library(qv::sqlite ALIAS SQLite::SQLite3)
add_library(qv::json ALIAS nlohmann_json::nlohmann_json)
add_library(qv::spdlog ALIAS spdlog::spdlog)
add_library(qv::fmt ALIAS fmt::fmt)
add_library(qv::re2 ALIAS PkgConfig::RE2)
add_library(qv::utf8proc ALIAS PkgConfig::UTF8PROC)
add_library(qv::curl ALIAS CURL::libcurl)
add_library(qv::openssl ALIAS OpenSSL::Crypto)

add_library(qv_asio INTERFACE)
target_compile_definitions(qv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(qv_asio INTERFACE Threads::Threads)
add_library(qv::asio ALIAS qv_asio)

# Only the header-only part of date is used.
add_library(qv_date INTERFACE)
add_library(qv::date ALIAS qv_date)

if(QUORVEL_TESTS)
  find_package(GTest REQUIRED)
  add_library(qv::gtest ALIAS GTest::gtest)
  add_library(qv::gmock ALIAS GTest::gmock)
  add_library(qv::gtest_main ALIAS GTest::gtest_main)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(qv::httplib ALIAS PkgConfig::HTTPLIB)
endif()
if(QUORVEL_BENCHMARKS)
  find_package(benchmark REQUIRED)
  add_library(qv::benchmark ALIAS benchmark::benchmark)
endif()
