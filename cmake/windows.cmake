# The Windows build's libraries: static FLTK, libjpeg-turbo, libpng,
# libmicrohttpd, libgd and crypt_blowfish from the prefix
# scripts/build-windows.sh fills (VORN_WIN_DEPS), zlib from the compiler's
# tree, and the Windows system libraries they need. Fills our names of them
# (vorn::jpeg, vorn::turbojpeg, vorn::png, vorn::microhttpd, vorn::fltk,
# vorn::gd and vorn::crypt: see CMakeLists.txt) as the Linux build does from
# find_package and pkg-config.
if(NOT VORN_WIN_DEPS)
  message(FATAL_ERROR "VORN_WIN_DEPS (the libraries' prefix) is not set: build with scripts/build-windows.sh")
endif()
# pkg-config sees the prefix alone, in every configure of this tree: the
# host's .pc files name Linux headers.
set(ENV{PKG_CONFIG_LIBDIR} "${VORN_WIN_DEPS}/lib/pkgconfig:${VORN_WIN_DEPS}/share/pkgconfig")
set(JPEG_USE_STATIC_LIBS ON)
find_package(JPEG REQUIRED)
add_library(vorn::jpeg INTERFACE IMPORTED)
target_link_libraries(vorn::jpeg INTERFACE JPEG::JPEG)
# The same build's TurboJPEG interface, for the lossless turns of vorn_encode.
find_library(VORN_TURBOJPEG_LIBRARY NAMES libturbojpeg.a turbojpeg-static turbojpeg REQUIRED)
add_library(vorn::turbojpeg INTERFACE IMPORTED)
target_include_directories(vorn::turbojpeg INTERFACE ${JPEG_INCLUDE_DIRS})
target_link_libraries(vorn::turbojpeg INTERFACE ${VORN_TURBOJPEG_LIBRARY})
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_library(VORN_PNG_LIBRARY NAMES libpng16.a png16 REQUIRED)
find_path(VORN_PNG_INCLUDE png.h REQUIRED)
add_library(vorn::png INTERFACE IMPORTED)
target_include_directories(vorn::png INTERFACE ${VORN_PNG_INCLUDE})
target_link_libraries(vorn::png INTERFACE ${VORN_PNG_LIBRARY} ZLIB::ZLIB)
# The HTTP library's own Winsock calls, after it on the link line.
pkg_check_modules(MHD REQUIRED IMPORTED_TARGET libmicrohttpd)
add_library(vorn::microhttpd INTERFACE IMPORTED)
target_link_libraries(vorn::microhttpd INTERFACE PkgConfig::MHD ws2_32)

find_path(FLTK_INCLUDE_DIR FL/Fl.H REQUIRED)
find_library(VORN_FLTK_LIBRARY NAMES libfltk.a fltk REQUIRED)
set(FLTK_FOUND TRUE)
add_library(vorn::fltk INTERFACE IMPORTED)
target_include_directories(vorn::fltk INTERFACE ${FLTK_INCLUDE_DIR})
target_link_libraries(vorn::fltk INTERFACE ${VORN_FLTK_LIBRARY} ole32 uuid comctl32 gdi32 ws2_32 winspool comdlg32)

# grab's captions: the prefix's own static libgd, which needs nothing else,
# linked (BGDWIN32 and NONDLL: gd.h's words for a static library).
pkg_check_modules(GD IMPORTED_TARGET gdlib)
if(GD_FOUND)
  add_library(vorn::gd INTERFACE IMPORTED)
  target_compile_definitions(vorn::gd INTERFACE VORN_HAVE_GD VORN_GD_LINKED BGDWIN32 NONDLL)
  target_link_libraries(vorn::gd INTERFACE PkgConfig::GD)
endif()

