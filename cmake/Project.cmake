# Shared build settings and helpers for every folder.
option(TAM_WERROR "Treat warnings as errors" OFF)
option(TAM_SANITIZE "Build with address and undefined-behaviour sanitizers" OFF)
set(TAM_FUZZ_BUDGET 40 CACHE STRING
  "Seconds of wall time on two cores that all fuzz targets share when they run as tests")
if(NOT TAM_FUZZ_BUDGET MATCHES "^[0-9]+$")
  message(FATAL_ERROR "TAM_FUZZ_BUDGET must be a whole number of seconds")
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # The test programs use a precompiled header, which the compiler cache takes only with these. The
  # system's env starts in a fraction of the time "cmake -E env" takes, once for each compile.
  find_program(TAM_ENV_PROGRAM env REQUIRED)
  set(launcher ${TAM_ENV_PROGRAM}
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

set(TAM_CAN_FUZZ OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(TAM_CAN_FUZZ ON)
endif()

# lld links the several hundred test programs far faster than the default linker.
find_program(TAM_LLD NAMES ld.lld)
if(TAM_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(TAM_SANITIZE)
  # The stack-use-after-return check is off at run time unless ASAN_OPTIONS asks for it, which no run
  # here does: its instrumentation is left out.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    -fsanitize-address-use-after-return=never)
  add_link_options(-fsanitize=address,undefined)
  # Coverage instrumentation for the fuzz targets' feedback: every object gets it here, and
  # tam_fuzz_coverage takes it off the targets no fuzz target links.
  if(TAM_CAN_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endif()

# gcc collects its garbage far less often with a larger heap before the first collection and a
# larger growth between them: a tenth less compile time for some hundreds of MiB more per job.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-expand=400 --param=ggc-min-heapsize=1048576)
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
# tam_add_folders(dir ...): adds each named folder of the current one; a
# folder the build names but that is missing stops the configuration.
function(tam_add_folders)
  foreach(dir ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "The build names the folder ${CMAKE_CURRENT_SOURCE_DIR}/${dir}, "
        "but it or its CMakeLists.txt is missing.")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# tam_api_library(NAME SOURCES ... [LIBS ...] [PRIVATE_LIBS ...] [PRIVATE_INCLUDES ...] [INTERNALS])
# A shared library with hidden internals: only what the library's API macro
# marks is exported; <NAME>_BUILDING is defined while it builds. Its headers
# are in include/, its internals in src/. INTERNALS also builds the static
# <NAME>_internals from the same objects, for tests of the internals (src/
# and tests/ on its include path).
function(tam_api_library name)
  cmake_parse_arguments(L "INTERNALS" "" "SOURCES;LIBS;PRIVATE_LIBS;PRIVATE_INCLUDES" ${ARGN})
  set(built ${name})
  if(L_INTERNALS)
    set(built ${name}_objects)
    add_library(${built} OBJECT ${L_SOURCES})
  else()
    add_library(${built} SHARED ${L_SOURCES})
  endif()
  tam_warnings(${built})
  string(TOUPPER ${name} upper)
  target_compile_definitions(${built} PRIVATE ${upper}_BUILDING)
  set_target_properties(${built} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${built} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${L_PRIVATE_INCLUDES})
  target_link_libraries(${built} PUBLIC ${L_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  if(L_INTERNALS)
    add_library(${name} SHARED)
    target_link_libraries(${name} PUBLIC ${built})
    add_library(${name}_internals STATIC)
    target_link_libraries(${name}_internals PUBLIC ${built})
    target_include_directories(${name}_internals PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
endfunction()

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

# Builds every test binary labelled "threads" (what the thread sanitizer run needs).
add_custom_target(tam_threads_tests)
# Builds every test binary and what its tests run (what a test run needs, without the fuzz
# targets and the benchmarks).
add_custom_target(tam_tests)

# What in a test's source starts a thread or a process: the thread itself, or a helper of the
# tests that runs a second program.
set(TAM_THREAD_STARTERS
  "std::j?thread([^:]|$)" "std::async" "pthread_create" "[^_a-z]fork[ ]*\\(" "posix_spawn" "popen[ ]*\\("
  "#include \"(testprocess|serverside_util|peer_util)\\.h\"")
string(JOIN "|" TAM_THREAD_STARTERS_REGEX ${TAM_THREAD_STARTERS})

# tam_check_no_threads(NAME SOURCES ...): a test without THREADS whose own sources start a thread
# or a process stops the configuration, so that the thread sanitizer run cannot miss it.
function(tam_check_no_threads name)
  foreach(src ${ARGN})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      continue()
    endif()
    file(STRINGS ${src} starts REGEX "${TAM_THREAD_STARTERS_REGEX}" LIMIT_COUNT 1)
    if(starts)
      list(GET starts 0 line)
      string(STRIP "${line}" line)
      message(SEND_ERROR "The test ${name} starts a thread or a process (${src}: ${line}) "
        "but is not declared THREADS.")
    endif()
  endforeach()
endfunction()

# tam_test_support(TARGET ...): the test programs (tam_test_flags), test doubles and the tests' helper
# libraries and programs compile without optimisation: they run briefly, and the code under test keeps
# its preset's level. Line tables are left as the caller has them.
function(tam_test_support)
  foreach(t ${ARGN})
    target_compile_options(${t} PRIVATE -O0)
  endforeach()
endfunction()

# tam_test_flags(TARGET): how a test program is compiled, and what it links besides its own libraries.
function(tam_test_flags name)
  tam_warnings(${name})
  # Test sources are large and run briefly: they are compiled without optimisation, while the code
  # under test keeps the preset's level. In the sanitized builds they go without line tables too
  # (a tenth of their compile there): a report names a test's frames by function, and the library's
  # frames by file and line.
  tam_test_support(${name})
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${name} PRIVATE -g0)
  else()
    target_compile_options(${name} PRIVATE -g1)
  endif()
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
endfunction()

# GoogleTest and GoogleMock, parsed once for all test programs: each test program compiles with the
# same flags as tam_gtest_pch and uses its precompiled header.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang's precompiled header names the files it was made of and fails once one is gone: it is made
  # of GoogleMock's own header (which brings in GoogleTest), whose path is the same for every build
  # folder, so that one from the compiler cache serves a fresh clone too.
  find_path(TAM_GMOCK_INCLUDE_DIR gmock/gmock.h REQUIRED)
  set(TAM_GTEST_PCH_HEADER ${TAM_GMOCK_INCLUDE_DIR}/gmock/gmock.h)
  add_library(tam_gtest_pch OBJECT ${TAM_GTEST_PCH_HEADER})
  set_source_files_properties(${TAM_GTEST_PCH_HEADER} PROPERTIES LANGUAGE CXX)
  # Compiled as the test programs are: position-independent for an executable.
  set_target_properties(tam_gtest_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(tam_gtest_pch PRIVATE -fPIE -x c++-header "SHELL:-Xclang -emit-pch" "SHELL:-Xclang -fno-pch-timestamp")
  tam_test_flags(tam_gtest_pch)
else()
  # gcc takes its precompiled header from any folder.
  add_executable(tam_gtest_pch ${CMAKE_CURRENT_LIST_DIR}/gtest_pch.cpp)
  tam_test_flags(tam_gtest_pch)
  target_precompile_headers(tam_gtest_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
endif()

function(tam_depend_on_gtest_pch name)
  get_target_property(sources ${name} SOURCES)
  set_property(SOURCE ${sources} APPEND PROPERTY OBJECT_DEPENDS
    ${PROJECT_BINARY_DIR}/CMakeFiles/tam_gtest_pch.dir${TAM_GTEST_PCH_HEADER}.o)
endfunction()

# tam_use_gtest_pch(TARGET): TARGET's sources compile over the precompiled header.
function(tam_use_gtest_pch name)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The driver's own option: the compiler cache takes its path relative to the build folder, so
    # that an object made in another clone serves this one too.
    target_compile_options(${name} PRIVATE "SHELL:-include-pch $<TARGET_OBJECTS:tam_gtest_pch>")
    # Each object waits for the precompiled header and is made again with it, sources added later
    # too.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL tam_depend_on_gtest_pch [[${name}]])")
  else()
    target_precompile_headers(${name} REUSE_FROM tam_gtest_pch)
  endif()
endfunction()

# tam_path_definitions(TARGET NAME="path" ...)
# Defines each NAME, a path of this clone, for the sources of TARGET that use it, in their own text
# or in a header of their folder that they include, as a call that finds the path relative to the
# running program (commonlibs_test/build_paths.h, which each user includes): their objects are then the same in every clone, and the compiler
# cache serves them to each.
function(tam_path_definitions target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(folder ${target} SOURCE_DIR)
  target_link_libraries(${target} PRIVATE TamBuildPaths)
  foreach(definition ${ARGN})
    string(REGEX REPLACE "=.*" "" name "${definition}")
    string(REGEX REPLACE "^[^=]*=\"(.*)\"$" "\\1" path "${definition}")
    if(path STREQUAL definition)
      message(FATAL_ERROR "tam_path_definitions(${target}): ${definition} is not NAME=\"path\"")
    endif()
    set(word "(^|[^A-Za-z0-9_])${name}([^A-Za-z0-9_]|$)")
    set(users "")
    foreach(source ${sources})
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${folder} OUTPUT_VARIABLE file)
      if(NOT EXISTS ${file})
        continue()
      endif()
      cmake_path(GET file PARENT_PATH source_folder)
      file(STRINGS ${file} uses REGEX "${word}")
      file(STRINGS ${file} includes REGEX "^#include \"[^\"]+\"")
      foreach(include ${includes})
        string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${include}")
        if(EXISTS ${source_folder}/${header})
          file(STRINGS ${source_folder}/${header} header_uses REGEX "${word}")
          list(APPEND uses ${header_uses})
        endif()
      endforeach()
      if(uses)
        list(APPEND users ${file})
      endif()
    endforeach()
    if(NOT users)
      continue()
    endif()
    # A source shared with another target of the folder gets the definition for TARGET alone.
    set(mine "$<STREQUAL:$<TARGET_PROPERTY:NAME>,${target}>")
    set(relative "$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${target}>>")
    set_property(SOURCE ${users} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_DEFINITIONS
      "$<${mine}:${name}=tam_beside_self(\"${relative}\")>")
  endforeach()
endfunction()

# The cases of a test program run in shards of about this many milliseconds of measured cost
# (.ci/test-costs; a case it does not name counts TAM_CASE_MS), each shard one process.
set(TAM_SHARD_MS 3000)
set(TAM_CASE_MS 50)

# tam_gtest_shards(NAME WORKING_DIR PREFIX LABELS ALONE ENV): after NAME links, cmake/gtest-shards.cmake
# lists its cases and writes the CTest entries that run them.
function(tam_gtest_shards name dir prefix labels alone env)
  set(config ${CMAKE_CURRENT_BINARY_DIR}/${name}_shards_config.cmake)
  set(tests ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  set(executor "")
  if(env)
    set(executor ${CMAKE_COMMAND} -E env ${env})
  endif()
  set(text "")
  foreach(pair "TARGET;${name}" "EXECUTABLE;$<TARGET_FILE:${name}>" "WORKING_DIR;${dir}" "PREFIX;${prefix}"
      "COSTS;${PROJECT_SOURCE_DIR}/.ci/test-costs" "SHARD_MS;${TAM_SHARD_MS}" "DEFAULT_MS;${TAM_CASE_MS}"
      "TIMEOUT;60" "CTEST_FILE;${tests}")
    list(POP_FRONT pair key)
    string(APPEND text "set(${key} [==[${pair}]==])\n")
  endforeach()
  string(APPEND text "set(EXECUTOR [==[${executor}]==])\nset(LABELS [==[${labels}]==])\n"
    "set(ALONE [==[${alone}]==])\n")
  file(GENERATE OUTPUT ${config} CONTENT "${text}")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D CONFIG=${config} -P ${PROJECT_SOURCE_DIR}/cmake/gtest-shards.cmake
    BYPRODUCTS ${tests} VERBATIM)
  # The entries are written again when the costs or the way of sharding change.
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/.ci/test-costs
    ${PROJECT_SOURCE_DIR}/cmake/gtest-shards.cmake ${config})
  file(WRITE ${include} "if(EXISTS [==[${tests}]==])\n  include([==[${tests}]==])\nelse()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# The test files of a test program compile in batches of this many: most of a test object's compile
# is parsing the same headers and instantiating the same templates as its neighbours'.
set(TAM_TEST_BATCH 8)

# tam_test_batches(TARGET): TARGET's files *_test.cpp compile in batches of TAM_TEST_BATCH, each file's
# code in a namespace of its own, so that no name of one file is seen by another: a file's includes
# come first, outside the namespace (their guards then make the file's own includes empty), then the
# file inside it. A file stays on its own when that would not keep its meaning: it has source
# properties of its own, preprocessor logic, an include after its code or one whose line says why it
# stands where it does (it must come before the file's others), code that must stay in the
# global namespace or one of the library's (C linkage, specialisations, printers found by argument
# lookup, a named namespace), or a main.
function(tam_test_batches target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(folder ${target} SOURCE_DIR)
  set(unit_dir ${CMAKE_CURRENT_BINARY_DIR}/unity)
  set(batched "")
  set(texts "")
  set(number 0)
  foreach(s ${sources})
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${folder} OUTPUT_VARIABLE file)
    set(alone ON)
    if(file MATCHES "_test\\.cpp$" AND EXISTS ${file})
      set(alone OFF)
      foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES OBJECT_DEPENDS)
        get_source_file_property(value ${s} TARGET_DIRECTORY ${target} ${property})
        if(value)
          set(alone ON)
        endif()
      endforeach()
    endif()
    if(NOT alone)
      file(READ ${file} content)
      string(REGEX MATCHALL "(^|\n)[ \t]*#[ \t]*include[^\n]*" includes "${content}")
      list(LENGTH includes n)
      # What comes before the last include: only comments, includes and "#pragma once".
      set(head "")
      if(n GREATER 0)
        list(GET includes -1 last)
        string(FIND "${content}" "${last}" at REVERSE)
        string(SUBSTRING "${content}" 0 ${at} head)
      endif()
      string(REGEX REPLACE "//[^\n]*" "" head "${head}")
      string(REGEX REPLACE "(^|\n)[ \t]*#[ \t]*(include|pragma once)[^\n]*" "" head "${head}")
      string(STRIP "${head}" head)
      if(NOT head STREQUAL "" OR content MATCHES
          "(^|\n)[ \t]*#[ \t]*(define|undef|if|ifdef|ifndef|elif|else|endif|line)([^A-Za-z0-9_]|$)"
          OR content MATCHES "extern \"C\"|PrintTo|operator<<|template[ \t]*<>|[^A-Za-z0-9_]main[ \t]*\\("
          OR content MATCHES "(^|\n)[ \t]*namespace[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*{"
          OR content MATCHES "(^|\n)[ \t]*#[ \t]*include[^\n]*//")
        set(alone ON)
      endif()
    endif()
    if(alone)
      continue()
    endif()
    set(text "")
    cmake_path(GET file PARENT_PATH file_dir)
    foreach(include ${includes})
      string(STRIP "${include}" include)
      # A header beside the test file is named from the batch's folder.
      if(include MATCHES "^#[ \t]*include[ \t]*\"([^\"]+)\"")
        set(header ${CMAKE_MATCH_1})
        if(EXISTS ${file_dir}/${header})
          file(RELATIVE_PATH header ${unit_dir} ${file_dir}/${header})
          set(include "#include \"${header}\"")
        endif()
      endif()
      string(APPEND text "${include}\n")
    endforeach()
    cmake_path(GET file STEM stem)
    string(MAKE_C_IDENTIFIER "${stem}_${number}" stem)
    math(EXPR number "${number} + 1")
    file(RELATIVE_PATH rel ${unit_dir} ${file})
    string(APPEND text "namespace tam_test_${stem} {\n#include \"${rel}\"\n}  // namespace tam_test_${stem}\n")
    list(APPEND batched ${s})
    list(APPEND texts "${text}")
  endforeach()
  tam_write_batches(${target} ${TAM_TEST_BATCH} batched texts)
  # gcc takes a file's classes for a header's once it is included, and warns of those that use the
  # anonymous namespace; each file is included once, in one batch.
  if(units AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(SOURCE ${units} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS
      -Wno-subobject-linkage)
  endif()
endfunction()

# tam_gtest(NAME SOURCES ... [LIBS ...] [ENV k=v ...] [LABELS ...] [PREFIX text] [ALONE regex ...] [THREADS])
# A GoogleTest binary whose cases become CTest tests. THREADS marks a binary whose tests start
# threads: its cases get the label "threads" and also run under the thread sanitizer in CI. The
# cases run in shards of a few seconds each; a case whose name (PREFIX included) matches one of
# ALONE runs in a process of its own.
function(tam_gtest name)
  cmake_parse_arguments(T "THREADS" "PREFIX" "SOURCES;LIBS;ENV;LABELS;ALONE" ${ARGN})
  if(NOT T_THREADS)
    tam_check_no_threads(${name} ${T_SOURCES})
  endif()
  if(T_THREADS)
    list(APPEND T_LABELS threads)
  endif()
  add_executable(${name} ${T_SOURCES})
  # A binary labelled "threads" either way runs under the thread sanitizer too.
  if("threads" IN_LIST T_LABELS)
    add_dependencies(tam_threads_tests ${name})
  endif()
  add_dependencies(tam_tests ${name})
  tam_test_flags(${name})
  # Before the precompiled header's dependencies are added, which then apply to the batches too.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL tam_test_batches [[${name}]])")
  tam_use_gtest_pch(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  # The settings of ENV reach each test through "cmake -E env": a test property would keep only
  # the first of several.
  tam_gtest_shards(${name} ${CMAKE_CURRENT_BINARY_DIR} "${T_PREFIX}" "${T_LABELS}" "${T_ALONE}" "${T_ENV}")
endfunction()

# tam_fuzz(NAME SOURCES ... [LIBS ...] [CORPUS dir])
# A libFuzzer target (clang builds only), run as a test on its seed corpus. All fuzz tests share
# TAM_FUZZ_BUDGET: two at a time, they end within it however many there are.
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
  set_property(GLOBAL APPEND PROPERTY TAM_FUZZ_TARGETS ${name})
  set_property(GLOBAL PROPERTY TAM_FUZZ_${name}_WORK ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  set_property(GLOBAL PROPERTY TAM_FUZZ_${name}_SEEDS ${F_CORPUS})
endfunction()

# Adds the fuzz tests once every folder is read, when the number of targets is known.
function(tam_fuzz_tests)
  get_property(targets GLOBAL PROPERTY TAM_FUZZ_TARGETS)
  list(LENGTH targets count)
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR seconds "${TAM_FUZZ_BUDGET} * 2 / ${count}")
  if(seconds LESS 1)
    set(seconds 1)
  endif()
  math(EXPR timeout "${seconds} + 300")
  foreach(name ${targets})
    get_property(work GLOBAL PROPERTY TAM_FUZZ_${name}_WORK)
    get_property(seeds GLOBAL PROPERTY TAM_FUZZ_${name}_SEEDS)
    add_test(NAME ${name} COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/fuzz-run.sh
      ${CMAKE_BINARY_DIR}/fuzz-logs/${name}.log ${work} $<TARGET_FILE:${name}>
      -max_total_time=${seconds} -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10 ${seeds})
    # The highest cost starts them first, two by two, so their wall time stays within the budget.
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${timeout} COST 1000000)
  endforeach()
endfunction()
cmake_language(DEFER CALL tam_fuzz_tests)

# The targets TARGET links, its own and theirs, into the variable named OUT (without TARGET).
function(tam_linked_closure target out)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo current)
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(links ${current} ${property})
      if(NOT links)
        continue()
      endif()
      foreach(link ${links})
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
        if(NOT TARGET ${link})
          continue()
        endif()
        get_target_property(alias ${link} ALIASED_TARGET)
        if(alias)
          set(link ${alias})
        endif()
        if(NOT link IN_LIST seen)
          list(APPEND seen ${link})
          list(APPEND todo ${link})
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The build's own targets below DIR into the variable named OUT.
function(tam_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(folders DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(folder ${folders})
    tam_targets_below(${folder} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Coverage instrumentation only where a fuzz target can use it: the code it links, and the plug-ins
# (which a program loads at run time). Every other library and program compiles without it.
function(tam_fuzz_coverage)
  if(NOT (TAM_SANITIZE AND TAM_CAN_FUZZ))
    return()
  endif()
  get_property(fuzzers GLOBAL PROPERTY TAM_FUZZ_TARGETS)
  set(fuzzed "")
  foreach(fuzzer ${fuzzers})
    tam_linked_closure(${fuzzer} linked)
    list(APPEND fuzzed ${fuzzer} ${linked})
  endforeach()
  tam_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(target IN_LIST fuzzed OR type STREQUAL "MODULE_LIBRARY" OR type STREQUAL "INTERFACE_LIBRARY"
       OR type STREQUAL "UTILITY")
      continue()
    endif()
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tam_fuzz_coverage)

# tam_unity(TARGET BASE DIR BATCH N [ALONE file names...])
# Compiles the C++ sources of TARGET below DIR in batches of N: each batch is one translation unit
# that includes its sources by their path relative to DIR, which must be an include folder of the
# target (so the unit is the same text in every clone, and the compiler cache serves it to a clone
# in another folder). Headers are read once per batch instead of once per source. A source named in
# ALONE (its file name) compiles on its own: one whose file-scope names or macros would meet those
# of another source of the batch.
function(tam_unity target)
  cmake_parse_arguments(U "" "BASE;BATCH" "ALONE" ${ARGN})
  get_target_property(sources ${target} SOURCES)
  set(batched "")
  set(texts "")
  foreach(s ${sources})
    get_filename_component(name ${s} NAME)
    if(NOT s MATCHES "\\.cpp$" OR name IN_LIST U_ALONE)
      continue()
    endif()
    file(RELATIVE_PATH rel ${U_BASE} ${s})
    list(APPEND batched ${s})
    list(APPEND texts "#include \"${rel}\"\n")
  endforeach()
  tam_write_batches(${target} ${U_BATCH} batched texts)
endfunction()

# tam_write_batches(TARGET BATCH SOURCES TEXTS): the sources of TARGET in the list variable SOURCES
# compile BATCH at a time, each batch a generated file <binary folder>/unity/TARGET.batch<N>.cpp made of
# the texts of its sources (the same items of the list variable TEXTS) and written only when it
# changes, so that a new configuration rebuilds nothing that stayed the same. A last source left on its
# own compiles as it is, as do TARGET's other sources. Sets UNITS in the caller to the batches.
function(tam_write_batches target batch sources_var texts_var)
  get_target_property(sources ${target} SOURCES)
  list(LENGTH ${sources_var} n)
  set(units "")
  set(index 0)
  set(start 0)
  math(EXPR last "${n} - 1")
  while(start LESS last)
    math(EXPR end "${start} + ${batch} - 1")
    if(end GREATER last)
      set(end ${last})
    endif()
    set(text "")
    foreach(i RANGE ${start} ${end})
      list(GET ${texts_var} ${i} piece)
      list(GET ${sources_var} ${i} source)
      string(APPEND text "${piece}")
      list(REMOVE_ITEM sources ${source})
    endforeach()
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}.batch${index}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
    list(APPEND units ${unit})
    math(EXPR index "${index} + 1")
    math(EXPR start "${end} + 1")
  endwhile()
  # Batches of an earlier configuration that had more of them are no longer built.
  file(GLOB stale ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}.batch*.cpp)
  if(units)
    list(REMOVE_ITEM stale ${units})
  endif()
  if(stale)
    file(REMOVE ${stale})
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${sources} ${units})
  set(units ${units} PARENT_SCOPE)
endfunction()
