# Shared build helpers.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
if(WIN32)
  # The archives of scripts/windows-deps.sh (PEXO_WINDOWS_DEPS_PREFIX).
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(OPENSSL_ROOT_DIR ${PEXO_WINDOWS_DEPS_PREFIX})
endif()
find_package(OpenSSL 3 REQUIRED)
if(PEXO_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# The implementation of the platform seam that programs link on this build
# host: the emulated Windows host on Linux, the native one on Windows.
# Libraries link the seam (pexo_platform) alone and never an implementation.
if(WIN32)
  set(PEXO_PLATFORM_HOST pexo_platform_windows)
else()
  set(PEXO_PLATFORM_HOST pexo_platform_emulated)
endif()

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

# On Windows every dependency is a static archive of scripts/windows-deps.sh;
# the MariaDB connector and libxcrypt have no Windows build there, so
# PEXO_WITH_MARIADB and PEXO_WITH_XCRYPT are OFF and their providers are left
# out (they answer "not implemented on this platform").
if(WIN32)
  set(PEXO_WITH_MARIADB OFF)
  set(PEXO_WITH_XCRYPT OFF)
  foreach(_lib z sqlite3 zstd)
    find_library(PEXO_WIN_${_lib} NAMES lib${_lib}.a REQUIRED NO_DEFAULT_PATH PATHS ${PEXO_WINDOWS_DEPS_PREFIX}/lib)
  endforeach()
  add_library(pexo_dep_crypto INTERFACE)
  target_link_libraries(pexo_dep_crypto INTERFACE OpenSSL::Crypto ws2_32 crypt32 bcrypt Threads::Threads)
  add_library(pexo_dep_ssl INTERFACE)
  target_link_libraries(pexo_dep_ssl INTERFACE OpenSSL::SSL pexo_dep_crypto)
  add_library(pexo_dep_z INTERFACE)
  target_include_directories(pexo_dep_z INTERFACE ${PEXO_WINDOWS_DEPS_PREFIX}/include)
  target_link_libraries(pexo_dep_z INTERFACE ${PEXO_WIN_z})
  add_library(pexo_dep_sqlite INTERFACE)
  target_include_directories(pexo_dep_sqlite INTERFACE ${PEXO_WINDOWS_DEPS_PREFIX}/include)
  target_link_libraries(pexo_dep_sqlite INTERFACE ${PEXO_WIN_sqlite3} Threads::Threads)
  add_library(pexo_dep_zstd INTERFACE)
  target_include_directories(pexo_dep_zstd INTERFACE ${PEXO_WINDOWS_DEPS_PREFIX}/include)
  target_link_libraries(pexo_dep_zstd INTERFACE ${PEXO_WIN_zstd})
  add_library(pexo_dep_mariadb INTERFACE)
  add_library(pexo_dep_xcrypt INTERFACE)
else()
  set(PEXO_WITH_MARIADB ON)
  set(PEXO_WITH_XCRYPT ON)
  # OpenSSL and zlib as dependencies: the shared libraries, or their static
  # archives in a program that sets PEXO_STATIC_RUNTIME (pexo_static_runtime).
  # The helpers below link these in place of OpenSSL::Crypto, OpenSSL::SSL and z.
  find_library(PEXO_CRYPTO_ARCHIVE NAMES libcrypto.a)
  find_library(PEXO_SSL_ARCHIVE NAMES libssl.a)
  find_library(PEXO_Z_ARCHIVE NAMES libz.a)
  set(_pexo_static_head "$<BOOL:$<TARGET_PROPERTY:PEXO_STATIC_RUNTIME>>")
  add_library(pexo_dep_crypto INTERFACE)
  target_link_libraries(pexo_dep_crypto INTERFACE
    "$<IF:${_pexo_static_head},${PEXO_CRYPTO_ARCHIVE},OpenSSL::Crypto>" ${CMAKE_DL_LIBS} Threads::Threads)
  add_library(pexo_dep_ssl INTERFACE)
  target_link_libraries(pexo_dep_ssl INTERFACE "$<IF:${_pexo_static_head},${PEXO_SSL_ARCHIVE},OpenSSL::SSL>" pexo_dep_crypto)
  add_library(pexo_dep_z INTERFACE)
  target_link_libraries(pexo_dep_z INTERFACE "$<IF:${_pexo_static_head},${PEXO_Z_ARCHIVE},z>")

  # SQLite, MariaDB Connector/C, libxcrypt and zstd the same way: libraries
  # name them as sqlite3, mariadb, crypt and zstd. The MariaDB archive brings its own
  # dependencies (pkg-config --libs --static libmariadb); its authentication
  # plugins outside the archive stay loadable modules with their own OpenSSL.
  pkg_check_modules(PEXO_SQLITE3 REQUIRED sqlite3)
  pkg_check_modules(PEXO_LIBMARIADB REQUIRED libmariadb)
  find_library(PEXO_SQLITE_ARCHIVE NAMES libsqlite3.a)
  find_library(PEXO_MARIADB_ARCHIVE NAMES libmariadb.a)
  find_library(PEXO_XCRYPT_ARCHIVE NAMES libcrypt.a)
  find_library(PEXO_SQLITE_SHARED NAMES sqlite3 REQUIRED HINTS ${PEXO_SQLITE3_LIBRARY_DIRS})
  find_library(PEXO_MARIADB_SHARED NAMES mariadb REQUIRED HINTS ${PEXO_LIBMARIADB_LIBRARY_DIRS})
  add_library(pexo_dep_sqlite INTERFACE)
  target_include_directories(pexo_dep_sqlite INTERFACE ${PEXO_SQLITE3_INCLUDE_DIRS})
  target_link_libraries(pexo_dep_sqlite INTERFACE
    "$<IF:${_pexo_static_head},${PEXO_SQLITE_ARCHIVE},${PEXO_SQLITE_SHARED}>" pexo_dep_z m ${CMAKE_DL_LIBS} Threads::Threads)
  add_library(pexo_dep_mariadb INTERFACE)
  target_include_directories(pexo_dep_mariadb INTERFACE ${PEXO_LIBMARIADB_INCLUDE_DIRS})
  target_link_libraries(pexo_dep_mariadb INTERFACE
    "$<IF:${_pexo_static_head},${PEXO_MARIADB_ARCHIVE},${PEXO_MARIADB_SHARED}>" pexo_dep_ssl pexo_dep_z m ${CMAKE_DL_LIBS}
    Threads::Threads)
  add_library(pexo_dep_xcrypt INTERFACE)
  target_link_libraries(pexo_dep_xcrypt INTERFACE "$<IF:${_pexo_static_head},${PEXO_XCRYPT_ARCHIVE},crypt>")
  pkg_check_modules(PEXO_ZSTD REQUIRED libzstd)
  find_library(PEXO_ZSTD_ARCHIVE NAMES libzstd.a)
  find_library(PEXO_ZSTD_SHARED NAMES zstd REQUIRED HINTS ${PEXO_ZSTD_LIBRARY_DIRS})
  add_library(pexo_dep_zstd INTERFACE)
  target_include_directories(pexo_dep_zstd INTERFACE ${PEXO_ZSTD_INCLUDE_DIRS})
  target_link_libraries(pexo_dep_zstd INTERFACE "$<IF:${_pexo_static_head},${PEXO_ZSTD_ARCHIVE},${PEXO_ZSTD_SHARED}>")
endif()

# _pexo_deps(OUT DEPS...): DEPS with OpenSSL, zlib, SQLite, MariaDB,
# libxcrypt and zstd replaced by the above.
function(_pexo_deps out)
  set(_deps ${ARGN})
  list(TRANSFORM _deps REPLACE "^OpenSSL::Crypto$" pexo_dep_crypto)
  list(TRANSFORM _deps REPLACE "^OpenSSL::SSL$" pexo_dep_ssl)
  list(TRANSFORM _deps REPLACE "^z$" pexo_dep_z)
  list(TRANSFORM _deps REPLACE "^sqlite3$" pexo_dep_sqlite)
  list(TRANSFORM _deps REPLACE "^mariadb$" pexo_dep_mariadb)
  list(TRANSFORM _deps REPLACE "^crypt$" pexo_dep_xcrypt)
  list(TRANSFORM _deps REPLACE "^zstd$" pexo_dep_zstd)
  set(${out} ${_deps} PARENT_SCOPE)
endfunction()

# pexo_static_runtime(TARGET [ORDER FILE]): a program that starts often
# (every command line word is a process) is linked fully static and at a
# fixed address, so no dynamic loader runs and no pointer table is relocated
# (copied page by page) at each start. FILE lists the functions a short run
# executes (scripts/startup-order.sh); with lld they are placed together, so
# the start faults in a few pages of code instead of one page per function.
# Name resolution (files, dns) is built into the static C library; the
# MariaDB authentication plugins outside its archive are still loaded as
# modules with their own C library and OpenSSL.
# PEXO_STATIC_PIE=ON keeps the executable position independent (address
# randomisation of its image) with only the C library shared, at the price
# of those relocations. A sanitizer tree (the fuzz tree, or flags that name
# -fsanitize) links the runtime dynamically: the sanitizers replace the
# allocator and intercept the C library, which a private static copy escapes,
# and ThreadSanitizer refuses a static program outright.
# PEXO_STATIC_RUNTIME=OFF does the same for any tree.
option(PEXO_STATIC_PIE "Programs with a static runtime stay position independent" OFF)
if(PEXO_FUZZ OR "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}" MATCHES "-fsanitize=")
  set(_pexo_static_default OFF)
else()
  set(_pexo_static_default ON)
endif()
option(PEXO_STATIC_RUNTIME "Programs that start often link a static runtime" ${_pexo_static_default})
include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" PEXO_LINKER_RELR)
check_linker_flag(CXX "-fuse-ld=lld" PEXO_LINKER_LLD)
function(pexo_static_runtime target)
  cmake_parse_arguments(A "" "ORDER" "" ${ARGN})
  if(NOT PEXO_STATIC_RUNTIME)
    return()
  endif()
  if(WIN32)
    # The toolchain links every Windows program static and hardened
    # (cmake/windows-amd64-mingw.cmake).
    return()
  endif()
  set_target_properties(${target} PROPERTIES PEXO_STATIC_RUNTIME ON)
  # Every such program links alike, with lld where there is one. GNU ld
  # repeats the C library's notes that its name lookups (getpwuid,
  # getaddrinfo, ...) and dlopen load modules of that same C library at run
  # time: true by design here, as said above, and not a fault of the link.
  if(PEXO_LINKER_LLD)
    target_link_options(${target} PRIVATE -fuse-ld=lld)
  endif()
  if(A_ORDER AND PEXO_LINKER_LLD)
    target_link_options(${target} PRIVATE LINKER:--symbol-ordering-file=${A_ORDER} LINKER:--no-warn-symbol-ordering)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${A_ORDER})
  endif()
  if(NOT PEXO_STATIC_PIE)
    target_link_options(${target} PRIVATE -static -no-pie)
    return()
  endif()
  # Symbols of the archives stay private, so a shared library that brings its
  # own OpenSSL keeps its own copy; relative relocations are packed (DT_RELR).
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc LINKER:--exclude-libs,ALL)
  if(PEXO_LINKER_RELR)
    target_link_options(${target} PRIVATE LINKER:-z,pack-relative-relocs)
  endif()
