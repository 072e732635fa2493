# The Windows build's libraries: static FLTK, libjpeg-turbo and libpng from
# the prefix scripts/build-windows.sh fills (VORN_WIN_DEPS), zlib from the
# compiler's tree, and the Windows system libraries they need. Sets what the
# Linux build gets from find_package: FLTK_INCLUDE_DIR, FLTK_BASE_LIBRARY,
# X11_LIBRARIES (empty), JPEG::JPEG, PNG::PNG and the TurboJPEG target
# (PkgConfig::TURBOJPEG, as pkg-config names it on Linux).
if(NOT VORN_WIN_DEPS)
  message(FATAL_ERROR "VORN_WIN_DEPS (the libraries' prefix) is not set: build with scripts/build-windows.sh")
endif()
# pkg-config sees the prefix alone, in every configure of this tree: the
# host's .pc files name Linux headers.
set(ENV{PKG_CONFIG_LIBDIR} "${VORN_WIN_DEPS}/lib/pkgconfig:${VORN_WIN_DEPS}/share/pkgconfig")
set(JPEG_USE_STATIC_LIBS ON)
find_package(JPEG REQUIRED)
# The same build's TurboJPEG interface, for the lossless turns of vorn_encode.
find_library(VORN_TURBOJPEG_LIBRARY NAMES libturbojpeg.a turbojpeg-static turbojpeg REQUIRED)
add_library(PkgConfig::TURBOJPEG INTERFACE IMPORTED)
target_include_directories(PkgConfig::TURBOJPEG INTERFACE ${JPEG_INCLUDE_DIRS})
target_link_libraries(PkgConfig::TURBOJPEG INTERFACE ${VORN_TURBOJPEG_LIBRARY})
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_library(VORN_PNG_LIBRARY NAMES libpng16.a png16 REQUIRED)
find_path(VORN_PNG_INCLUDE png.h REQUIRED)
add_library(PNG::PNG INTERFACE IMPORTED)
target_include_directories(PNG::PNG INTERFACE ${VORN_PNG_INCLUDE})
target_link_libraries(PNG::PNG INTERFACE ${VORN_PNG_LIBRARY} ZLIB::ZLIB)

find_path(FLTK_INCLUDE_DIR FL/Fl.H REQUIRED)
find_library(VORN_FLTK_LIBRARY NAMES libfltk.a fltk REQUIRED)
set(FLTK_BASE_LIBRARY ${VORN_FLTK_LIBRARY} ole32 uuid comctl32 gdi32 ws2_32 winspool comdlg32)
set(X11_LIBRARIES "")

# What mingw-w64's C library has under POSIX names only when asked
# (localtime_r), and the longest name of a folder entry, which its
# <limits.h> leaves out (255 on NTFS and FAT32's long names).
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS NAME_MAX=255)
set(FLTK_FOUND TRUE)

# A program that needs no DLL beyond Windows' own: the C and C++ runtimes
# and winpthread linked in. A console program (Ctrl-C, standard streams).
function(vorn_windows_program target)
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++ -mconsole)
  install(TARGETS ${target} RUNTIME DESTINATION bin)
endfunction()
