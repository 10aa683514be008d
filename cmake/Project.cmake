# Shared build settings and helpers for every folder.
option(TAM_WERROR "Treat warnings as errors" OFF)
option(TAM_SANITIZE "Build with address and undefined-behaviour sanitizers" OFF)
set(TAM_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs as a test")

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

if(TAM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

set(TAM_CAN_FUZZ OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(TAM_CAN_FUZZ ON)
endif()

find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(benchmark QUIET)

# Crypto++ and mbed TLS ship no CMake config on Debian.
find_path(CRYPTOPP_INCLUDE_DIR cryptopp/integer.h REQUIRED)
find_library(CRYPTOPP_LIBRARY NAMES cryptopp crypto++ REQUIRED)
add_library(tam_cryptopp INTERFACE)
target_include_directories(tam_cryptopp SYSTEM INTERFACE ${CRYPTOPP_INCLUDE_DIR})
target_link_libraries(tam_cryptopp INTERFACE ${CRYPTOPP_LIBRARY})

find_path(MBEDTLS_INCLUDE_DIR mbedtls/aes.h REQUIRED)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
add_library(tam_mbedcrypto INTERFACE)
target_include_directories(tam_mbedcrypto SYSTEM INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(tam_mbedcrypto INTERFACE ${MBEDCRYPTO_LIBRARY})

# Warnings for our own targets.
function(tam_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  # clang has no -Wshadow=local.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wshadow=local)
  endif()
  if(TAM_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

include(GoogleTest)

# tam_gtest(NAME SOURCES ... [LIBS ...] [ENV k=v ...] [LABELS ...])
# A GoogleTest binary whose cases become CTest tests.
function(tam_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tam_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # An empty property value would shift the list, so only given ones are set.
  set(props "")
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props}
    DISCOVERY_TIMEOUT 60)
endfunction()

# tam_fuzz(NAME SOURCES ... [LIBS ...] [CORPUS dir])
# A libFuzzer target (clang builds only), run as a test for TAM_FUZZ_SECONDS on its seed corpus.
function(tam_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT TAM_CAN_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  tam_warnings(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  set(args -max_total_time=${TAM_FUZZ_SECONDS} -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10 ${work})
  if(F_CORPUS)
    list(APPEND args ${F_CORPUS})
  endif()
  add_test(NAME ${name} COMMAND sh -c "mkdir -p '${work}' && exec \"$0\" \"$@\"" $<TARGET_FILE:${name}> ${args})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