endfunction()

# pexo_library(NAME SOURCES ... DEPS ...)
function(pexo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  _pexo_deps(_deps ${A_DEPS})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${_deps})
endfunction()

# pexo_test(NAME SOURCES ... DEPS ... [PREFIX p]): one GoogleTest binary
# registered with CTest; PREFIX goes before each test name (for a second
# build of the same tests).
function(pexo_test name)
  if(NOT PEXO_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT;PREFIX" "SOURCES;DEPS;LABELS" ${ARGN})
  _pexo_deps(_deps ${A_DEPS})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${_deps} GTest::gtest GTest::gtest_main Threads::Threads)
  pexo_link_platform_host(${name})
  # A bound against a hang, not a speed check: tests that start services and
  # flush often run ten times slower on a loaded two-core machine.
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 900)
  endif()
  # Tests find the trees through compile definitions and the environment.
  target_compile_definitions(${name} PRIVATE PEXO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PEXO_BUILD_DIR="${CMAKE_BINARY_DIR}")
  set(_props TIMEOUT ${A_TIMEOUT} ENVIRONMENT "PEXO_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(A_LABELS)
    list(APPEND _props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${A_PREFIX}" PROPERTIES ${_props})
endfunction()

# pexo_fuzzer(NAME SOURCES ... DEPS ...): a libFuzzer target, built only with PEXO_FUZZ.
function(pexo_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT PEXO_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  _pexo_deps(_deps ${A_DEPS})
  target_link_libraries(${name} PRIVATE ${_deps})
  pexo_link_platform_host(${name})
  set_property(GLOBAL APPEND PROPERTY PEXO_FUZZERS ${name})
endfunction()

# pexo_benchmark(NAME SOURCES ... DEPS ...): a benchmark program, never run by the tests.
function(pexo_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT PEXO_BENCH)
    return()
  endif()
  _pexo_deps(_deps ${A_DEPS})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${_deps} Threads::Threads)
  pexo_link_platform_host(${name})
endfunction()

# pexo_folder_tests(PREFIX DEPS ...): one test program per *_test.cc file of
# the current folder, named PREFIX_<file>.
function(pexo_folder_tests prefix)
  if(NOT PEXO_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "DEPS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(_t ${_tests})
    get_filename_component(_name ${_t} NAME_WE)
    pexo_test(${prefix}_${_name} SOURCES ${_t} DEPS ${A_DEPS} TIMEOUT ${A_TIMEOUT})
  endforeach()
endfunction()

# pexo_embed_texts(OUT_VAR NAMESPACE ns DIR dir FILES ... [DROP_FINAL_LF]): writes
# a source that holds each file byte for byte as
# `extern const std::string_view <ns>::<file name as C identifier>` and puts its
# path in OUT_VAR. DROP_FINAL_LF leaves one final line feed out.
function(pexo_embed_texts out_var)
  cmake_parse_arguments(A "DROP_FINAL_LF" "NAMESPACE;DIR" "FILES" ${ARGN})
  string(MAKE_C_IDENTIFIER "${A_NAMESPACE}" _stem)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${_stem}.cc)
  set(_text "// Generated from ${A_DIR}; do not edit.\n#include <string_view>\nnamespace ${A_NAMESPACE} {\n")
  foreach(_f ${A_FILES})
    set(_path ${A_DIR}/${_f})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_path})
    file(READ ${_path} _hex HEX)
    if(A_DROP_FINAL_LF)
      string(REGEX REPLACE "0a$" "" _hex "${_hex}")
    endif()
    string(LENGTH "${_hex}" _len)
    math(EXPR _bytes "${_len} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _arr "${_hex}")
    string(MAKE_C_IDENTIFIER ${_f} _id)
    string(APPEND _text "static const char ${_id}_data[] = {${_arr} 0};\n")
    string(APPEND _text "extern const std::string_view ${_id}{${_id}_data, ${_bytes}};\n")
  endforeach()
  string(APPEND _text "}  // namespace ${A_NAMESPACE}\n")
  file(CONFIGURE OUTPUT ${_out} CONTENT "${_text}" @ONLY)
  set(${out_var} ${_out} PARENT_SCOPE)
endfunction()
