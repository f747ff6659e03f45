# Cross-compiling for 64-bit Windows with MinGW-w64 (Debian's gcc-mingw-w64-x86-64-posix:
# the POSIX thread model, which std::thread, std::mutex and std::condition_variable need).
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Libraries are looked for only in the prefix that scripts/windows/build-deps fills:
# LAUNCHER_WIN_DEPS when given, else the newest one in the cache folder
# (${LAUNCHER_WIN_CACHE:-$HOME/.cache/brindlemoor-windows}/deps). Programs that the build
# or ctest runs (test discovery, the tests) go through scripts/windows/wine-run, unless
# LAUNCHER_WIN_NO_EMULATOR is set (building the dependencies themselves).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_launcher_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_launcher_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_launcher_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_launcher_triplet}-windres)
set(CMAKE_AR ${_launcher_triplet}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_launcher_triplet}-ranlib CACHE FILEPATH "")

# try_compile projects read this file again: hand them the same choices.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LAUNCHER_WIN_DEPS LAUNCHER_WIN_NO_EMULATOR)

if(NOT LAUNCHER_WIN_DEPS)
  if(DEFINED ENV{LAUNCHER_WIN_DEPS})
    set(LAUNCHER_WIN_DEPS "$ENV{LAUNCHER_WIN_DEPS}")
  elseif(DEFINED ENV{LAUNCHER_WIN_CACHE})
    set(LAUNCHER_WIN_DEPS "$ENV{LAUNCHER_WIN_CACHE}/deps")
  else()
    set(LAUNCHER_WIN_DEPS "$ENV{HOME}/.cache/brindlemoor-windows/deps")
  endif()
endif()
# Through the link, so that a configured tree takes the libraries of the newest prefix
# (and relinks) once build-deps has moved it.
set(LAUNCHER_WIN_DEPS "${LAUNCHER_WIN_DEPS}" CACHE PATH "Prefix of the Windows dependency libraries")

set(CMAKE_FIND_ROOT_PATH "${LAUNCHER_WIN_DEPS}" /usr/${_launcher_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every dependency is a static library.
set(OPENSSL_USE_STATIC_LIBS ON)
set(CURL_USE_STATIC_LIBS ON)

# Programs carry the C and C++ runtimes and winpthreads inside them: they run on a bare
# Windows (and under Wine) without MinGW's DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

if(NOT LAUNCHER_WIN_NO_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run")
endif()
