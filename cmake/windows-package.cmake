# The Windows packages: scripts/package-windows.sh makes both from the
# installed tree (cmake --install). vorn-cam-VERSION-win64.zip holds the
# quick start (README.txt), the programs (bin/), their manual pages as plain
# text in Windows' words (man/), the README and docs/windows.md as text
# (doc/README.txt, doc/windows.txt), the project's licence, the licences of the
# libraries linked into the programs (licences/), the project's own source
# (source/) and SOURCES.txt, which says where each library's source is and
# how to relink the programs with a changed library (libmicrohttpd and FLTK
# are LGPL). vorn-cam-VERSION-win64.msi installs the same tree into Program
# Files, from package/vorn-cam.wxs configured here, with
# vorn-cam-prompt.cmd for its Start-menu entry.
# Expects vorn_windows_programs (the targets), VORN_WIN_DEPS, and the names
# cmake/windows.cmake reads from LICENSE (VORN_PRODUCT_NAME, VORN_COPYRIGHT_HOLDER).

set(vorn_deps_src ${VORN_WIN_DEPS}/src)
set(vorn_pkg_gen ${PROJECT_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${vorn_pkg_gen}/man ${vorn_pkg_gen}/licence-texts ${vorn_pkg_gen}/source ${vorn_pkg_gen}/doc
     ${vorn_pkg_gen}/lf)

# Every text file of the packages is one a Windows user opens in Notepad:
# its lines end with CR LF (a CR already there is kept once), and it is
# named .txt. vorn_crlf_text(FROM TO) makes TO so at build time. (The
# licences go to licence-texts/: licences/ of older trees holds LF copies
# that would look up to date.)
set(vorn_crlf_texts)
function(vorn_crlf_text from to)
  add_custom_command(OUTPUT ${to}
    COMMAND sh -c "sed 's/\\r*$/\\r/' \"$0\" > \"$1\"" ${from} ${to}
    DEPENDS ${from} VERBATIM)
  set(vorn_crlf_texts ${vorn_crlf_texts} ${to} PARENT_SCOPE)
endfunction()

# Manual pages as text a Windows user can open: groff's UTF-8 output without
# its terminal escapes, in the pages' Windows words (the register windows),
# each line ended with CR LF.
find_program(VORN_GROFF groff REQUIRED)
set(vorn_man_texts)
foreach(program ${vorn_windows_programs})
  configure_file(man/${program}.1.in ${vorn_pkg_gen}/man/${program}.1 @ONLY)
  add_custom_command(OUTPUT ${vorn_pkg_gen}/man/${program}.txt
    COMMAND sh -c "${VORN_GROFF} -man -Tutf8 -P-cbou -rwindows=1 \"$0\" | sed 's/$/\\r/' > \"$1\""
            ${vorn_pkg_gen}/man/${program}.1 ${vorn_pkg_gen}/man/${program}.txt
    DEPENDS ${vorn_pkg_gen}/man/${program}.1 VERBATIM)
  list(APPEND vorn_man_texts ${vorn_pkg_gen}/man/${program}.txt)
endforeach()

# The project's source as committed, for the relinking the LGPL allows. A
# tree that is no git checkout (the source tarball itself, unpacked) builds
# the programs all the same, and a package without source/.
find_package(Git)
set(VORN_SOURCE_COMMIT "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE VORN_SOURCE_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE git_status ERROR_QUIET)
  if(NOT git_status EQUAL 0)
    set(VORN_SOURCE_COMMIT "")
  endif()
endif()
set(vorn_source_tarball ${vorn_pkg_gen}/source/vorn-cam-${PROJECT_VERSION}-src.tar.gz)
if(VORN_SOURCE_COMMIT)
  add_custom_command(OUTPUT ${vorn_source_tarball}
    COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} archive --format=tar.gz
            --prefix=vorn-cam-${PROJECT_VERSION}/ -o ${vorn_source_tarball} ${VORN_SOURCE_COMMIT}
    VERBATIM)
else()
  message(STATUS "Not a git checkout: the Windows package is made without the project's source")
  set(vorn_source_tarball)
  set(VORN_SOURCE_COMMIT "(the tree this package was built from was no git checkout)")
endif()

# The libraries' licences, from the trees they were built from. zlib's is
# the notice at the top of its header (the same words as the package's
# copyright file, without the packaging notes); winpthread's (linked in by
# -static) is in the mingw-w64 package's copyright file.
set(vorn_licences
  ${vorn_deps_src}/fltk-1.3.8/COPYING=FLTK.txt
  ${vorn_deps_src}/libjpeg-turbo-2.1.5/LICENSE.md=libjpeg-turbo.txt
  ${vorn_deps_src}/libjpeg-turbo-2.1.5/README.ijg=libjpeg-turbo-README.ijg.txt
  ${vorn_deps_src}/libpng-1.6.39/LICENSE=libpng.txt
  ${vorn_deps_src}/libmicrohttpd-0.9.75/COPYING=libmicrohttpd.txt
  ${vorn_deps_src}/libgd-2.3.3/COPYING=libgd.txt)
set(vorn_licence_files)
foreach(pair ${vorn_licences})
  string(REPLACE "=" ";" pair ${pair})
  list(GET pair 0 from)
  list(GET pair 1 to)
  if(NOT EXISTS ${from})
    message(FATAL_ERROR "${from} is missing: build the libraries with scripts/build-windows.sh")
  endif()
  vorn_crlf_text(${from} ${vorn_pkg_gen}/licence-texts/${to})
  list(APPEND vorn_licence_files ${vorn_pkg_gen}/licence-texts/${to})
endforeach()
find_file(VORN_ZLIB_H zlib.h REQUIRED)
file(READ ${VORN_ZLIB_H} zlib_h)
string(FIND "${zlib_h}" "*/" zlib_notice_end)
string(SUBSTRING "${zlib_h}" 0 ${zlib_notice_end} zlib_notice)
string(REGEX REPLACE "^/\\* " "" zlib_notice "${zlib_notice}")
file(WRITE ${vorn_pkg_gen}/lf/zlib.txt "${zlib_notice}\n")
vorn_crlf_text(${vorn_pkg_gen}/lf/zlib.txt ${vorn_pkg_gen}/licence-texts/zlib.txt)
list(APPEND vorn_licence_files ${vorn_pkg_gen}/licence-texts/zlib.txt)
# crypt_blowfish's is the notice at the top of crypt_blowfish.c, the one
# file of it that is linked in.
set(vorn_blowfish_c ${vorn_deps_src}/crypt_blowfish-1.3/crypt_blowfish.c)
if(NOT EXISTS ${vorn_blowfish_c})
  message(FATAL_ERROR "${vorn_blowfish_c} is missing: build the libraries with scripts/build-windows.sh")
endif()
file(READ ${vorn_blowfish_c} blowfish_c)
string(FIND "${blowfish_c}" "*/" blowfish_notice_end)
string(SUBSTRING "${blowfish_c}" 0 ${blowfish_notice_end} blowfish_notice)
string(REGEX REPLACE "^/\\*\n" "" blowfish_notice "${blowfish_notice}")
string(REGEX REPLACE "\n \\* ?" "\n" blowfish_notice "${blowfish_notice}")
string(REGEX REPLACE "^ \\* ?" "" blowfish_notice "${blowfish_notice}")
string(STRIP "${blowfish_notice}" blowfish_notice)
file(WRITE ${vorn_pkg_gen}/lf/crypt_blowfish.txt "${blowfish_notice}\n")
vorn_crlf_text(${vorn_pkg_gen}/lf/crypt_blowfish.txt ${vorn_pkg_gen}/licence-texts/crypt_blowfish.txt)
list(APPEND vorn_licence_files ${vorn_pkg_gen}/licence-texts/crypt_blowfish.txt)
set(vorn_mingw_copyright /usr/share/doc/mingw-w64-x86-64-dev/copyright)
if(EXISTS ${vorn_mingw_copyright})
  file(STRINGS ${vorn_mingw_copyright} mingw_lines)
  list(FILTER mingw_lines EXCLUDE REGEX "debian\\.org")
  string(REPLACE ";" "\n" mingw_text "${mingw_lines}")
  file(WRITE ${vorn_pkg_gen}/lf/mingw-w64-runtime.txt "${mingw_text}\n")
  vorn_crlf_text(${vorn_pkg_gen}/lf/mingw-w64-runtime.txt ${vorn_pkg_gen}/licence-texts/mingw-w64-runtime.txt)
  list(APPEND vorn_licence_files ${vorn_pkg_gen}/licence-texts/mingw-w64-runtime.txt)
endif()

configure_file(cmake/windows-sources.txt.in ${vorn_pkg_gen}/SOURCES.txt @ONLY NEWLINE_STYLE CRLF)
# The quick start, at the top of the package; the README and the Windows
# notes as text.
configure_file(cmake/windows-readme.txt.in ${vorn_pkg_gen}/README.txt @ONLY NEWLINE_STYLE CRLF)
vorn_crlf_text(${PROJECT_SOURCE_DIR}/README.md ${vorn_pkg_gen}/doc/README.txt)
vorn_crlf_text(${PROJECT_SOURCE_DIR}/docs/windows.md ${vorn_pkg_gen}/doc/windows.txt)
vorn_crlf_text(${PROJECT_SOURCE_DIR}/LICENSE ${vorn_pkg_gen}/LICENSE.txt)

add_custom_target(vorn_windows_package_files ALL DEPENDS ${vorn_man_texts} ${vorn_crlf_texts} ${vorn_source_tarball})

install(FILES ${vorn_man_texts} DESTINATION man)
install(FILES ${vorn_pkg_gen}/doc/README.txt ${vorn_pkg_gen}/doc/windows.txt DESTINATION doc)
install(FILES ${vorn_pkg_gen}/README.txt ${vorn_pkg_gen}/LICENSE.txt ${vorn_pkg_gen}/SOURCES.txt DESTINATION .)
install(FILES ${vorn_licence_files} DESTINATION licences)
if(vorn_source_tarball)
  install(FILES ${vorn_source_tarball} DESTINATION source)
endif()

# The installer's own part. Its version and the installed tree's place are
# the script's (wixl -D Version, StageDir), so that the upgrade test can
# make a package of a later version from the same tree; the other names of
# its files are relative to package/, where wixl runs.
set(VORN_PACKAGE_SUMMARY "PC-side reader of the Vorn-CAM camera board")
configure_file(cmake/windows-installer.wxs.in ${vorn_pkg_gen}/vorn-cam.wxs @ONLY)
configure_file(${VORN_ICON} ${vorn_pkg_gen}/vorn-cam.ico COPYONLY)
# A batch file is read by cmd.exe, which wants CR LF.
configure_file(cmake/windows-prompt.cmd.in ${vorn_pkg_gen}/vorn-cam-prompt.cmd @ONLY NEWLINE_STYLE CRLF)