# The server's bcrypt (crypt_blowfish.c alone, built into the prefix):
# Windows has no libcrypt.
find_library(VORN_CRYPT_BLOWFISH_LIBRARY NAMES libcrypt_blowfish.a crypt_blowfish)
find_path(VORN_CRYPT_BLOWFISH_INCLUDE crypt_blowfish.h)
if(VORN_CRYPT_BLOWFISH_LIBRARY AND VORN_CRYPT_BLOWFISH_INCLUDE)
  add_library(vorn::crypt STATIC IMPORTED)
  set_target_properties(vorn::crypt PROPERTIES IMPORTED_LOCATION ${VORN_CRYPT_BLOWFISH_LIBRARY})
  target_compile_definitions(vorn::crypt INTERFACE VORN_HAVE_CRYPT_BLOWFISH)
  target_include_directories(vorn::crypt INTERFACE ${VORN_CRYPT_BLOWFISH_INCLUDE})
endif()

# What mingw-w64's C library has under POSIX names only when asked
# (localtime_r), and the longest name of a folder entry, which its
# <limits.h> leaves out (255 on NTFS and FAT32's long names).
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS NAME_MAX=255)

# What Windows shows of each program (its version resource, the installer):
# the product's name, the licence's name and its copyright line, read from
# LICENSE ("MIT License", "Copyright (c) YEAR HOLDER").
enable_language(RC)
set(VORN_PRODUCT_NAME Vorn-CAM)
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE vorn_licence_lines LIMIT_COUNT 5)
list(GET vorn_licence_lines 0 VORN_LICENCE_NAME)
list(FILTER vorn_licence_lines INCLUDE REGEX "^Copyright ")
if(NOT vorn_licence_lines)
  message(FATAL_ERROR "LICENSE has no copyright line near its top")
endif()
list(GET vorn_licence_lines 0 VORN_COPYRIGHT)
string(REGEX REPLACE "^Copyright (\\([cC]\\) )?[0-9, -]+ " "" VORN_COPYRIGHT_HOLDER "${VORN_COPYRIGHT}")
# The four numbers of a Windows version, from the project's.
foreach(part MAJOR MINOR PATCH TWEAK)
  if(PROJECT_VERSION_${part} STREQUAL "")
    set(vorn_version_${part} 0)
  else()
    set(vorn_version_${part} ${PROJECT_VERSION_${part}})
  endif()
endforeach()
set(VORN_VERSION_COMMAS ${vorn_version_MAJOR},${vorn_version_MINOR},${vorn_version_PATCH},${vorn_version_TWEAK})
set(VORN_ICON ${PROJECT_SOURCE_DIR}/contrib/windows/vorn-cam.ico)

# A program that needs no DLL beyond Windows' own: the C and C++ runtimes
# and winpthread linked in. A console program (Ctrl-C, standard streams).
# Its resources: the version (its description is its manual page's NAME
# line), the icon, and the manifest (cmake/windows-program.manifest.in).
function(vorn_windows_program target)
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++ -mconsole)
  file(STRINGS ${PROJECT_SOURCE_DIR}/man/${target}.1.in name_line REGEX "^${target} \\\\- ")
  if(NOT name_line)
    message(FATAL_ERROR "man/${target}.1.in has no NAME line to describe ${target}.exe by")
  endif()
  string(REGEX REPLACE "^${target} \\\\- " "" description "${name_line}")
  string(SUBSTRING "${description}" 0 1 first)
  string(TOUPPER "${first}" first)
  string(SUBSTRING "${description}" 1 -1 rest)
  set(VORN_FILE_DESCRIPTION "${first}${rest}")
  set(VORN_PROGRAM ${target})
  set(generated ${PROJECT_BINARY_DIR}/resources)
  set(VORN_MANIFEST ${generated}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows-program.manifest.in ${VORN_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows-program.rc.in ${generated}/${target}.rc @ONLY)
  # windres reads the icon and the manifest itself: no dependency scan sees them.
  set_source_files_properties(${generated}/${target}.rc PROPERTIES OBJECT_DEPENDS "${VORN_MANIFEST};${VORN_ICON}")
  target_sources(${target} PRIVATE ${generated}/${target}.rc)
  install(TARGETS ${target} RUNTIME DESTINATION bin)
endfunction()
