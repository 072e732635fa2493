# The programs, their manual pages and their bash completion, installed
# under the prefix, and the Debian packages of the install tree (cpack -G
# DEB in the build folder), one for each install component, their
# dependencies found by dpkg-shlibdeps:
#   programs     vorn-cam          the programs, their pages, completion, documents
#   library      libvorncam0       libvorncam.so.0 (lib/)
#   development  libvorncam-dev    its header, libvorncam.so, vorn-cam.pc, the CMake package
#   python       python3-vorncam   the Python module, where it is built
# Expects VORN_PACKAGE_NAME and VORN_DOCDIR (the root).
#
# A part of the project that installs more writes its own install rules
# beside its targets, with its component, and names a package it needs that
# dpkg-shlibdeps cannot see (an interpreter, say) in its package's Depends:
#   set_property(GLOBAL APPEND PROPERTY VORN_DEBIAN_DEPENDS_python "python3-numpy")
# (VORN_DEBIAN_DEPENDS alone: the programs' package) before this file is
# included. A file it installs that links libvorncam calls
# vorncam_install_rpath (lib/CMakeLists.txt) after its install rule.
set(vorn_package_contact "Vorn-CAM PC software team <pc-software@vorn-cam.org>")
set(VORN_PACKAGE_CONTACT ${vorn_package_contact} CACHE STRING
  "The Maintainer of the Debian package: a name and <address>")
# Trees configured when the default had no address get the new default.
if(VORN_PACKAGE_CONTACT STREQUAL "Vorn-CAM PC software team")
  set(VORN_PACKAGE_CONTACT ${vorn_package_contact} CACHE STRING
    "The Maintainer of the Debian package: a name and <address>" FORCE)
endif()
# The package's Maintainer and its changelog's signature: dpkg and lintian
# want both parts.
if(NOT VORN_PACKAGE_CONTACT MATCHES "^[^<>]*[^<> ] <[^<>@ ]+@[^<>@ ]+[.][^<>@ ]+>$")
  message(FATAL_ERROR "VORN_PACKAGE_CONTACT \"${VORN_PACKAGE_CONTACT}\" is not a name and <address>")
endif()

set(vorn_programs vorn_cam_grab vorn_cam_serve vorn_board_sim)
if(TARGET vorn_cam_serial)
  list(PREPEND vorn_programs vorn_cam_serial)
