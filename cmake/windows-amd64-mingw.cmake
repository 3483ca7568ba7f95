# Cross build for windows-amd64 with Debian's mingw-w64 toolchain (the
# posix thread model, for std::thread and std::mutex). The third-party
# libraries come from scripts/windows-deps.sh, installed under
# PEXO_WINDOWS_DEPS_PREFIX (default: build-windows-deps/prefix of the tree).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(_pexo_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_pexo_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_pexo_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_pexo_mingw}-windres)
# Every program is one self-contained PE32+ image (the C++ runtime and
# winpthreads inside), relocatable at a high-entropy random base, with DEP;
# scripts/windows-check.sh checks the result.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -pie -Wl,--dynamicbase,--high-entropy-va,--nxcompat")
set(CMAKE_AR ${_pexo_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_pexo_mingw}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT PEXO_WINDOWS_DEPS_PREFIX)
  get_filename_component(PEXO_WINDOWS_DEPS_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../build-windows-deps/prefix" ABSOLUTE)
endif()
set(PEXO_WINDOWS_DEPS_PREFIX "${PEXO_WINDOWS_DEPS_PREFIX}" CACHE PATH "Prefix of the Windows build's libraries")
set(CMAKE_FIND_ROOT_PATH /usr/${_pexo_mingw} ${PEXO_WINDOWS_DEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_PREFIX_PATH ${PEXO_WINDOWS_DEPS_PREFIX})
