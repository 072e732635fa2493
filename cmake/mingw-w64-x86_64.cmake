# Cross-building for 64-bit Windows with Debian's mingw-w64 (posix thread
# model). The libraries are looked for in the compiler's own tree and in the
# prefix that scripts/build-windows.sh fills (VORN_WIN_DEPS), never on the host.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(VORN_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VORN_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORN_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VORN_MINGW}-windres)
set(CMAKE_AR ${VORN_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VORN_MINGW}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${VORN_MINGW}-strip CACHE FILEPATH "")

# Passed to the libraries' own configure steps and to try_compile.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORN_WIN_DEPS)
if(NOT VORN_WIN_DEPS AND DEFINED ENV{VORN_WIN_DEPS})
  set(VORN_WIN_DEPS $ENV{VORN_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${VORN_MINGW} ${VORN_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