endif()
install(TARGETS ${vorn_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(program vorn_cam_grab vorn_cam_serve)
  vorncam_install_rpath(${program} ${CMAKE_INSTALL_BINDIR} programs)
endforeach()

# Manual pages: every page is made (the tests render them all), the pages of
# the programs built are installed, compressed as Debian has them.
set(vorn_man_pages)
foreach(program vorn_cam_serial vorn_cam_grab vorn_board_sim vorn_cam_serve)
  configure_file(man/${program}.1.in ${PROJECT_BINARY_DIR}/man/${program}.1 @ONLY)
  if(${program} IN_LIST vorn_programs)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${program}.1.gz
      COMMAND gzip -9nkf ${program}.1
      DEPENDS ${PROJECT_BINARY_DIR}/man/${program}.1
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/man VERBATIM)
    list(APPEND vorn_man_pages ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
  endif()
endforeach()
add_custom_target(vorn_man_pages ALL DEPENDS ${vorn_man_pages})
install(FILES ${vorn_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# One completion file for all programs, under each program's name, where
# bash-completion looks for it when the program's name is first completed.
foreach(program ${vorn_programs})
  install(FILES completion/vorn-cam DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
    RENAME ${program})
endforeach()

# The packages: each component that has install rules, under its name.
get_cmake_property(vorn_components COMPONENTS)
set(vorn_package_of_programs ${VORN_PACKAGE_NAME})
set(vorn_package_of_library libvorncam${PROJECT_VERSION_MAJOR})
set(vorn_package_of_development libvorncam-dev)
set(vorn_package_of_python python3-vorncam)
foreach(component ${vorn_components})
  if(NOT DEFINED vorn_package_of_${component})
    message(FATAL_ERROR "install component ${component} has no Debian package (cmake/package.cmake)")
  endif()
endforeach()

# What Debian has of every package: its copyright, and its changelog
# (compressed; a package without a separate upstream has changelog.gz),
# each in the package's own folder of share/doc.
configure_file(contrib/debian/changelog.in ${PROJECT_BINARY_DIR}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/changelog.gz
  COMMAND gzip -9nkf changelog
  DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/doc VERBATIM)
add_custom_target(vorn_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog.gz)
foreach(component ${vorn_components})
  install(FILES contrib/debian/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${vorn_package_of_${component}} COMPONENT ${component})
endforeach()

set(CPACK_PACKAGE_NAME ${VORN_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vorn-CAM PC software team")
set(CPACK_PACKAGE_CONTACT ${VORN_PACKAGE_CONTACT})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${vorn_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${VORN_PACKAGE_NAME})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A package that links libvorncam depends on libvorncam0 of the same build
# (the components' dependencies below); dpkg-shlibdeps finds the library in
# its component's tree beside its own, and knows no package of it.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../library${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
foreach(component ${vorn_components})
  string(TOUPPER ${component} c)
  set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${vorn_package_of_${component}})
  get_property(depends GLOBAL PROPERTY VORN_DEBIAN_DEPENDS_${component})
  if(component STREQUAL programs)
    get_property(depends GLOBAL PROPERTY VORN_DEBIAN_DEPENDS)
  endif()
  if(depends)
    list(JOIN depends ", " CPACK_DEBIAN_${c}_PACKAGE_DEPENDS)
  endif()
  if(NOT component STREQUAL library AND library IN_LIST vorn_components)
    set(CPACK_COMPONENT_${c}_DEPENDS library)
  endif()
endforeach()

# The programs.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SUGGESTS python3-serial)
# grab's captions load libgd when asked for (vorn::gd, CMakeLists.txt).
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_RECOMMENDS libgd3)
# Each package's description: its summary, then the long one.
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION "PC-side reader of the Vorn-CAM camera board
vorn_cam_serial talks to the Vorn-CAM board over an RS-232 line (38400 bit/s,
8N1, RTS/CTS), configures its camera and shows each frame (2, 4 or 8-bit gray,
12 or 16-bit colour, or JPEG) in a window. vorn_cam_grab saves frames to
files, vorn_cam_serve serves them over HTTP (a page, an MJPEG stream and
snapshots), and vorn_board_sim simulates the board on a pseudo-terminal.")

# The library: its shlibs file names it to the packages built against it,
# and the loader's cache is made again by dpkg's ldconfig trigger, as
# Debian's libraries have it; its empty scripts keep CPack's, which would
# run ldconfig too, out (the lintian override says so).
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/contrib/debian/libvorncam/triggers
  ${PROJECT_SOURCE_DIR}/contrib/debian/libvorncam/postinst ${PROJECT_SOURCE_DIR}/contrib/debian/libvorncam/postrm)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(library IN_LIST vorn_components)
  install(FILES contrib/debian/libvorncam/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME ${vorn_package_of_library} COMPONENT library)
endif()
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "capture run of the Vorn-CAM camera board (library)
libvorncam takes frames from the Vorn-CAM board over its serial line, as
vorn_cam_grab and vorn_cam_serve do: it brings the board up, hands out each
good frame (its pixels and the board's JPEG stream), skips or reports
damaged ones, waits for a board that went away, and names every failure in
words with an exit status. This package holds the shared library.")

# What a program is built against.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "capture run of the Vorn-CAM camera board (development files)
libvorncam takes frames from the Vorn-CAM board over its serial line, as
vorn_cam_grab and vorn_cam_serve do. This package holds what a C++ program
is built against: the header vorncam/vorncam.h, the pkg-config file
vorn-cam.pc and the CMake package VornCam.")

# The Python module.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "capture run of the Vorn-CAM camera board (Python 3 module)
The module vorncam takes frames from the Vorn-CAM board over its serial line
as numpy arrays, with the board's JPEG bytes, and raises an exception with
vorn_cam_grab's words for every failure.")
include(CPack)
