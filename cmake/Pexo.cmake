# Shared build helpers.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

# The implementation of the platform seam that programs link on this build
# host: the emulated Windows host on Linux (a native one would be named here).
# Libraries link the seam (pexo_platform) alone and never an implementation.
set(PEXO_PLATFORM_HOST pexo_platform_emulated)

# pexo_link_platform_host(TARGET): links the seam's implementation into a
# program, once. It is linked whole, so the seam calls of every library
# resolve wherever the link line places it; no library may carry it, or a
# program would link it twice.
function(pexo_link_platform_host target)
  get_target_property(_linked ${target} PEXO_PLATFORM_HOST_LINKED)
  if(_linked)
    return()
  endif()
  set_target_properties(${target} PROPERTIES PEXO_PLATFORM_HOST_LINKED ON)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${PEXO_PLATFORM_HOST}>")
endfunction()

# pexo_library(NAME SOURCES ... DEPS ...)
function(pexo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# pexo_test(NAME SOURCES ... DEPS ...): one GoogleTest binary registered with CTest.
function(pexo_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  pexo_link_platform_host(${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Tests find the trees through compile definitions and the environment.
  target_compile_definitions(${name} PRIVATE PEXO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PEXO_BUILD_DIR="${CMAKE_BINARY_DIR}")
  set(_props TIMEOUT ${A_TIMEOUT} ENVIRONMENT "PEXO_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(A_LABELS)
    list(APPEND _props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
endfunction()

# pexo_fuzzer(NAME SOURCES ... DEPS ...): a libFuzzer target, built only with PEXO_FUZZ.
function(pexo_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT PEXO_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  pexo_link_platform_host(${name})
  set_property(GLOBAL APPEND PROPERTY PEXO_FUZZERS ${name})
endfunction()

# pexo_benchmark(NAME SOURCES ... DEPS ...): a benchmark program, never run by the tests.
function(pexo_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT PEXO_BENCH)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  pexo_link_platform_host(${name})
endfunction()
